// TYPE, HELP, DELE, SIZE, MKD, RMD, RNFR and RNTO.
#include "fileio_fixture.h"

using brevan::FileIOPeer;

namespace {

class FileCommandTest : public FileIOTest {
 protected:
  // Builds a directory beside home, outside it, holding a file, then links to that directory and
  // to the file from inside home, so tests can check that commands do not act through them.
  void makeOutside() {
    std::filesystem::create_directory(base() + "/outside");
    std::ofstream(base() + "/outside/victim.txt") << "victim";
    ASSERT_EQ(0, symlink((base() + "/outside").c_str(), at("out").c_str()));
    ASSERT_EQ(0, symlink((base() + "/outside/victim.txt").c_str(), at("victim.txt").c_str()));
  }
};

TEST_F(FileCommandTest, TypeSetsAsciiOrBinary) {
  struct Case {
    std::string arg;
    std::string reply;
    std::string type;
  };
  // The reply echoes the argument as typed, lower case included; refused forms come after an ascii
  // case and the type stays ascii. The empty argument reaches FileType because run dispatches TYPE
  // before its empty-argument refusal.
  const Case cases[] = {
      {"I", "200 Type set to I.", "binary"},
      {"A", "200 Type set to A.", "ascii"},
      {"i", "200 Type set to i.", "binary"},
      {"a", "200 Type set to a.", "ascii"},
      {"I", "200 Type set to I.", "binary"},
      {"A N", "200 Type set to A N.", "ascii"},
      {"E", "500 'TYPE E': command not understood.", "ascii"},
      {"L 8", "500 'TYPE L 8': command not understood.", "ascii"},
      {"", "500 'TYPE ': command not understood.", "ascii"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(c.reply, run("TYPE", c.arg));
    EXPECT_EQ(c.type, FileIOPeer::TransType(io()));
  }
}

TEST_F(FileCommandTest, HelpIsTheFixedTable) {
  const std::string expected =
      "214-The following commands are recognized (* =>'s unimplemented).\r\n"
      "   USER    PORT    RETR    MSND*   ALLO*   DELE    SITE*   XMKD*   CDUP\r\n"
      "   PASS    PASV    STOR    MSOM*   REST*   CWD     STAT*   RMD     XCUP*\r\n"
      "   ACCT*   TYPE    APPE*   MSAM*   RNFR    XCWD*   HELP    XRMD*   STOU*\r\n"
      "   REIN*   STRU*   MLFL*   MRSQ*   RNTO    LIST    NOOP    PWD     SYST\r\n"
      "   QUIT    MODE    MAIL*   MRCP*   ABOR    NLST    MKD     XPWD*   SMNT*\r\n"
      "214 Direct comments to ftp@example.org.";
  // The reply ignores any argument; its last line names the contact address given to the FileIO
  // constructor.
  EXPECT_EQ(expected, run("HELP"));
  EXPECT_EQ(expected, run("HELP", "RETR"));
}

TEST_F(FileCommandTest, DeleRemovesOneFile) {
  writeFile("gone.txt", "x");
  EXPECT_EQ("226 DELE command successful.", run("DELE", "gone.txt"));
  EXPECT_FALSE(exists(at("gone.txt")));
}

TEST_F(FileCommandTest, DeleRefusals) {
  makeDir("pub");
  writeFile("locked.txt", "keep");
  ASSERT_EQ(0, chmod(at("locked.txt").c_str(), 0444));
  // Refusals reply "550 ", the argument as given, a colon and the system error text.
  EXPECT_EQ("550 missing.txt:No such file or directory", run("DELE", "missing.txt"));
  EXPECT_EQ("550 pub:Is a directory", run("DELE", "pub"));
  // Refused even though a privileged process could unlink it.
  EXPECT_EQ("550 locked.txt:Permission denied", run("DELE", "locked.txt"));
  // A pattern matching nothing gives the same error as a missing name.
  EXPECT_EQ("550 *.none:No such file or directory", run("DELE", "*.none"));
  EXPECT_TRUE(exists(at("pub")));
  EXPECT_EQ("keep", readFile(at("locked.txt")));
}

TEST_F(FileCommandTest, DeleWithWildcardRemovesEveryMatch) {
  writeFile("a.txt", "");
  writeFile("b.txt", "");
  writeFile(".c.txt", "");
  writeFile("d.log", "");
  makeDir("e.txt");
  // The wildcard skips names starting with a dot and directories, and removes only plain files
  // that match.
  EXPECT_EQ("226 DELE command successful.", run("DELE", "*.txt"));
  EXPECT_FALSE(exists(at("a.txt")));
  EXPECT_FALSE(exists(at("b.txt")));
  EXPECT_TRUE(exists(at(".c.txt")));
  EXPECT_TRUE(exists(at("d.log")));
  EXPECT_TRUE(exists(at("e.txt")));
}

TEST_F(FileCommandTest, DeleNeverReachesOutOfHome) {
  makeOutside();
  // A link leading out of home counts as absent whether it is named directly, used as a path step,
  // or lies under a wildcard.
  EXPECT_EQ("550 victim.txt:No such file or directory", run("DELE", "victim.txt"));
  EXPECT_EQ("550 out/victim.txt:No such file or directory", run("DELE", "out/victim.txt"));
  EXPECT_EQ("550 out/*:No such file or directory", run("DELE", "out/*"));
  EXPECT_EQ("victim", readFile(base() + "/outside/victim.txt"));
}

TEST_F(FileCommandTest, SizeGivesTheLength) {
  writeFile("data.bin", std::string(512, 'x'));
  makeDir("pub");
  // 213 carries the byte count, here the 512 written above.
  EXPECT_EQ("213 512", run("SIZE", "data.bin"));
  EXPECT_EQ("550 missing:No such file or directory", run("SIZE", "missing"));
  EXPECT_EQ("550 pub:Is a directory", run("SIZE", "pub"));
}

TEST_F(FileCommandTest, MkdCreatesOneLevel) {
  EXPECT_EQ("226 MKD command successful.", run("MKD", "new"));
  EXPECT_TRUE(std::filesystem::is_directory(at("new")));
  // MKD makes one level only and refuses names with wildcard characters; "/" maps to home, which
  // already exists.
  EXPECT_EQ("550 new:File exists", run("MKD", "new"));
  EXPECT_EQ("550 a/b:No such file or directory", run("MKD", "a/b"));
  EXPECT_EQ("550 x*:Invalid file name", run("MKD", "x*"));
  EXPECT_EQ("550 /:File exists", run("MKD", "/"));
  EXPECT_FALSE(exists(at("a")));
  EXPECT_FALSE(exists(at("x*")));
}

TEST_F(FileCommandTest, RmdRemovesOnlyEmptyDirectories) {
  makeDir("empty");
  makeDir("full/inner");
  writeFile("file.txt", "");
  EXPECT_EQ("226 RMD command successful.", run("RMD", "empty"));
  EXPECT_FALSE(exists(at("empty")));
  // RMD refuses non-empty directories and plain files, each with the system error text.
  EXPECT_EQ("550 full:Directory not empty", run("RMD", "full"));
  EXPECT_EQ("550 missing:No such file or directory", run("RMD", "missing"));
  EXPECT_EQ("550 file.txt:Not a directory", run("RMD", "file.txt"));
}

TEST_F(FileCommandTest, CreatingAndRemovingStayInsideHome) {
  makeOutside();
  std::filesystem::create_directory(base() + "/outside/emptydir");
  // Both commands act through a link that leads out as if it were absent, so nothing is created or
  // removed outside.
  EXPECT_EQ("550 out/new:No such file or directory", run("MKD", "out/new"));
  EXPECT_EQ("550 out/emptydir:No such file or directory", run("RMD", "out/emptydir"));
  EXPECT_FALSE(exists(base() + "/outside/new"));
  EXPECT_TRUE(exists(base() + "/outside/emptydir"));
}

TEST_F(FileCommandTest, RenameMovesAFileAcrossDirectories) {
  makeDir("from");
  makeDir("to");
  writeFile("from/doc.txt", "doc");
  EXPECT_EQ("350 File exists, ready for destination name", run("RNFR", "from/doc.txt"));
  // The source is relative to the current directory, while a leading slash puts the target at the
  // top of home.
  EXPECT_EQ("250 RNTO command successful.", run("RNTO", "/to/moved.txt"));
  EXPECT_FALSE(exists(at("from/doc.txt")));
  EXPECT_EQ("doc", readFile(at("to/moved.txt")));
}

TEST_F(FileCommandTest, RenameRefusals) {
  makeDir("pub");
  writeFile(".hidden", "");
  writeFile("a.txt", "a");
  writeFile("b.txt", "b");
  // RNFR refuses directories and names starting with a dot with the same "No such file." reply as
  // a missing name.
  EXPECT_EQ("550 pub:No such file.", run("RNFR", "pub"));
  EXPECT_EQ("550 .hidden:No such file.", run("RNFR", ".hidden"));
  EXPECT_EQ("550 missing:No such file.", run("RNFR", "missing"));

  struct Case {
    std::string target;
    std::string reply;
  };
  const Case cases[] = {
      {"b.txt", "550 b.txt:File exists"},
      {"pub", "550 pub:File exists"},
      {"nodir/x.txt", "550 nodir/x.txt:No such file or directory"},
      {"c?.txt", "550 c?.txt:Invalid file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // RNFR is repeated before each RNTO so every case starts with a recorded source, whatever a
    // refused RNTO does to it.
    ASSERT_EQ("350 File exists, ready for destination name", run("RNFR", "a.txt"));
    // RNTO never overwrites an existing file or directory, needs the target's parent to exist and
    // refuses wildcard characters.
    EXPECT_EQ(c.reply, run("RNTO", c.target));
  }
  // After all refusals both files keep their contents.
  EXPECT_EQ("a", readFile(at("a.txt")));
  EXPECT_EQ("b", readFile(at("b.txt")));
}

TEST_F(FileCommandTest, RenameNeverMovesOutOfHome) {
  makeOutside();
  writeFile("mine.txt", "mine");
  ASSERT_EQ("350 File exists, ready for destination name", run("RNFR", "mine.txt"));
  // The refused move leaves the source in place, and RNFR on a link out is refused as missing.
  EXPECT_EQ("550 out/mine.txt:No such file or directory", run("RNTO", "out/mine.txt"));
  EXPECT_EQ("550 victim.txt:No such file.", run("RNFR", "victim.txt"));
  EXPECT_EQ("mine", readFile(at("mine.txt")));
  EXPECT_FALSE(exists(base() + "/outside/mine.txt"));
}

TEST_F(FileCommandTest, RenameStateLivesForOneCommand) {
  writeFile("a.txt", "a");
  writeFile("b.txt", "b");
  struct Step {
    std::string word;
    std::string arg;
    std::string reply;
  };
  const Step steps[] = {
      {"RNTO", "x.txt", "503 Bad sequence of commands."},
      // RNFR, PWD, RNTO: the recorded path is gone.
      {"RNFR", "a.txt", "350 File exists, ready for destination name"},
      {"PWD", "", "257 \"/\" is current directory."},
      {"RNTO", "x.txt", "503 Bad sequence of commands."},
      // RNFR, RNTO renames; a second RNTO has nothing left.
      {"RNFR", "a.txt", "350 File exists, ready for destination name"},
      {"RNTO", "c.txt", "250 RNTO command successful."},
      {"RNTO", "d.txt", "503 Bad sequence of commands."},
      // Of two RNFR in a row the later counts.
      {"RNFR", "c.txt", "350 File exists, ready for destination name"},
      {"RNFR", "b.txt", "350 File exists, ready for destination name"},
      {"RNTO", "e.txt", "250 RNTO command successful."},
      // A failed RNFR clears an earlier one.
      {"RNFR", "c.txt", "350 File exists, ready for destination name"},
      {"RNFR", "missing", "550 missing:No such file."},
      {"RNTO", "f.txt", "503 Bad sequence of commands."},
  };
  // Trace of the files: a.txt becomes c.txt, then b.txt becomes e.txt; the last pair fails, so
  // c.txt keeps "a".
  for (const Step& step : steps) {
    SCOPED_TRACE(step.word + " " + step.arg);
    EXPECT_EQ(step.reply, run(step.word, step.arg));
  }
  EXPECT_EQ("a", readFile(at("c.txt")));
  EXPECT_EQ("b", readFile(at("e.txt")));
  EXPECT_FALSE(exists(at("a.txt")));
  EXPECT_FALSE(exists(at("b.txt")));
}

TEST_F(FileCommandTest, EngineAnsweredCommandsDoNotCountForRename) {
  writeFile("a.txt", "a");
  ASSERT_EQ("350 File exists, ready for destination name", run("RNFR", "a.txt"));
  // NOOP never reaches FileIO, so nothing runs in between.
  EXPECT_EQ(at("a.txt"), FileIOPeer::RnfrPath(io()));
  EXPECT_EQ("250 RNTO command successful.", run("RNTO", "z.txt"));
  EXPECT_EQ("a", readFile(at("z.txt")));
}

}  // namespace
