// RETR, STOR and APPE, and the transfer events that stream a file or a listing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "file_errors.h"
#include "file_io.h"
#include "ftpd_events.h"

namespace brevan {

namespace {

constexpr const char* kReadFailedReply = "451 Requested action aborted: local error in processing.";
constexpr const char* kWriteFailedReply = "452 Requested action aborted:local error in processing.";

bool isListing(const std::string& kind) {
  return kind == "LIST" || kind == "NLST";
}
bool isUpload(const std::string& kind) {
  return kind == "STOR" || kind == "APPE";
}

// Turns a descriptor opened with O_NONBLOCK back into a blocking one: the flag only served to
// keep the open itself from waiting on a FIFO.
void clearNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Opens a regular file below `home` for reading; -1 with `error` set otherwise. Links inside the
// home are followed, so the opened file is checked against its resolved location afterwards.
int openForReading(const std::string& path, const std::string& home, int& error) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat opened;
  struct stat named;
  char resolved[PATH_MAX];
  bool sound = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
               realpath(path.c_str(), resolved) != nullptr && isInsideRoot(resolved, home) &&
               stat(resolved, &named) == 0 && named.st_dev == opened.st_dev &&
               named.st_ino == opened.st_ino;
  if (!sound) {
    close(fd);
    error = ENOENT;
    return -1;
  }
  clearNonBlocking(fd);
  return fd;
}

}  // namespace

std::string FileIO::Retr(std::string& Arg) {
  dropPendingTransfer();
  std::string path = LocalPath(Arg);
  std::string home = resolvedHome();
  std::string name;
  int error = findOrdinaryFile(path, home, name);
  if (error != 0) return "550 " + Arg + ":" + errorText(error);
  if (name.empty()) return "550 " + Arg + ":No such file.";
  int fd = openForReading(path, home, error);
  if (fd < 0) return "550 " + Arg + ":" + errorText(error);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error = errno;
    close(fd);
    return "550 " + Arg + ":" + errorText(error);
  }
  FileNo = fd;
  TransKind = "RETR";
  TransArg = Arg;
  readPos_ = 0;
  knownLength_ = static_cast<int64_t>(st.st_size);
  return "150 Opening data connection for " + Arg + " (" + TransType + " mode) (" +
         std::to_string(static_cast<int64_t>(st.st_size)) + " bytes).";
}

std::string FileIO::Stor(std::string& Arg) {
  return openForWriting(Arg, "STOR", false);
}

std::string FileIO::Append(std::string& Arg) {
  return openForWriting(Arg, "APPE", true);
}

std::string FileIO::openForWriting(std::string& Arg, const std::string& kind, bool keepContents) {
  dropPendingTransfer();
  AppendPos = 0;
  std::string path = LocalPath(Arg);
  if (path.find('\0') != std::string::npos || hasWildcard(path)) {
    return "550 " + Arg + ":" + kInvalidNameText;
  }
  if (int error = confineParent(path); error != 0) return "550 " + Arg + ":" + errorText(error);

  // A read-only file refuses to be overwritten or extended, whoever the process runs as.
  struct stat existing;
  bool exists = lstat(path.c_str(), &existing) == 0;
  if (exists && S_ISREG(existing.st_mode) && (existing.st_mode & S_IWUSR) == 0) {
    return "550 " + Arg + ":" + errorText(EACCES);
  }
  std::string home = resolvedHome();
  if (exists && S_ISLNK(existing.st_mode)) {
    std::string name;
    findOrdinaryFile(path, home, name);
    if (name.empty()) return "550 " + Arg + ":" + errorText(EACCES);
    if (keepContents) {
      // Appending goes through a link to the file it leads to inside the home.
      char resolved[PATH_MAX];
      if (realpath(path.c_str(), resolved) == nullptr) return "550 " + Arg + ":" + errorText(errno);
      path = resolved;
    }
  }
  if (!keepContents) {
    std::string name;
    findOrdinaryFile(path, home, name);
    if (!name.empty()) unlink(path.c_str());
  }

  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!keepContents) flags |= O_TRUNC;
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) {
    int error = errno == ELOOP ? EACCES : errno;
    return "550 " + Arg + ":" + errorText(error);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return "550 " + Arg + ":" + errorText(EACCES);
  }
  clearNonBlocking(fd);
  FileNo = fd;
  TransKind = kind;
  TransArg = Arg;
  writePos_ = 0;
  if (keepContents) AppendPos = static_cast<int64_t>(st.st_size) + 1;
  return "150 Opening data connection for " + Arg + " (" + TransType + " mode).";
}

