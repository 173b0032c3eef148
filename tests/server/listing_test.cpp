// LIST and NLST: the ls -l line, the "total 0" head, batches of 20 entries, patterns.
#include <algorithm>
#include <sstream>

#include "fileio_fixture.h"

using brevan::FileIOPeer;

namespace {

// Splits on CR LF; a tail without CR LF is kept with a marker appended, so a missing terminator
// makes comparisons fail visibly. Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      result.push_back(text.substr(start) + "<no CR LF>");
      break;
    }
    result.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return result;
}

// Directory enumeration order is not fixed, so listings are compared as sorted copies.
std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

class ListingTest : public FileIOTest {
 protected:
  // The whole listing of one LIST or NLST, through the transfer events.
  Sent list(const std::string& word, const std::string& arg = "") {
    // Checks a full LIST or NLST: the 150 reply, every event driven to the end, the enumeration
    // closed and TransKind cleared.
    EXPECT_EQ("150 Opening data connection for /bin/ls(ascii mode).", run(word, arg));
    Sent sent = drive();
    EXPECT_TRUE(sent.ended);
    // The final reply is the engine's own.
    EXPECT_EQ("226 Transfer complete.", sent.reply);
    EXPECT_FALSE(FileIOPeer::EnumerationOpen(io()));
    EXPECT_EQ("", FileIOPeer::TransKind(io()));
    return sent;
  }
};

// A writable entry shows rwx in all three places, a fixed link count and owner, size
// right-aligned, and a time of day for the current year but the year otherwise; a directory shows
// size 0.
TEST_F(ListingTest, LinesMatchTheLsStyleExamples) {
  int year = currentYear();
  writeFile("readme.txt", std::string(512, 'r'));
  setTime("readme.txt", year, 3, 5, 9, 7);
  makeDir("pub");
  setTime("pub", 2005, 12, 25, 18, 30);

  Sent sent = list("LIST");
  std::string text = joined(sent);
  ASSERT_EQ(0u, text.rfind("total 0\r\n", 0));
  EXPECT_EQ(sorted({"total 0", "-rwxrwxrwx 12 owner    group         512 Mar  5 09:07 readme.txt",
                    "drwxrwxrwx 12 owner    group           0 Dec 25  2005 pub"}),
            sorted(lines(text)));

  // With a name argument only that entry follows the head.
  EXPECT_EQ("total 0\r\n-rwxrwxrwx 12 owner    group         512 Mar  5 09:07 readme.txt\r\n",
            joined(list("LIST", "readme.txt")));
}

// The boundary is the calendar year: the last minute of last year shows the year, the first minute
// of this year shows the time.
TEST_F(ListingTest, YearShownOnlyOutsideTheCurrentYear) {
  int year = currentYear();
  writeFile("old.txt", "");
  setTime("old.txt", year - 1, 12, 31, 23, 59);
  writeFile("new.txt", "");
  setTime("new.txt", year, 1, 1, 0, 0);
  EXPECT_EQ("total 0\r\n-rwxrwxrwx 12 owner    group           0 Dec 31  " +
                std::to_string(year - 1) + " old.txt\r\n",
            joined(list("LIST", "old.txt")));
  EXPECT_EQ("total 0\r\n-rwxrwxrwx 12 owner    group           0 Jan  1 00:00 new.txt\r\n",
            joined(list("LIST", "new.txt")));
}

// 15:30 UTC on Dec 24 is 00:30 on Dec 25 at nine hours ahead, so the date moves to the 25th and,
// 2005 not being the current year, the year is shown.
TEST_F(ListingTest, TimesFollowTheLocalTimeZone) {
  writeFile("late.txt", "");
  setTime("late.txt", 2005, 12, 24, 15, 30);
  setenv("TZ", "JST-9", 1);
  tzset();
  EXPECT_EQ("total 0\r\n-rwxrwxrwx 12 owner    group           0 Dec 25  2005 late.txt\r\n",
            joined(list("LIST", "late.txt")));
}

