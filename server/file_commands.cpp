// The commands answered without a data connection: TYPE, HELP, DELE, SIZE, MKD, RMD, RNFR, RNTO.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_errors.h"
#include "file_io.h"

namespace brevan {

namespace {

// A name that may be created: no wildcard in it and no NUL anywhere in the path.
bool isCreatableName(const std::string& path) {
  return path.find('\0') == std::string::npos && !hasWildcard(path);
}

std::string failure(const std::string& arg, int error) {
  return "550 " + arg + ":" + errorText(error);
}

// Renames without ever replacing an existing target, as the rename of the file services does.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace flag: check, then rename.
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string FileIO::FileType(std::string& Arg) {
  char kind = Arg.empty() ? '\0' : Arg.front();
  if (kind == 'a' || kind == 'A') {
    TransType = "ascii";
  } else if (kind == 'i' || kind == 'I') {
    TransType = "binary";
  } else {
    return "500 'TYPE " + Arg + "': command not understood.";
  }
  return "200 Type set to " + Arg + ".";
}

std::string FileIO::HelpMsg(std::string& /*Arg*/) {
  return "214-The following commands are recognized (* =>'s unimplemented).\r\n"
         "   USER    PORT    RETR    MSND*   ALLO*   DELE    SITE*   XMKD*   CDUP\r\n"
         "   PASS    PASV    STOR    MSOM*   REST*   CWD     STAT*   RMD     XCUP*\r\n"
         "   ACCT*   TYPE    APPE*   MSAM*   RNFR    XCWD*   HELP    XRMD*   STOU*\r\n"
         "   REIN*   STRU*   MLFL*   MRSQ*   RNTO    LIST    NOOP    PWD     SYST\r\n"
         "   QUIT    MODE    MAIL*   MRCP*   ABOR    NLST    MKD     XPWD*   SMNT*\r\n"
         "214 Direct comments to " +
         contact_ + ".";
}

std::string FileIO::Dele(std::string& Arg) {
  std::string path = LocalPath(Arg);
  int error = 0;
  std::unique_ptr<DirEnumeration> found = DirEnumeration::open(path, resolvedHome(), error);
  if (!found) return failure(Arg, error);
  std::string dir = path.substr(0, path.rfind('/') + 1);
  bool wildcard = hasWildcard(path);
  bool matched = false;
  int firstError = 0;
  do {
    const DirEntry& entry = found->entry();
    if (!entry.isRegular) {
      if (!wildcard) firstError = entry.isDirectory ? EISDIR : EACCES;
      continue;
    }
    // A pattern passes over hidden files, as the pattern delete of the file services does.
    if (wildcard && entry.name.front() == '.') continue;
    matched = true;
    // The owner write bit is the read-only mark; it must hold even for a privileged process.
    int result = entry.readOnly ? EACCES : (unlink((dir + entry.name).c_str()) == 0 ? 0 : errno);
    if (result != 0 && firstError == 0) firstError = result;
  } while (found->next());
  if (firstError != 0) return failure(Arg, firstError);
  if (!matched) return failure(Arg, ENOENT);
  return "226 DELE command successful.";
}

std::string FileIO::Size(std::string& Arg) {
  std::string path = LocalPath(Arg);
  if (int error = confineExisting(path); error != 0) return failure(Arg, error);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return failure(Arg, errno);
  if (S_ISDIR(st.st_mode)) return failure(Arg, EISDIR);
  if (!S_ISREG(st.st_mode)) return failure(Arg, ENOENT);
  return "213 " + std::to_string(static_cast<int64_t>(st.st_size));
}

std::string FileIO::Mkd(std::string& Arg) {
  std::string path = LocalPath(Arg);
  if (!isCreatableName(path)) return "550 " + Arg + ":" + kInvalidNameText;
  if (int error = confineParent(path); error != 0) return failure(Arg, error);
  if (mkdir(path.c_str(), 0777) != 0) return failure(Arg, errno);
  return "226 MKD command successful.";
}

std::string FileIO::Rmd(std::string& Arg) {
  std::string path = LocalPath(Arg);
  if (int error = confineExisting(path); error != 0) return failure(Arg, error);
  if (rmdir(path.c_str()) != 0) return failure(Arg, errno);
  return "226 RMD command successful.";
}

std::string FileIO::Rnfr(std::string& Arg) {
  std::string path = LocalPath(Arg);
  std::string name;
  if (int error = findOrdinaryFile(path, resolvedHome(), name); error != 0) {
    return failure(Arg, error);
  }
  if (name.empty()) return "550 " + Arg + ":No such file.";
  RnfrPath = path;
  return "350 File exists, ready for destination name";
}

std::string FileIO::Rnto(std::string& Arg) {
  if (PrevRnfrPath.empty()) return "503 Bad sequence of commands.";
  std::string path = LocalPath(Arg);
  if (!isCreatableName(path)) return "550 " + Arg + ":" + kInvalidNameText;
  if (int error = confineParent(path); error != 0) return failure(Arg, error);
  if (int error = confineParent(PrevRnfrPath); error != 0) return failure(Arg, error);
  if (int error = renameNoReplace(PrevRnfrPath, path); error != 0) return failure(Arg, error);
  return "250 RNTO command successful.";
}

}  // namespace brevan
