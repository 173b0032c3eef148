// FileIO: one FTP session's view of the file system. The host creates one per session when the
// engine reports it connected and destroys it on disconnect; every command and every stage of a
// data transfer of that session comes here, always on the loop's thread.
//
// The client sees a virtual tree whose root "/" is the user's home directory. Every argument is
// mapped below the home directory, and anything whose resolved location (symbolic links followed)
// lies outside it is treated as not existing. The process's current directory is never changed.
//
// Ownership: the object owns at most one open transfer file (FileNo) and one directory
// enumeration (FindHandle) at a time and closes both when it is destroyed. The code page is
// borrowed and must outlive the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "code_page.h"
#include "dir_enumeration.h"

namespace brevan {

struct FileIOPeer;

class FileIO {
 public:
  // `contact` is the address named in the last line of the HELP reply.
  FileIO(const brevand::CodePage& codePage, std::string contact);
  ~FileIO();
  FileIO(const FileIO&) = delete;
  FileIO& operator=(const FileIO&) = delete;

  void Login(std::string& User, std::string& Passwd, std::string& Home);
  // Called before every dispatched command: a path recorded by RNFR lives for one more command.
  void Command(std::string& FtpCommand);
  std::string FileType(std::string& Arg);
  std::string HelpMsg(std::string& Arg);
  std::string Pwd(std::string& Arg);
  std::string Cwd(std::string& Arg);
  std::string List(std::string& Arg);
  std::string Nlst(std::string& Arg);
  std::string Retr(std::string& Arg);
  std::string Append(std::string& Arg);
  std::string Stor(std::string& Arg);
  std::string Dele(std::string& Arg);
  std::string Size(std::string& Arg);
  std::string Mkd(std::string& Arg);
  std::string Rmd(std::string& Arg);
  std::string Rnfr(std::string& Arg);
  std::string Rnto(std::string& Arg);
  std::string LsFirst();
  std::string LsNext();
  void LsClose();
  void TransStart(std::vector<uint8_t>& DataToSend, int16_t& CloseFlag, std::string& ReplyMsg);
  void TransSent(std::vector<uint8_t>& DataToSend, int16_t& CloseFlag, std::string& ReplyMsg);
  void TransRecv(std::vector<uint8_t>& Data, int16_t& CloseFlag, std::string& ReplyMsg);
  void TransEnd(int16_t& Reason, std::string& ReplyMsg);

 private:
  friend struct FileIOPeer;  // tests reach the path model and the listing helpers

  // Path model.
  std::string LocalPath(const std::string& Arg) const;
  std::string ResolveDir(const std::string& Arg) const;
  std::string VirtualDir(const std::string& Arg) const;
  std::string FtpPath(const std::string& Rel) const;
  static std::string ReplaceText(const std::string& Text, const std::string& Find,
                                 const std::string& Repl, int Count);
  // Canonical home directory; empty when it cannot be resolved (then nothing exists).
  std::string resolvedHome() const;
  // 0 when the existing `path` resolves inside the home, else an errno value (ENOENT outside).
  int confineExisting(const std::string& path) const;
  // The same for the directory that would hold a new entry at `path`.
  int confineParent(const std::string& path) const;

  // Listing.
  std::string FirstEntry(std::string& Arg);
  std::string NextEntry();
  std::string ListBatch(std::string& Name);
  std::string ListLine(const DirEntry& Entry) const;
  static std::string RightAlign(const std::string& Text, int Width);
  static std::string ZeroPad(const std::string& Text, int Width);
  static std::string MonthAbbrev(int Month);
  std::vector<uint8_t> toWireBytes(const std::string& text) const;

  // Transfers.
  void CloseTransFile();
  // Fills Chunk with the next chunk of the download; false (Chunk empty) at its end or on error,
  // with the final reply in ReplyMsg.
  bool ReadChunk(std::string& ReplyMsg, std::vector<uint8_t>& Chunk);
  // Ends a transfer still pending before a new transfer command takes its place.
  void dropPendingTransfer();
  std::string openForWriting(std::string& Arg, const std::string& kind, bool keepContents);

  int FileNo = -1;                             // open transfer file descriptor, -1 when none
  std::unique_ptr<DirEnumeration> FindHandle;  // open enumeration, null when none
  std::string TransType = "ascii";
  std::string CurPath = "/";
  std::string RnfrPath;
  std::string PrevRnfrPath;
  std::string HomeDir;  // local, no trailing "/"; the root "/" is held as ""
  std::string TransKind;
  std::string TransArg;
  int32_t ChunkSize = 8192;
  int64_t AppendPos = 0;  // 1-based position of the first APPE write, 0 when none

  const brevand::CodePage& codePage_;
  std::string contact_;
  int64_t readPos_ = 0;      // bytes of the download read so far
  int64_t knownLength_ = 0;  // the file's length when last asked
  int64_t writePos_ = 0;     // where the next upload write goes
};

}  // namespace brevan