// Read-only modes drop every w but keep r-x, so x shows even for mode 0444.
TEST_F(ListingTest, ReadOnlyEntriesLoseTheWriteBits) {
  writeFile("locked.txt", "abc");
  setTime("locked.txt", 2010, 6, 1, 0, 0);
  ASSERT_EQ(0, chmod(at("locked.txt").c_str(), 0444));
  makeDir("frozen");
  setTime("frozen", 2010, 6, 1, 0, 0);
  ASSERT_EQ(0, chmod(at("frozen").c_str(), 0555));
  EXPECT_EQ(sorted({"total 0", "-r-xr-xr-x 12 owner    group           3 Jun  1  2010 locked.txt",
                    "dr-xr-xr-x 12 owner    group           0 Jun  1  2010 frozen"}),
            sorted(lines(joined(list("LIST")))));
}

// The size column has a fixed minimum width but never truncates, so 123456789 and 3 << 30 =
// 3221225472 push the rest of the line right.
TEST_F(ListingTest, LargeSizesWidenTheField) {
  for (auto [name, size] : {std::pair<std::string, off_t>{"nine.bin", 123456789},
                            std::pair<std::string, off_t>{"big.bin", off_t{3} << 30}}) {
    writeFile(name, "");
    ASSERT_EQ(0, truncate(at(name).c_str(), size));
    setTime(name, 2010, 6, 1, 0, 0);
  }
  EXPECT_EQ("total 0\r\n-rwxrwxrwx 12 owner    group    123456789 Jun  1  2010 nine.bin\r\n",
            joined(list("LIST", "nine.bin")));
  EXPECT_EQ("total 0\r\n-rwxrwxrwx 12 owner    group    3221225472 Jun  1  2010 big.bin\r\n",
            joined(list("LIST", "big.bin")));
}

// The 44 lines are the head plus the 43 files, so the dot entries give no line; three batches fit
// a split of at most 20 entries each.
TEST_F(ListingTest, FortyFiveEntriesGoOutInThreeBatches) {
  // 43 files plus "." and "..".
  for (int i = 0; i < 43; ++i) writeFile("f" + std::to_string(i), "");
  Sent listed = list("LIST");
  ASSERT_EQ(3u, listed.batches.size());
  EXPECT_EQ(0u, listed.batches[0].rfind("total 0\r\n", 0));
  std::vector<std::string> all = lines(joined(listed));
  EXPECT_EQ(44u, all.size());

  Sent named = list("NLST");
  ASSERT_EQ(3u, named.batches.size());
  std::vector<std::string> expected;
  for (int i = 0; i < 43; ++i) expected.push_back("f" + std::to_string(i));
  EXPECT_EQ(sorted(expected), sorted(lines(joined(named))));
}

// LIST sends only the head, in a single batch.
TEST_F(ListingTest, EmptyDirectory) {
  Sent listed = list("LIST");
  ASSERT_EQ(1u, listed.batches.size());
  EXPECT_EQ("total 0\r\n", listed.batches[0]);
  // NLST has nothing at all: the first event already ends the transfer.
  EXPECT_TRUE(list("NLST").batches.empty());
}

// A directory name matches itself rather than listing its contents; "?.*" needs a one-character
// base name; "-la" is taken as a pattern that matches nothing, and a missing directory also leaves
// only the head.
TEST_F(ListingTest, ArgumentIsANamePattern) {
  makeDir("pub");
  writeFile("pub/inside.txt", "");
  writeFile("a.txt", "");
  writeFile("b.txt", "");
  writeFile("c.log", "");
  EXPECT_EQ(std::vector<std::string>{"pub"}, lines(joined(list("NLST", "pub"))));
  EXPECT_EQ(sorted({"a.txt", "b.txt"}), sorted(lines(joined(list("NLST", "*.txt")))));
  EXPECT_EQ(sorted({"a.txt", "b.txt", "c.log"}), sorted(lines(joined(list("NLST", "?.*")))));
  EXPECT_EQ(std::vector<std::string>{"inside.txt"}, lines(joined(list("NLST", "pub/*"))));
  EXPECT_EQ("total 0\r\n", joined(list("LIST", "-la")));
  EXPECT_EQ("total 0\r\n", joined(list("LIST", "missing/*")));
}

