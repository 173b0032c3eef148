/*
 * Tests UserTable, a list of rows that each hold a name, a home directory and a password hash, and
 * canonicalDirectory, which resolves a path to an existing directory that can be entered. Names
 * match whole and ignore case, and adding a name that already exists replaces its row and moves it
 * to the end. CheckLogin writes the home only on success. TempDir supplies real directories, files
 * and symlinks to resolve.
 */
#include "user_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "password_hash.h"
#include "temp_dir.h"

namespace brevan {
namespace {

std::vector<std::string> names(const UserTable& table) {
  std::vector<std::string> out;
  for (const UserRow& row : table.rows()) out.push_back(row.name);
  return out;
}

TEST(UserTable, UpdateMatchesWholeNameIgnoringCaseAndMovesRowToTheEnd) {
  UserTable table;
  table.AddOrUpdate({"anonymous", "/a", ""});
  table.AddOrUpdate({"bob", "/b", ""});
  table.AddOrUpdate({"Anonymous", "/c", ""});
  // Re-adding Anonymous replaced the first row, took the new spelling and moved behind bob.
  EXPECT_EQ(names(table), (std::vector<std::string>{"bob", "Anonymous"}));
  EXPECT_EQ(table.rows()[1].directory, "/c");

  // The name must match whole: ann is not anna.
  table.AddOrUpdate({"anna", "/d", ""});
  table.AddOrUpdate({"ann", "/e", ""});
  EXPECT_EQ(names(table), (std::vector<std::string>{"bob", "Anonymous", "anna", "ann"}));
  // ANN finds index 3, not anna at 2, because a prefix is no match; the trailing tab below shows
  // that names are not trimmed.
  EXPECT_EQ(table.Find("ANN"), 3);
  EXPECT_EQ(table.Find("an"), -1);
  EXPECT_EQ(table.Find("anna\t"), -1);
}

TEST(UserTable, RemoveTakesOneRowAndIgnoresRowsOutsideTheTable) {
  UserTable table;
  table.AddOrUpdate({"a", "/a", ""});
  table.AddOrUpdate({"b", "/b", ""});
  // With two rows, -1 and 2 lie outside the table and change nothing; only Remove(0) drops a.
  table.Remove(-1);
  table.Remove(2);
  table.Remove(0);
  EXPECT_EQ(names(table), (std::vector<std::string>{"b"}));
}

TEST(UserTable, CheckLogin) {
  UserTable table;
  table.AddOrUpdate({"anonymous", "/srv/ftp", ""});
  table.AddOrUpdate({"alice", "/home/alice/", hashPassword("Wonder")});
  table.AddOrUpdate({"root", "/", hashPassword("toor")});
  struct Case {
    const char* user;
    const char* passwd;
    bool accepted;
    const char* home;
  };
  // Rows added with an empty hash log in with any password.
  const Case cases[] = {
      {"ANONYMOUS", "", true, "/srv/ftp"},
      {"anonymous", "whatever", true, "/srv/ftp"},
      {"Alice", "Wonder", true, "/home/alice"},  // one trailing "/" dropped
      {"alice", "wonder", false, "unchanged"},
      {"alice", "", false, "unchanged"},
      {"root", "toor", true, ""},  // the root becomes the empty text
      {"nobody", "", false, "unchanged"},
      {"anon", "", false, "unchanged"},
  };
  for (const Case& c : cases) {
    // home starts as a marker, so a refused login can be seen to leave it untouched.
    std::string home = "unchanged";
    EXPECT_EQ(table.CheckLogin(c.user, c.passwd, home), c.accepted) << c.user << "/" << c.passwd;
    EXPECT_EQ(home, c.home) << c.user;
  }
}

TEST(CanonicalDirectory, ResolvesExistingDirectories) {
  TempDir tmp;
  std::string sub = tmp.mkdir("a/b");
  std::filesystem::create_directory_symlink(sub, tmp.path() + "/link");
  std::string cwd = std::filesystem::current_path().string();

  EXPECT_EQ(canonicalDirectory(sub + "/"), sub);
  EXPECT_EQ(canonicalDirectory(tmp.path() + "/a/./b/../b//"), sub);
  EXPECT_EQ(canonicalDirectory(tmp.path() + "/link"), sub);
  EXPECT_EQ(canonicalDirectory("/"), "/");
  // Resolving must not leave the process's working directory changed.
  EXPECT_EQ(std::filesystem::current_path().string(), cwd);
}

TEST(CanonicalDirectory, RefusesWhatCannotBeEntered) {
  TempDir tmp;
  std::string file = tmp.write("file.txt", "x");
  EXPECT_EQ(canonicalDirectory(tmp.path() + "/missing"), std::nullopt);
  EXPECT_EQ(canonicalDirectory(file), std::nullopt);
  EXPECT_EQ(canonicalDirectory(""), std::nullopt);
  // The path carries an embedded NUL; it is refused rather than cut short at the NUL to the
  // temporary directory.
  EXPECT_EQ(canonicalDirectory(tmp.path() + std::string("\0/x", 3)), std::nullopt);
}

TEST(CanonicalDirectory, RefusesADirectoryWithoutSearchPermission) {
  if (geteuid() == 0) GTEST_SKIP() << "root may enter any directory";
  TempDir tmp;
  std::string locked = tmp.mkdir("locked");
  // Mode 0600 keeps read permission but removes search permission, which canonicalDirectory must
  // reject.
  chmod(locked.c_str(), 0600);
  EXPECT_EQ(canonicalDirectory(locked), std::nullopt);
  // Search permission comes back so the temporary tree can be removed.
  chmod(locked.c_str(), 0700);
}

}  // namespace
}  // namespace brevan
