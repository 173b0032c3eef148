// The virtual tree: FTP arguments mapped below the home directory, PWD, CWD and CDUP, and the
// confinement of symbolic links.
#include <unistd.h>

#include "fileio_fixture.h"

using brevan::FileIOPeer;

namespace {

// Arguments start from CurPath, or from the top when they begin with a slash or backslash;
// backslashes count as separators, "." and empty steps are dropped, and ".." stops at the top.
// Trace: at /pub, "../../x" goes to /, stays at /, then adds x, giving /srv/ftp/x. With an empty
// home the same rules map onto the real root.
TEST(LocalPath, MapsArgumentsBelowHome) {
  struct Case {
    std::string home;
    std::string curPath;
    std::string arg;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/ftp", "/pub", "", "/srv/ftp/pub"},
      {"/srv/ftp", "/pub", "readme.txt", "/srv/ftp/pub/readme.txt"},
      {"/srv/ftp", "/pub", "/etc/x", "/srv/ftp/etc/x"},
      {"/srv/ftp", "/pub", "../../x", "/srv/ftp/x"},
      {"/srv/ftp", "/pub", "\\etc\\x", "/srv/ftp/etc/x"},
      {"/srv/ftp", "/pub", "a/./b//c/", "/srv/ftp/pub/a/b/c"},
      {"/srv/ftp", "/pub", "..\\..\\..", "/srv/ftp/"},
      {"/srv/ftp", "/", "", "/srv/ftp/"},
      {"", "/", "", "/"},
      {"", "/", "../etc/passwd", "/etc/passwd"},
      {"", "/pub", "x", "/pub/x"},
  };
  brevand::CodePage codePage("CP932");
  for (const Case& c : cases) {
    SCOPED_TRACE("home '" + c.home + "' at " + c.curPath + " arg '" + c.arg + "'");
    // A new FileIO for each case keeps CurPath and login state from carrying over.
    brevan::FileIO io(codePage, "ftp@example.org");
    std::string user = "u", password = "p", home = c.home;
    io.Login(user, password, home);
    // Setting CurPath through the peer skips Cwd, so these directories need not exist.
    FileIOPeer::CurPath(io) = c.curPath;
    EXPECT_EQ(c.expected, FileIOPeer::LocalPath(io, c.arg));
  }
}

TEST(ReplaceText, ReplacesLeftToRightUpToCount) {
  // A count of 0 replaces every match; a positive count stops after that many, left to right.
  EXPECT_EQ("a/b/c", FileIOPeer::ReplaceText("a\\b\\c", "\\", "/", 0));
  EXPECT_EQ("a/b\\c", FileIOPeer::ReplaceText("a\\b\\c", "\\", "/", 1));
  // The search goes on after the inserted text, so a replacement containing Find is not redone.
  EXPECT_EQ("xaax", FileIOPeer::ReplaceText("xax", "a", "aa", 0));
}

TEST_F(FileIOTest, NewSessionIsAtRoot) {
  EXPECT_EQ("257 \"/\" is current directory.", run("PWD"));
}

TEST_F(FileIOTest, CwdAndCdupWalkTheTree) {
  makeDir("pub/sub");
  writeFile("readme.txt", "x");
  struct Step {
    std::string word;
    std::string arg;
    std::string reply;
    std::string pwd;
  };
  const Step steps[] = {
      {"CWD", "pub", "250 CWD command successful.", "/pub"},
      {"CDUP", "", "250 CWD command successful.", "/"},
      {"CDUP", "", "250 CWD command successful.", "/"},
      {"CWD", "pub/sub", "250 CWD command successful.", "/pub/sub"},
      {"CWD", "../..", "250 CWD command successful.", "/"},
      {"CWD", "/pub/../pub", "250 CWD command successful.", "/pub"},
      {"CWD", "../../../..", "250 CWD command successful.", "/"},
      {"CWD", "pub/", "250 CWD command successful.", "/pub"},
      {"CWD", "", "250 CWD command successful.", "/pub"},
      {"CWD", "\\", "250 CWD command successful.", "/"},
      {"CWD", "\\pub", "250 CWD command successful.", "/pub"},
      {"CWD", "sub\\.", "250 CWD command successful.", "/pub/sub"},
      {"CWD", "/readme.txt", "550 /readme.txt No such directory.", "/pub/sub"},
      {"CWD", "missing", "550 missing No such directory.", "/pub/sub"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.word + " " + step.arg);
    // Each step is followed by PWD: failed CWD leaves the directory as it was, and an empty CWD
    // argument, which run passes through, keeps the current directory.
    EXPECT_EQ(step.reply, run(step.word, step.arg));
    EXPECT_EQ("257 \"" + step.pwd + "\" is current directory.", run("PWD"));
  }
}

TEST_F(FileIOTest, CwdToFileNamesTheArgument) {
  writeFile("readme.txt", "x");
  // The error names the argument as given, not the mapped path.
  EXPECT_EQ("550 readme.txt No such directory.", run("CWD", "readme.txt"));
}

TEST_F(FileIOTest, CwdFollowsLinksThatStayInside) {
  makeDir("pub");
  ASSERT_EQ(0, symlink("pub", at("alias").c_str()));
  EXPECT_EQ("250 CWD command successful.", run("CWD", "alias"));
  // The current directory is the resolved form.
  EXPECT_EQ("257 \"/pub\" is current directory.", run("PWD"));
}

TEST_F(FileIOTest, LinkLeadingOutOfHomeDoesNotExist) {
  std::filesystem::create_directory(base() + "/outside");
  std::ofstream(base() + "/outside/secret.txt") << "secret";
  ASSERT_EQ(0, symlink((base() + "/outside").c_str(), at("out").c_str()));
  // A link leading out is treated as missing by both CWD and RETR, and the current directory stays
  // at the top.
  EXPECT_EQ("550 out No such directory.", run("CWD", "out"));
  EXPECT_EQ("550 out/secret.txt:No such file.", run("RETR", "out/secret.txt"));
  EXPECT_EQ("257 \"/\" is current directory.", run("PWD"));
}

TEST_F(FileIOTest, SiblingWithHomeAsPrefixIsOutside) {
  // base/ftp2 begins with the text of base/ftp but is not below it.
  std::filesystem::create_directory(base() + "/ftp2");
  std::ofstream(base() + "/ftp2/file.txt") << "other";
  ASSERT_EQ(0, symlink("../ftp2", at("sibling").c_str()));
  EXPECT_EQ("550 sibling No such directory.", run("CWD", "sibling"));
  EXPECT_EQ("550 sibling/file.txt:No such file.", run("RETR", "sibling/file.txt"));
  // SIZE replies with the system error text, while CWD and RETR use their own wording, yet all
  // three treat the path as missing.
  EXPECT_EQ("550 sibling/file.txt:No such file or directory", run("SIZE", "sibling/file.txt"));
}

TEST_F(FileIOTest, PwdFailsWhenCurrentDirectoryIsGone) {
  makeDir("gone");
  ASSERT_EQ("250 CWD command successful.", run("CWD", "gone"));
  ASSERT_EQ(0, rmdir(at("gone").c_str()));
  // PWD checks that the current directory still exists each time it is called.
  EXPECT_EQ("550 PWD command failed.", run("PWD"));
}

TEST_F(FileIOTest, RootHomeMapsTheWholeTree) {
  // An empty home maps the whole file system, so PWD shows real absolute paths and ".." stops at
  // the real root.
  login("");
  EXPECT_EQ("257 \"/\" is current directory.", run("PWD"));
  EXPECT_EQ("250 CWD command successful.", run("CWD", home()));
  EXPECT_EQ("257 \"" + home() + "\" is current directory.", run("PWD"));
  EXPECT_EQ("250 CWD command successful.", run("CWD", "../../../../../.."));
  EXPECT_EQ("257 \"/\" is current directory.", run("PWD"));
}

TEST_F(FileIOTest, TwoSessionsSeeTheirOwnTrees) {
  std::filesystem::create_directories(base() + "/other/only-other");
  makeDir("only-mine");
  brevan::FileIO second(codePage_, "ftp@example.org");
  std::string user = "b", password = "", otherHome = base() + "/other";
  second.Login(user, password, otherHome);

  std::string mine = "only-mine", theirs = "only-other", empty;
  // Each FileIO keeps its own home and current directory, so the same name resolves differently in
  // the two sessions.
  EXPECT_EQ("250 CWD command successful.", io().Cwd(mine));
  EXPECT_EQ("550 only-mine No such directory.", second.Cwd(mine));
  EXPECT_EQ("250 CWD command successful.", second.Cwd(theirs));
  EXPECT_EQ("257 \"/only-mine\" is current directory.", io().Pwd(empty));
  EXPECT_EQ("257 \"/only-other\" is current directory.", second.Pwd(empty));
}

// CWD changes only the session's own path; the process working directory, shared by every session,
// stays as it was.
TEST_F(FileIOTest, ProcessCurrentDirectoryIsLeftAlone) {
  char before[4096];
  ASSERT_NE(nullptr, getcwd(before, sizeof before));
  makeDir("pub");
  run("CWD", "pub");
  run("PWD");
  char after[4096];
  ASSERT_NE(nullptr, getcwd(after, sizeof after));
  EXPECT_STREQ(before, after);
}

}  // namespace
