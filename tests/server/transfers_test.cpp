// RETR, STOR and APPE with the transfer events that carry them.
#include <signal.h>
#include <sys/resource.h>

#include "fileio_fixture.h"

using brevan::FileIOPeer;

namespace {

// Each byte is (i * 7 + i / 251) & 0xFF, so the i / 251 term shifts the sequence every 251 bytes
// and a repeated or misplaced chunk changes the content; for example i = 1 gives 7 and i = 251
// gives (1757 + 1) & 0xFF = 222.
std::string pattern(size_t length) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return data;
}

class TransferTest : public FileIOTest {};

// Each case pairs a file length with the batch sizes the download must produce: chunks hold at
// most 8192 bytes, so 20000 splits into 8192, 8192 and 20000 - 16384 = 3616, while an empty file
// sends no batch yet still ends with a 226 naming 0 bytes.
TEST_F(TransferTest, DownloadsGoOutInChunks) {
  struct Case {
    size_t length;
    std::vector<size_t> chunks;
  };
  for (const Case& c :
       {Case{0, {}}, Case{8192, {8192}}, Case{8193, {8192, 1}}, Case{20000, {8192, 8192, 3616}}}) {
    SCOPED_TRACE(c.length);
    std::string content = pattern(c.length);
    writeFile("data.bin", content);
    // With no TYPE sent the wording says ascii mode, and the byte count is the file's length,
    // known before any data moves.
    EXPECT_EQ("150 Opening data connection for data.bin (ascii mode) (" + std::to_string(c.length) +
                  " bytes).",
              run("RETR", "data.bin"));
    Sent sent = drive();
    ASSERT_TRUE(sent.ended);
    std::vector<size_t> sizes;
    for (const std::string& batch : sent.batches) sizes.push_back(batch.size());
    EXPECT_EQ(c.chunks, sizes);
    EXPECT_EQ(content, joined(sent));
    EXPECT_EQ("226 Transfer complete(" + std::to_string(c.length) + " bytes).", sent.reply);
    // After the last batch the descriptor is back to -1 and the transfer kind is empty, so the
    // next case starts from no pending transfer.
    EXPECT_EQ(-1, FileIOPeer::FileNo(io()));
    EXPECT_EQ("", FileIOPeer::TransKind(io()));
  }
}

// One chunk per call: the reply stays as passed while data remains, and only the call that finds
// nothing left sets the 226 with the total and closes the file; 8193 bytes give 8192, then 1, then
// an empty chunk.
TEST_F(TransferTest, ReadChunkReadsOneChunkAtATime) {
  writeFile("data.bin", pattern(8193));
  ASSERT_EQ(0u, run("RETR", "data.bin").rfind("150 ", 0));
  std::string reply = "unchanged";
  EXPECT_EQ(8192u, FileIOPeer::ReadChunk(io(), reply).size());
  EXPECT_EQ(1u, FileIOPeer::ReadChunk(io(), reply).size());
  EXPECT_EQ("unchanged", reply);
  EXPECT_TRUE(FileIOPeer::ReadChunk(io(), reply).empty());
  EXPECT_EQ("226 Transfer complete(8193 bytes).", reply);
  EXPECT_EQ(-1, FileIOPeer::FileNo(io()));
}

// Both a bare LF and a CR LF come back byte for byte in either mode, so TYPE changes only the 150
// wording, never the data.
TEST_F(TransferTest, TypeOnlyChangesTheWording) {
  writeFile("text.txt", "a\nb\r\n");
  run("TYPE", "I");
  EXPECT_EQ("150 Opening data connection for text.txt (binary mode) (5 bytes).",
            run("RETR", "text.txt"));
  EXPECT_EQ("a\nb\r\n", joined(drive()));
  run("TYPE", "A");
  EXPECT_EQ("150 Opening data connection for text.txt (ascii mode) (5 bytes).",
            run("RETR", "text.txt"));
  EXPECT_EQ("a\nb\r\n", joined(drive()));
}

// Directories, dot files, FIFOs and paths through a missing directory all get the same "No such
// file." reply, while a wildcard that would match a.txt gets the different "No such file or
// directory" text.
TEST_F(TransferTest, RetrFindsOnlyOrdinaryFiles) {
  makeDir("pub");
  writeFile(".profile", "hidden");
  ASSERT_EQ(0, mkfifo(at("pipe").c_str(), 0666));
  writeFile("a.txt", "a");
  for (const char* name : {"missing.txt", "pub", ".profile", "pipe", "nodir/x"}) {
    EXPECT_EQ(std::string("550 ") + name + ":No such file.", run("RETR", name));
  }
  // A pattern finds a.txt, but only a name can be opened.
  EXPECT_EQ("550 *.txt:No such file or directory", run("RETR", "*.txt"));
  EXPECT_EQ(-1, FileIOPeer::FileNo(io()));
  EXPECT_EQ("", FileIOPeer::TransKind(io()));
}