void FileIO::CloseTransFile() {
  if (FileNo != -1) close(FileNo);
  FileNo = -1;
  TransKind.clear();
  TransArg.clear();
}

void FileIO::dropPendingTransfer() {
  CloseTransFile();
  FindHandle.reset();
}

bool FileIO::ReadChunk(std::string& ReplyMsg, std::vector<uint8_t>& Chunk) {
  Chunk.clear();
  if (FileNo == -1) return false;
  // The length is asked again only where the last known one ends, so a file that grows while it
  // is sent is still sent whole, without a stat call for every chunk.
  if (readPos_ >= knownLength_) {
    struct stat st;
    if (fstat(FileNo, &st) != 0) {
      CloseTransFile();
      ReplyMsg = kReadFailedReply;
      return false;
    }
    knownLength_ = static_cast<int64_t>(st.st_size);
    if (readPos_ >= knownLength_) {
      CloseTransFile();
      ReplyMsg = "226 Transfer complete(" + std::to_string(knownLength_) + " bytes).";
      return false;
    }
  }
  int64_t wanted = std::min<int64_t>(ChunkSize, knownLength_ - readPos_);
  Chunk.resize(static_cast<size_t>(wanted));
  ssize_t got;
  do {
    got = pread(FileNo, Chunk.data(), Chunk.size(), static_cast<off_t>(readPos_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    Chunk.clear();
    CloseTransFile();
    ReplyMsg = kReadFailedReply;
    return false;
  }
  if (got == 0) {
    // The file was cut short while it was being sent: what went out is all there is.
    Chunk.clear();
    CloseTransFile();
    ReplyMsg = "226 Transfer complete(" + std::to_string(readPos_) + " bytes).";
    return false;
  }
  Chunk.resize(static_cast<size_t>(got));
  readPos_ += got;
  return true;
}

void FileIO::TransStart(std::vector<uint8_t>& DataToSend, int16_t& CloseFlag,
                        std::string& ReplyMsg) {
  if (isListing(TransKind)) {
    std::string text = LsFirst();
    if (text.empty()) {
      LsClose();
      CloseFlag = brevand::kTrue;
    }
    DataToSend = toWireBytes(text);
  } else if (TransKind == "RETR") {
    // The chunk is read straight into the engine's buffer, which keeps its capacity.
    if (!ReadChunk(ReplyMsg, DataToSend)) {
      CloseFlag = brevand::kTrue;
      CloseTransFile();
    }
  }
}

void FileIO::TransSent(std::vector<uint8_t>& DataToSend, int16_t& CloseFlag,
                       std::string& ReplyMsg) {
  if (isListing(TransKind)) {
    std::string text = LsNext();
    if (text.empty()) {
      CloseFlag = brevand::kTrue;
      LsClose();
    }
    DataToSend = toWireBytes(text);
  } else if (TransKind == "RETR") {
    // The chunk is read straight into the engine's buffer, which keeps its capacity.
    if (!ReadChunk(ReplyMsg, DataToSend)) {
      CloseFlag = brevand::kTrue;
      CloseTransFile();
    }
  }
}

void FileIO::TransRecv(std::vector<uint8_t>& Data, int16_t& CloseFlag, std::string& ReplyMsg) {
  if (FileNo == -1 || !isUpload(TransKind)) return;
  if (AppendPos != 0) {
    writePos_ = AppendPos - 1;
    AppendPos = 0;
  }
  size_t done = 0;
  while (done < Data.size()) {
    ssize_t wrote =
        pwrite(FileNo, Data.data() + done, Data.size() - done, static_cast<off_t>(writePos_));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      int error = wrote < 0 ? errno : ENOSPC;
      ReplyMsg = std::string(kWriteFailedReply) + errorText(error);
      CloseFlag = brevand::kTrue;
      CloseTransFile();
      return;
    }
    done += static_cast<size_t>(wrote);
    writePos_ += wrote;
  }
}

void FileIO::TransEnd(int16_t& Reason, std::string& ReplyMsg) {
  if (isListing(TransKind)) {
    LsClose();
  } else if (TransKind == "RETR") {
    int64_t length = 0;
    if (FileNo != -1) {
      struct stat st;
      if (fstat(FileNo, &st) == 0) length = static_cast<int64_t>(st.st_size);
      CloseTransFile();
    }
    if (Reason == 1) ReplyMsg = "226 Transfer complete(" + std::to_string(length) + " bytes).";
  } else if (isUpload(TransKind)) {
    CloseTransFile();
  }
  dropPendingTransfer();
}

}  // namespace brevan
