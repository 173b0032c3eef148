// The virtual tree of a session: FTP paths mapped below the home directory, PWD and CWD.
#include <climits>
#include <cstdlib>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dir_enumeration.h"
#include "file_io.h"

namespace brevan {

namespace {

// Empty for a path holding a NUL, which realpath would cut short, and for any path realpath cannot
// resolve; otherwise the absolute form with symlinks followed.
std::string canonical(const std::string& path) {
  if (path.find('\0') != std::string::npos) return {};
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

}  // namespace

// A Count of zero or less allows up to Text.size() replacements, and an empty Find returns Text
// unchanged. Each search resumes past the inserted Repl, so a Repl containing Find is never
// replaced again.
std::string FileIO::ReplaceText(const std::string& Text, const std::string& Find,
                                const std::string& Repl, int Count) {
  if (Find.empty()) return Text;
  size_t limit = Count > 0 ? static_cast<size_t>(Count) : Text.size();
  std::string result = Text;
  size_t from = 0;
  for (size_t done = 0; done < limit; ++done) {
    size_t at = result.find(Find, from);
    if (at == std::string::npos) break;
    result.replace(at, Find.size(), Repl);
    from = at + Repl.size();
  }
  return result;
}

// Text only, nothing on disk is read: backslashes become slashes, the argument is joined to
// CurPath and dot parts are folded. With CurPath "/pub", "../../etc" folds to "/etc" and yields
// HomeDir + "/etc".
std::string FileIO::LocalPath(const std::string& Arg) const {
  std::string s = ReplaceText(Arg, "\\", "/", 0);
  std::string joined;
  if (s.empty()) {
    joined = CurPath;
  } else if (s.front() == '/') {
    joined = s;
  } else {
    joined = CurPath;
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += s;
  }

  // The text rule: ".." never climbs above the virtual root.
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    start = end + 1;
  }
  std::string confined;
  for (const std::string& part : kept) confined += "/" + part;
  if (confined.empty()) confined = "/";
  return HomeDir + confined;
}

std::string FileIO::FtpPath(const std::string& Rel) const {
  if (Rel.empty()) return CurPath;
  if (Rel.front() == '/') return Rel;
  return CurPath + (CurPath.back() == '/' ? "" : "/") + Rel;
}

// An empty HomeDir stands for the root "/".
std::string FileIO::resolvedHome() const {
  return canonical(HomeDir.empty() ? "/" : HomeDir);
}

int FileIO::confineExisting(const std::string& path) const {
  std::string resolved = canonical(path);
  // canonical returns early on a NUL without calling realpath, so errno would not describe that
  // case; a path outside the home is reported as ENOENT, the same as a missing one.
  if (resolved.empty()) return path.find('\0') != std::string::npos ? ENOENT : errno;
  return isInsideRoot(resolved, resolvedHome()) ? 0 : ENOENT;
}

int FileIO::confineParent(const std::string& path) const {
  // Checks the directory that would hold path: "/a/new.txt" checks "/a", "/x" checks "/", and a
  // path with no slash fails.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ENOENT;
  return confineExisting(slash == 0 ? "/" : path.substr(0, slash));
}

std::string FileIO::ResolveDir(const std::string& Arg) const {
  // Symlinks are resolved before the home check, so a link pointing out of the home is refused.
  std::string resolved = canonical(LocalPath(Arg));
  if (resolved.empty()) return {};
  struct stat st;
  if (stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (access(resolved.c_str(), X_OK) != 0) return {};
  if (!isInsideRoot(resolved, resolvedHome())) return {};
  return resolved;
}

std::string FileIO::VirtualDir(const std::string& Arg) const {
  std::string target = ResolveDir(Arg);
  std::string root = ResolveDir("/");
  if (target.empty() || root.empty()) return {};
  // With the root "/srv/ftp", "/srv/ftp/pub" leaves "/pub" and the root itself leaves "", which
  // becomes "/"; when the root is "/" its slash is cut off with it, hence the added one.
  std::string rest = target.substr(root.size());
  if (rest.empty() || rest.front() != '/') rest = "/" + rest;
  return FtpPath(rest);
}

std::string FileIO::Pwd(std::string& /*Arg*/) {
  std::string dir = VirtualDir("");
  if (dir.empty()) return "550 PWD command failed.";
  return "257 \"" + dir + "\" is current directory.";
}

std::string FileIO::Cwd(std::string& Arg) {
  std::string dir = VirtualDir(Arg);
  if (dir.empty()) return "550 " + Arg + " No such directory.";
  // CurPath changes only when the target resolved.
  CurPath = dir;
  return "250 CWD command successful.";
}

}  // namespace brevan