// An absolute link to a file outside the home is refused as if absent; a relative link to a file
// inside it is followed and serves the target's 6 bytes.
TEST_F(TransferTest, RetrThroughLinks) {
  std::filesystem::create_directory(base() + "/outside");
  std::ofstream(base() + "/outside/secret.txt") << "secret";
  ASSERT_EQ(0, symlink((base() + "/outside/secret.txt").c_str(), at("leak.txt").c_str()));
  EXPECT_EQ("550 leak.txt:No such file.", run("RETR", "leak.txt"));

  writeFile("real.txt", "inside");
  ASSERT_EQ(0, symlink("real.txt", at("alias.txt").c_str()));
  EXPECT_EQ("150 Opening data connection for alias.txt (ascii mode) (6 bytes).",
            run("RETR", "alias.txt"));
  EXPECT_EQ("inside", joined(drive()));
}

// truncate makes a sparse file of 3 << 30 = 3221225472 bytes without writing data; that is above
// 2^31 - 1, so both the 150 reply and SIZE show the length would wrap if held in a 32-bit signed
// count.
TEST_F(TransferTest, HugeFileReportsItsExactLength) {
  writeFile("huge.bin", "");
  ASSERT_EQ(0, truncate(at("huge.bin").c_str(), off_t{3} << 30));
  EXPECT_EQ("150 Opening data connection for huge.bin (ascii mode) (3221225472 bytes).",
            run("RETR", "huge.bin"));
  EXPECT_EQ("213 3221225472", run("SIZE", "huge.bin"));
}

// Only the first 8192-byte chunk goes out before the transfer is ended with reason 1, yet the 226
// names all 20000 bytes of the file, not the amount sent.
TEST_F(TransferTest, ClientCloseMidDownloadNamesTheWholeLength) {
  writeFile("data.bin", pattern(20000));
  ASSERT_EQ(0u, run("RETR", "data.bin").rfind("150 ", 0));
  std::vector<uint8_t> data;
  int16_t closeFlag = brevand::kFalse;
  std::string reply = "226 Transfer complete.";
  io().TransStart(data, closeFlag, reply);
  ASSERT_EQ(8192u, data.size());
  EXPECT_EQ("226 Transfer complete(20000 bytes).", endTransfer(1));
  EXPECT_EQ(-1, FileIOPeer::FileNo(io()));
  EXPECT_EQ("", FileIOPeer::TransKind(io()));
}

// With reason 3 the reply handed to the end event comes back unchanged, and the file is closed all
// the same.
TEST_F(TransferTest, AborKeepsTheEngineReply) {
  writeFile("data.bin", pattern(100));
  ASSERT_EQ(0u, run("RETR", "data.bin").rfind("150 ", 0));
  EXPECT_EQ("426 Connection closed; transfer aborted.",
            endTransfer(3, "426 Connection closed; transfer aborted."));
  EXPECT_EQ(-1, FileIOPeer::FileNo(io()));
}

TEST_F(TransferTest, ReadFailureEndsTheDownload) {
  writeFile("data.bin", pattern(100));
  ASSERT_EQ(0u, run("RETR", "data.bin").rfind("150 ", 0));
  // Put a directory where the file was open: its reads fail.
  int& fileNo = FileIOPeer::FileNo(io());
  // The original descriptor is closed before being replaced, so the swap leaves no descriptor
  // behind.
  close(fileNo);
  fileNo = open(home().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fileNo, 0);
  Sent sent = drive();
  // The failing read sends no batch at all and turns straight into the 451 reply, with the
  // descriptor released.
  EXPECT_TRUE(sent.batches.empty());
  EXPECT_EQ("451 Requested action aborted: local error in processing.", sent.reply);
  EXPECT_EQ(-1, FileIOPeer::FileNo(io()));
}

// STOR truncates: 11 uploaded bytes over a 10000-byte file leave only "new content", and the
// upload alone does not end the transfer.
TEST_F(TransferTest, StorReplacesALongerFile) {
  writeFile("doc.txt", std::string(10000, 'o'));
  EXPECT_EQ("150 Opening data connection for doc.txt (ascii mode).", run("STOR", "doc.txt"));
  Received received = upload({"new ", "content"});
  EXPECT_FALSE(received.ended);
  endTransfer(1);
  EXPECT_EQ(-1, FileIOPeer::FileNo(io()));
  EXPECT_EQ("new content", readFile(at("doc.txt")));
}

