// The find-first/find-next service that listings, the file match and DELE walk: the entries that
// match a path whose last component may hold the wildcards "*" and "?". A path without wildcards
// names that one entry itself. Entries whose resolved location lies outside the confinement root
// (a symbolic link leading out, or a dangling one) are passed over as if they did not exist.
#pragma once

#include <dirent.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brevan {

struct DirEntry {
  std::string name;
  bool isDirectory = false;
  bool isRegular = false;
  bool readOnly = false;  // owner write bit clear
  int64_t size = 0;       // 0 for a directory
  struct timespec lastWrite {};
};

// True when `name` matches `pattern`: "*" any run, "?" one character, "*.*" every name.
// Case-sensitive, as the file system is.
bool matchesPattern(std::string_view pattern, std::string_view name);

// True when the last component of `path` holds "*" or "?".
bool hasWildcard(std::string_view path);

// True when `resolved` is `root` or lies below it, compared by whole components.
bool isInsideRoot(std::string_view resolved, std::string_view root);

// One open enumeration; owns its directory stream and closes it on destruction.
class DirEnumeration {
 public:
  // Starts on `pattern` (an absolute local path) confined to `root` (a canonical directory).
  // Returns the enumeration positioned on its first entry, or null with `error` set to an errno
  // value: ENOENT when nothing matches.
  static std::unique_ptr<DirEnumeration> open(const std::string& pattern, const std::string& root,
                                              int& error);
  ~DirEnumeration();
  DirEnumeration(const DirEnumeration&) = delete;
  DirEnumeration& operator=(const DirEnumeration&) = delete;

  const DirEntry& entry() const { return entry_; }
  // Moves to the next matching entry; false when there is none (the stream is spent then).
  bool next();

 private:
  DirEnumeration() = default;
  bool load(const std::string& name);

  DIR* dir_ = nullptr;  // null for a single named entry
  std::string dirPath_;
  std::string pattern_;
  std::string root_;
  DirEntry entry_;
};

// The file match: the name of the first entry matching `pattern` that is a regular, non-hidden
// file. Returns 0 with `name` set, empty when nothing ordinary matches; or an errno value when
// the enumeration failed for a reason other than a missing name.
int findOrdinaryFile(const std::string& pattern, const std::string& root, std::string& name);

}  // namespace brevan
