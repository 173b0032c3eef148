/*
 * Tests loadUsersFile, which reads tab-separated rows of name, directory and password hash into a
 * UserTable. A TempDir holds each test's files and a home directory. The first test loads a mixed
 * file and then logs in through CheckLogin. The second puts one bad row after a good one and
 * checks the error text. The third passes paths that are not readable files.
 */
#include "users_file.h"

#include <gtest/gtest.h>

#include <string>

#include "password_hash.h"
#include "temp_dir.h"

namespace brevan {
namespace {

class UsersFileTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // tmp is declared before home, so it is constructed first and home can be created inside it;
  // swapping these two members would call mkdir on a TempDir not yet built.
  std::string home = tmp.mkdir("home/alice");
};

TEST_F(UsersFileTest, LoadsRowsSkippingCommentsAndBlankLines) {
  std::string hash = hashPassword("pw");
  // The rows cover a CR before the newline on a row with an empty hash, a line of only spaces and
  // a tab treated as blank, a directory with a ".." step, and a last line with no newline.
  std::string file = tmp.write("users.txt",
                               "# name\tdirectory\thash\n"
                               "\n"
                               "anonymous\t" +
                                   tmp.path() +
                                   "/home/\t\r\n"
                                   "  \t \n"
                                   "alice\t" +
                                   home + "/../alice\t" + hash +
                                   "\n"
                                   "Anonymous\t" +
                                   home + "\t");
  UserTable table;
  // A row added before loading must survive, so loading merges into the table and does not replace
  // it.
  table.AddOrUpdate({"carol", "/", ""});
  std::string error;
  ASSERT_TRUE(loadUsersFile(file, table, error)) << error;
  // Trace: after anonymous the table is carol, anonymous; after alice it is carol, anonymous,
  // alice; Anonymous then matches anonymous, and the replaced row ends up last with the new
  // spelling, giving carol, alice, Anonymous.
  ASSERT_EQ(table.rows().size(), 3u);
  EXPECT_EQ(table.rows()[0].name, "carol");
  EXPECT_EQ(table.rows()[1].name, "alice");
  // The stored directory is normalized: home + "/../alice" comes out as home itself.
  EXPECT_EQ(table.rows()[1].directory, home);
  EXPECT_EQ(table.rows()[1].passwordHash, hash);
  // A later line for the same name replaces the earlier one, as the window's Add/Update does.
  EXPECT_EQ(table.rows()[2].name, "Anonymous");
  EXPECT_EQ(table.rows()[2].directory, home);
  EXPECT_EQ(table.rows()[2].passwordHash, "");

  std::string loggedHome;
  // The name match ignores case, and the stored hash from hashPassword verifies the clear
  // password.
  EXPECT_TRUE(table.CheckLogin("ALICE", "pw", loggedHome));
  EXPECT_EQ(loggedHome, home);
}

TEST_F(UsersFileTest, ErrorsNameFileAndLineAndNeverTheSecret) {
  // The file's first row is valid, so every error must name the file's second line, which shows
  // rows are counted rather than the first being blamed.
  std::string good = "ok\t" + home + "\t\n";
  struct Case {
    const char* what;
    std::string line;
    std::string expected;  // part of the message after "file:2: "
  };
  const Case cases[] = {
      {"clear text", "bob\t" + home + "\tHunter2Secret", "clear-text"},
      {"missing directory", "bob\t" + tmp.path() + "/nope\tHunter2Secret",
       "clear-text"},  // the password check comes first, so the secret is never echoed
      {"missing directory", "bob\t" + tmp.path() + "/nope\t", "directory cannot be entered"},
      {"two fields", "bob\t" + home, "found 2 field(s)"},
      {"four fields", "bob\t" + home + "\tHunter2Secret\textra", "found 4 field(s)"},
      {"one field", "Hunter2Secret", "found 1 field(s)"},
      {"empty name", "\t" + home + "\tHunter2Secret", "empty user name"},
      {"bad hash", "bob\t" + home + "\t$6$Hunter2Secret", "not one this system can check"},
  };
  for (const Case& c : cases) {
    std::string file = tmp.write("users.txt", good + c.line + "\n");
    UserTable table;
    std::string error;
    EXPECT_FALSE(loadUsersFile(file, table, error)) << c.what;
    // rfind(prefix, 0) == 0 is a starts-with test on the path, colon, line number and space.
    EXPECT_EQ(error.rfind(file + ":2: ", 0), 0u) << c.what << ": " << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
    // No message may echo the third field, which in these cases is a clear password.
    EXPECT_EQ(error.find("Hunter2Secret"), std::string::npos) << c.what << ": " << error;
    // The good first row is absent afterwards, so a load either applies every row or none.
    EXPECT_TRUE(table.rows().empty()) << c.what << ": a failed load leaves the table unchanged";
  }
}

TEST_F(UsersFileTest, MissingFileOrDirectoryGivenAsFileFails) {
  UserTable table;
  std::string error;
  // A missing path and a directory both fail, each message starting with the path as given, a
  // colon and a space.
  EXPECT_FALSE(loadUsersFile(tmp.path() + "/absent.txt", table, error));
  EXPECT_EQ(error.rfind(tmp.path() + "/absent.txt: ", 0), 0u) << error;
  error.clear();
  EXPECT_FALSE(loadUsersFile(home, table, error));
  EXPECT_EQ(error.rfind(home + ": ", 0), 0u) << error;
}

}  // namespace
}  // namespace brevan