// Listings start from the current directory, and a leading slash starts from the top of home.
TEST_F(ListingTest, ListingFollowsTheCurrentDirectory) {
  makeDir("pub");
  writeFile("pub/inside.txt", "");
  writeFile("top.txt", "");
  ASSERT_EQ("250 CWD command successful.", run("CWD", "pub"));
  EXPECT_EQ(std::vector<std::string>{"inside.txt"}, lines(joined(list("NLST"))));
  EXPECT_EQ(std::vector<std::string>{"top.txt"}, lines(joined(list("NLST", "/*.txt"))));
}

// Only the exact lower-case name is skipped, and NLST, unlike the DELE wildcard, includes names
// starting with a dot.
TEST_F(ListingTest, PagefileSkippedOnlyInLowerCase) {
  writeFile("pagefile.sys", "");
  writeFile("PAGEFILE.SYS", "");
  writeFile(".hidden", "");
  EXPECT_EQ(sorted({"PAGEFILE.SYS", ".hidden"}), sorted(lines(joined(list("NLST")))));
}

// Links leading out and dangling links are left out, while a link to a file inside home is listed.
TEST_F(ListingTest, LinksLeadingOutAreLeftOut) {
  std::filesystem::create_directory(base() + "/outside");
  ASSERT_EQ(0, symlink((base() + "/outside").c_str(), at("out").c_str()));
  ASSERT_EQ(0, symlink("nowhere", at("dangling").c_str()));
  writeFile("real.txt", "");
  ASSERT_EQ(0, symlink("real.txt", at("alias.txt").c_str()));
  EXPECT_EQ(sorted({"real.txt", "alias.txt"}), sorted(lines(joined(list("NLST")))));
  EXPECT_EQ("total 0\r\n", joined(list("LIST", "out")));
  EXPECT_TRUE(list("NLST", "out/*").batches.empty());
}

TEST_F(ListingTest, TextGoesOutInTheCodePage) {
  writeFile("日本.txt", "");
  // 日本 in Shift_JIS.
  EXPECT_EQ("\x93\xFA\x96\x7B.txt\r\n", joined(list("NLST", "*.txt")));
}

// 30 files need more than one batch, so the enumeration is still open after the first event;
// TransEnd with reason 3 keeps the given reply, closes the enumeration and clears the transfer
// state.
TEST_F(ListingTest, TransEndClosesTheEnumeration) {
  for (int i = 0; i < 30; ++i) writeFile("f" + std::to_string(i), "");
  ASSERT_EQ("150 Opening data connection for /bin/ls(ascii mode).", run("LIST"));
  std::vector<uint8_t> data;
  int16_t closeFlag = brevand::kFalse;
  std::string reply = "226 Transfer complete.";
  io().TransStart(data, closeFlag, reply);
  ASSERT_EQ(brevand::kFalse, closeFlag);
  ASSERT_TRUE(FileIOPeer::EnumerationOpen(io()));
  EXPECT_EQ("426 Connection closed; transfer aborted.",
            endTransfer(3, "426 Connection closed; transfer aborted."));
  EXPECT_FALSE(FileIOPeer::EnumerationOpen(io()));
  EXPECT_EQ("", FileIOPeer::TransKind(io()));
  EXPECT_EQ("", FileIOPeer::TransArg(io()));
}

TEST(ListingFields, RightAlignAndZeroPad) {
  // RightAlign pads on the left and never shortens a longer text.
  EXPECT_EQ("     512", FileIOPeer::RightAlign("512", 8));
  EXPECT_EQ("123456789", FileIOPeer::RightAlign("123456789", 8));
  EXPECT_EQ(" 5", FileIOPeer::RightAlign("5", 2));
  // ZeroPad drops surrounding spaces, pads with zeros and keeps only the last width characters, so
  // "123" becomes "23".
  EXPECT_EQ("07", FileIOPeer::ZeroPad(" 7 ", 2));
  EXPECT_EQ("00", FileIOPeer::ZeroPad("", 2));
  EXPECT_EQ("23", FileIOPeer::ZeroPad("123", 2));
}

}  // namespace