// Bytes written before the abort stay on disk.
TEST_F(TransferTest, StorKeepsPartAfterEarlyClose) {
  EXPECT_EQ("150 Opening data connection for new.bin (ascii mode).", run("STOR", "new.bin"));
  upload({"partial"});
  EXPECT_EQ("426 Connection closed; transfer aborted.",
            endTransfer(3, "426 Connection closed; transfer aborted."));
  EXPECT_EQ("partial", readFile(at("new.bin")));
}

// The first APPE creates log.txt; the second, after TYPE I, adds to its end, and the mode only
// changes the 150 wording.
TEST_F(TransferTest, AppendCreatesThenExtends) {
  EXPECT_EQ("150 Opening data connection for log.txt (ascii mode).", run("APPE", "log.txt"));
  upload({"one", "two"});
  endTransfer(1);
  EXPECT_EQ("onetwo", readFile(at("log.txt")));
  EXPECT_EQ("150 Opening data connection for log.txt (binary mode).",
            (run("TYPE", "I"), run("APPE", "log.txt")));
  upload({"three", "four"});
  endTransfer(1);
  EXPECT_EQ("onetwothreefour", readFile(at("log.txt")));
}

// Every refusal is a 550 carrying the argument and a reason, holds no descriptor and no transfer
// kind, and the listing afterwards proves no file was created or changed.
TEST_F(TransferTest, RefusedUploadsCreateNothing) {
  writeFile("locked.txt", "keep");
  ASSERT_EQ(0, chmod(at("locked.txt").c_str(), 0444));
  makeDir("pub");
  ASSERT_EQ(0, mkfifo(at("pipe").c_str(), 0666));
  struct Case {
    std::string word;
    std::string arg;
    std::string reply;
  };
  // The nul-name argument is built with an explicit length of 8 so the embedded NUL survives into
  // the command; the 300-character name is longer than the 255-byte name limit of usual Linux file
  // systems.
  const Case cases[] = {
      {"STOR", "*.txt", "550 *.txt:Invalid file name"},
      {"APPE", "a?c", "550 a?c:Invalid file name"},
      {"STOR", std::string("nul\0name", 8),
       "550 " + std::string("nul\0name", 8) + ":Invalid file name"},
      {"STOR", "locked.txt", "550 locked.txt:Permission denied"},
      {"APPE", "locked.txt", "550 locked.txt:Permission denied"},
      {"STOR", "pub", "550 pub:Is a directory"},
      {"STOR", "nodir/x.txt", "550 nodir/x.txt:No such file or directory"},
      {"STOR", std::string(300, 'n'), "550 " + std::string(300, 'n') + ":File name too long"},
      {"STOR", "/", "550 /:Is a directory"},
      // Nobody reads the FIFO: the open must fail at once rather than wait.
      {"STOR", "pipe", "550 pipe:No such device or address"},
      {"APPE", "pipe", "550 pipe:No such device or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + " " + c.arg);
    EXPECT_EQ(c.reply, run(c.word, c.arg));
    EXPECT_EQ(-1, FileIOPeer::FileNo(io()));
    EXPECT_EQ("", FileIOPeer::TransKind(io()));
  }
  EXPECT_EQ("keep", readFile(at("locked.txt")));
  // Only the three entries the test made may remain in the home.
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(home())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"locked.txt", "pipe", "pub"}), names);
}

// A link to an existing outside file, a dangling link to an outside path and a link to an outside
// directory are all refused for both STOR and APPE, so no upload can create or change a file
// outside the home.
TEST_F(TransferTest, UploadsNeverWriteThroughLinksLeadingOut) {
  std::filesystem::create_directory(base() + "/outside");
  std::ofstream(base() + "/outside/target.txt") << "original";
  ASSERT_EQ(0, symlink((base() + "/outside/target.txt").c_str(), at("link.txt").c_str()));
  ASSERT_EQ(0, symlink((base() + "/outside/new.txt").c_str(), at("dangling.txt").c_str()));
  ASSERT_EQ(0, symlink((base() + "/outside").c_str(), at("outdir").c_str()));
  for (const char* word : {"STOR", "APPE"}) {
    EXPECT_EQ(std::string("550 link.txt:Permission denied"), run(word, "link.txt"));
    EXPECT_EQ(std::string("550 dangling.txt:Permission denied"), run(word, "dangling.txt"));
    EXPECT_EQ(std::string("550 outdir/x.txt:No such file or directory"), run(word, "outdir/x.txt"));
  }
  EXPECT_EQ("original", readFile(base() + "/outside/target.txt"));
  EXPECT_FALSE(exists(base() + "/outside/new.txt"));
  EXPECT_FALSE(exists(base() + "/outside/x.txt"));
}

