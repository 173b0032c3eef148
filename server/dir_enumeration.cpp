/*
 * Matches names against "*" and "?" patterns, tests confinement by whole path components, and
 * walks the entries of a directory that match a pattern. open splits the pattern into a directory
 * and a last component: without wildcards it stats that one path, and otherwise it resolves and
 * checks the directory, opens a stream and calls next to land on the first match. next reads
 * entries through matchesPattern and load, which stats each one relative to the stream and follows
 * a link only while its target resolves inside the root. findOrdinaryFile drives open and next
 * until it meets a regular name not starting with a dot.
 */
#include "dir_enumeration.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace brevan {

namespace {

// Index just past the UTF-8 character at `i`, so that "?" stands for one character of a name.
size_t nextChar(std::string_view s, size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // Avoids a doubled slash: "/" and "a" join to "/a".
  return dir.empty() || dir.back() != '/' ? dir + "/" + name : dir + name;
}

// Canonical form of an existing path; empty when it cannot be resolved.
std::string resolvePath(const std::string& path) {
  char buffer[PATH_MAX];
  // realpath fails on a missing or dangling target, and the resulting empty string is never inside
  // any root.
  if (realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

void fillEntry(DirEntry& entry, const struct stat& st) {
  entry.isDirectory = S_ISDIR(st.st_mode);
  entry.isRegular = S_ISREG(st.st_mode);
  entry.readOnly = (st.st_mode & S_IWUSR) == 0;
  entry.size = entry.isDirectory ? 0 : static_cast<int64_t>(st.st_size);
  entry.lastWrite = st.st_mtim;
}

}  // namespace

bool matchesPattern(std::string_view pattern, std::string_view name) {
  // This shortcut also matches names that hold no dot.
  if (pattern == "*.*") return true;
  size_t p = 0;
  size_t n = 0;
  size_t starP = std::string_view::npos;
  size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the latest star and the name position it started at, so a later mismatch can
      // backtrack.
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n = nextChar(name, n);
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      // On a mismatch, the star absorbs one more character and matching restarts just after it:
      // "*.txt" against "a.b.txt" first fails at "b", then retries from later positions until
      // ".txt" lines up.
      p = starP + 1;
      starN = nextChar(name, starN);
      n = starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool hasWildcard(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find_first_of("*?") != std::string_view::npos;
}

bool isInsideRoot(std::string_view resolved, std::string_view root) {
  if (root.empty()) return false;
  // With root "/", every absolute path counts as inside.
  if (root == "/") return !resolved.empty() && resolved.front() == '/';
  // Compares whole components, so "/home/user" does not contain "/home/user2".
  return resolved == root ||
         (resolved.size() > root.size() && resolved.substr(0, root.size()) == root &&
          resolved[root.size()] == '/');
}

std::unique_ptr<DirEnumeration> DirEnumeration::open(const std::string& pattern,
                                                     const std::string& root, int& error) {
  // Defaults to ENOENT, so each early null return without an errno value, including one for a root
  // escape, reads as no match.
  error = ENOENT;
  if (pattern.find('\0') != std::string::npos) return nullptr;
  size_t slash = pattern.rfind('/');
  // "a" gives the directory ".", "/a" gives "/", and "/x/y" gives "/x".
  std::string dirPath = slash == std::string::npos ? std::string(".")
                        : slash == 0               ? std::string("/")
                                                   : pattern.substr(0, slash);
  std::string last = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  // A trailing slash leaves no last component to match.
  if (last.empty()) return nullptr;

  std::unique_ptr<DirEnumeration> found(new DirEnumeration);
  found->dirPath_ = dirPath;
  found->pattern_ = last;
  found->root_ = root;

  if (!hasWildcard(last)) {
    struct stat st;
    if (stat(pattern.c_str(), &st) != 0) {
      error = errno;
      return nullptr;
    }
    // A target outside the root is reported as ENOENT, the same as a missing name.
    if (!isInsideRoot(resolvePath(pattern), root)) return nullptr;
    found->entry_.name = last;
    fillEntry(found->entry_, st);
    error = 0;
    return found;
  }

  std::string resolvedDir = resolvePath(dirPath);
  if (resolvedDir.empty()) {
    error = errno;
    return nullptr;
  }
  if (!isInsideRoot(resolvedDir, root)) return nullptr;
  found->dir_ = opendir(dirPath.c_str());
  if (found->dir_ == nullptr) {
    error = errno;
    return nullptr;
  }
  // A directory with no matching entry still returns null with the preset ENOENT.
  if (!found->next()) return nullptr;
  error = 0;
  return found;
}

DirEnumeration::~DirEnumeration() {
  if (dir_ != nullptr) closedir(dir_);
}

bool DirEnumeration::next() {
  if (dir_ == nullptr) return false;
  while (struct dirent* item = readdir(dir_)) {
    std::string name = item->d_name;
    if (matchesPattern(pattern_, name) && load(name)) return true;
  }
  // The stream is closed once it is spent, so the destructor skips it and later next calls return
  // false.
  closedir(dir_);
  dir_ = nullptr;
  return false;
}

bool DirEnumeration::load(const std::string& name) {
  struct stat st;
  // Looks at the entry itself first, without following a link.
  if (fstatat(dirfd(dir_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    // A link counts for what it leads to, and only while that lies inside the root.
    std::string path = joinPath(dirPath_, name);
    if (!isInsideRoot(resolvePath(path), root_)) return false;
    // Only now follows the link, so the entry carries the target's type and size.
    if (fstatat(dirfd(dir_), name.c_str(), &st, 0) != 0) return false;
  }
  // Resets the entry so no field carries over from the previous match.
  entry_ = DirEntry{};
  entry_.name = name;
  fillEntry(entry_, st);
  return true;
}

int findOrdinaryFile(const std::string& pattern, const std::string& root, std::string& name) {
  name.clear();
  int error = 0;
  std::unique_ptr<DirEnumeration> found = DirEnumeration::open(pattern, root, error);
  // A missing name, or a path through something that is not a directory, counts as no match: 0
  // with an empty name.
  if (!found) return error == ENOENT || error == ENOTDIR ? 0 : error;
  do {
    const DirEntry& entry = found->entry();
    // The first qualifying entry in readdir order wins; directories, links to non-regular targets
    // and dot names are skipped.
    if (entry.isRegular && !entry.name.empty() && entry.name.front() != '.') {
      name = entry.name;
      return 0;
    }
  } while (found->next());
  return 0;
}

}  // namespace brevan