// APPE through a link inside the home writes into real.txt.
TEST_F(TransferTest, UploadsThroughLinksInsideTheHome) {
  writeFile("real.txt", "base");
  ASSERT_EQ(0, symlink("real.txt", at("alias.txt").c_str()));
  ASSERT_EQ(0u, run("APPE", "alias.txt").rfind("150 ", 0));
  upload({"+more"});
  endTransfer(1);
  EXPECT_EQ("base+more", readFile(at("real.txt")));
  // STOR replaces the link itself with the uploaded file.
  ASSERT_EQ(0u, run("STOR", "alias.txt").rfind("150 ", 0));
  upload({"fresh"});
  endTransfer(1);
  // alias.txt is now a plain file holding "fresh", while real.txt keeps what APPE left.
  EXPECT_EQ("fresh", readFile(at("alias.txt")));
  EXPECT_EQ("base+more", readFile(at("real.txt")));
}

// With RLIMIT_FSIZE at 4096 the first 4000 bytes fit, the next write stops at 4096 - 4000 = 96
// bytes, and the write after that fails with EFBIG; SIGXFSZ is ignored because its default action
// would kill the test process.
TEST_F(TransferTest, WriteFailureGives452AndKeepsWhatWasWritten) {
  ASSERT_EQ(0u, run("STOR", "capped.bin").rfind("150 ", 0));
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit capped = saved;
  capped.rlim_cur = 4096;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &capped));
  Received received = upload({std::string(4000, 'a'), std::string(4000, 'b'), "never"});
  // The limit and signal action are restored right after the upload, before any expectation runs.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_TRUE(received.ended);
  EXPECT_EQ("452 Requested action aborted:local error in processing.File too large",
            received.reply);
  EXPECT_EQ(-1, FileIOPeer::FileNo(io()));
  EXPECT_EQ("", FileIOPeer::TransKind(io()));
  EXPECT_EQ(std::string(4000, 'a') + std::string(96, 'b'), readFile(at("capped.bin")));
}

// Each new transfer command closes the file of the pending one before opening its own, so the
// descriptor count stays at one above the start and drops back once the download is drained.
TEST_F(TransferTest, NewTransferCommandClosesThePendingOne) {
  writeFile("a.txt", "aaa");
  writeFile("b.txt", "bbbb");
  int before = openDescriptors();
  ASSERT_EQ(0u, run("RETR", "a.txt").rfind("150 ", 0));
  EXPECT_EQ(before + 1, openDescriptors());
  ASSERT_EQ(0u, run("STOR", "c.txt").rfind("150 ", 0));
  EXPECT_EQ(before + 1, openDescriptors());
  ASSERT_EQ(0u, run("RETR", "b.txt").rfind("150 ", 0));
  EXPECT_EQ(before + 1, openDescriptors());
  EXPECT_EQ("bbbb", joined(drive()));
  EXPECT_EQ(before, openDescriptors());

  // A pending listing's enumeration goes too; more than one batch keeps it open.
  for (int i = 0; i < 25; ++i) writeFile("f" + std::to_string(i), "");
  // With 25 files the listing needs more than one batch, so the enumeration is still open after
  // the first TransStart; even a RETR that fails with 550 closes it.
  run("LIST");
  std::vector<uint8_t> data;
  int16_t closeFlag = brevand::kFalse;
  std::string reply;
  io().TransStart(data, closeFlag, reply);
  ASSERT_TRUE(FileIOPeer::EnumerationOpen(io()));
  EXPECT_EQ("550 missing:No such file.", run("RETR", "missing"));
  EXPECT_FALSE(FileIOPeer::EnumerationOpen(io()));
  EXPECT_EQ(before, openDescriptors());
}

TEST_F(TransferTest, DestructionClosesTheOpenFile) {
  writeFile("a.txt", "aaa");
  int before = openDescriptors();
  ASSERT_EQ(0u, run("RETR", "a.txt").rfind("150 ", 0));
  EXPECT_EQ(before + 1, openDescriptors());
  // Destroying the object closes the file a pending RETR left open.
  io_.reset();
  EXPECT_EQ(before, openDescriptors());
}

// With no transfer pending the three data events change neither the data, the close flag nor the
// reply, and ending returns the reply passed in.
TEST_F(TransferTest, EventsWithoutATransferDoNothing) {
  std::vector<uint8_t> data;
  int16_t closeFlag = brevand::kFalse;
  std::string reply = "226 Transfer complete.";
  io().TransStart(data, closeFlag, reply);
  io().TransSent(data, closeFlag, reply);
  std::vector<uint8_t> incoming{'x'};
  io().TransRecv(incoming, closeFlag, reply);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(brevand::kFalse, closeFlag);
  EXPECT_EQ("226 Transfer complete.", reply);
  EXPECT_EQ("226 Transfer complete.", endTransfer(1));
}

}  // namespace
