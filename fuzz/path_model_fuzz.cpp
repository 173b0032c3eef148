// The path model and the file commands on arbitrary arguments. A FileIO is logged in to a real
// temporary home that holds links leading out of it; next to the home lies a directory that no
// command may ever reach. After every command every mapped path must lie at or below the home,
// the current directory must stay inside it, and after every input the outside must be exactly as
// it was and no descriptor may be left open.
//
// Input: records of one command byte followed by the argument up to the next line feed.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "code_page.h"
#include "file_io.h"
#include "ftpd_events.h"

namespace brevan {

// The harness's window into FileIO's path model.
struct FileIOPeer {
  static std::string LocalPath(const FileIO& io, const std::string& arg) {
    return io.LocalPath(arg);
  }
  static std::string VirtualDir(const FileIO& io, const std::string& arg) {
    return io.VirtualDir(arg);
  }
  static const std::string& CurPath(const FileIO& io) { return io.CurPath; }
  static const std::string& HomeDir(const FileIO& io) { return io.HomeDir; }
};

}  // namespace brevan

namespace {

namespace fs = std::filesystem;
using brevan::FileIO;
using brevan::FileIOPeer;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "path_model_fuzz: %s: [%s]\n", what, detail.c_str());
  std::abort();
}

bool isAtOrBelow(const std::string& path, const std::string& root) {
  return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

std::string resolved(const std::string& path) {
  if (path.find('\0') != std::string::npos) return {};
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// What lies outside the home: every entry below `base` except the home itself, links unfollowed.
using Snapshot = std::map<std::string, std::tuple<unsigned, long long, long long, long long>>;

Snapshot snapshot(const std::string& base, const std::string& home) {
  Snapshot result;
  std::vector<std::string> pending = {base};
  while (!pending.empty()) {
    std::string dir = pending.back();
    pending.pop_back();
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr) continue;
    while (dirent* item = readdir(stream)) {
      std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      if (path == home) continue;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      result[path] = {static_cast<unsigned>(st.st_mode), static_cast<long long>(st.st_size),
                      static_cast<long long>(st.st_mtim.tv_sec),
                      static_cast<long long>(st.st_mtim.tv_nsec)};
      if (S_ISDIR(st.st_mode)) pending.push_back(path);
    }
    closedir(stream);
  }
  return result;
}

// A descriptor still open on something in the tree, or "" when there is none. Only the tree's
// descriptors count: libFuzzer's own threads open files of their own at any moment.
std::string openDescriptorInto(const std::string& base) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && isAtOrBelow(target, base)) return target;
  }
  return {};
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

struct Tree {
  std::string base;     // holds the home and the outside
  std::string home;     // canonical
  std::string outside;  // must never change
  Snapshot untouched;
  brevand::CodePage codePage{"CP932"};

  Tree() {
    std::string pattern = (fs::temp_directory_path() / "brevan-pathfuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", pattern);
    base = fs::canonical(pattern).string();
    home = base + "/home";
    outside = base + "/outside";
    fs::create_directories(outside + "/dir");
    writeFile(outside + "/secret.txt", "secret");
    writeFile(outside + "/dir/inner.txt", "inner");
    rebuildHome();
    untouched = snapshot(base, home);
  }

  // A fresh home for every input, so each input's outcome depends on its own bytes.
  void rebuildHome() {
    std::error_code ignored;
    fs::remove_all(home, ignored);
    fs::create_directories(home + "/sub/deep");
    writeFile(home + "/a.txt", "alpha");
    writeFile(home + "/.hidden", "hidden");
    writeFile(home + "/ro.txt", "read only");
    chmod((home + "/ro.txt").c_str(), 0444);
    writeFile(home + "/sub/b.txt", "beta");
    fs::create_directory_symlink("../outside", home + "/out");
    fs::create_symlink("../outside/secret.txt", home + "/outfile");
    fs::create_symlink("../outside/ghost", home + "/dangling");
    fs::create_directory_symlink("sub", home + "/in");
    fs::create_directory_symlink("../../outside/dir", home + "/sub/up");
  }
};

Tree& tree() {
  static Tree* instance = [] {
    Tree* made = new Tree;
    // libFuzzer ends with exit(): the temporary tree goes with it (a crash leaves it to look at).
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(tree().base, ignored);
    });
    return made;
  }();
  return *instance;
}

void checkPaths(const FileIO& io, const std::string& arg) {
  const std::string& homeDir = FileIOPeer::HomeDir(io);
  const std::string homeResolved = tree().home;
  for (const std::string& text : {arg, std::string()}) {
    std::string local = FileIOPeer::LocalPath(io, text);
    if (!isAtOrBelow(local, homeDir)) fail("LocalPath left the home", text + " -> " + local);
  }
  std::string virtualDir = FileIOPeer::VirtualDir(io, arg);
  if (!virtualDir.empty()) {
    if (virtualDir.front() != '/') fail("VirtualDir without leading /", arg + " -> " + virtualDir);
    std::string where = resolved(homeDir + virtualDir);
    if (!where.empty() && !isAtOrBelow(where, homeResolved)) {
      fail("VirtualDir resolves outside", arg + " -> " + virtualDir);
    }
  }
  const std::string& cur = FileIOPeer::CurPath(io);
  if (cur.empty() || cur.front() != '/') fail("CurPath without leading /", cur);
  std::string where = resolved(homeDir + cur);
  if (!where.empty() && !isAtOrBelow(where, homeResolved)) fail("CurPath resolves outside", cur);
}

// Runs a sending transfer to its end as the engine would, with a bound on the batches.
void driveSend(FileIO& io) {
  std::vector<uint8_t> data;
  int16_t closeFlag = brevand::kFalse;
  std::string reply = "226 Transfer complete.";
  io.TransStart(data, closeFlag, reply);
  for (int batch = 0; batch < 16 && closeFlag != brevand::kTrue; ++batch) {
    data.clear();
    io.TransSent(data, closeFlag, reply);
  }
  if (closeFlag != brevand::kTrue) {
    int16_t reason = 1;
    io.TransEnd(reason, reply);
  }
}

void driveReceive(FileIO& io, const std::string& content) {
  std::vector<uint8_t> data;
  int16_t closeFlag = brevand::kFalse;
  std::string reply = "226 Transfer complete.";
  io.TransStart(data, closeFlag, reply);
  std::vector<uint8_t> bytes(content.begin(), content.end());
  io.TransRecv(bytes, closeFlag, reply);
  if (closeFlag != brevand::kTrue) {
    int16_t reason = 1;
    io.TransEnd(reason, reply);
  }
}

void runCommand(FileIO& io, uint8_t code, const std::string& argument) {
  static const char* const kWords[] = {"CWD",  "CDUP", "PWD",  "SIZE", "DELE",
                                       "MKD",  "RMD",  "RNFR", "RNTO", "STOR",
                                       "APPE", "RETR", "LIST", "NLST", "NOOP"};
  constexpr size_t kCount = sizeof kWords / sizeof kWords[0];
  std::string word = kWords[code % kCount];
  std::string arg = argument;
  io.Command(word);
  std::string reply;
  if (word == "CWD") {
    reply = io.Cwd(arg);
  } else if (word == "CDUP") {
    arg = "..";
    reply = io.Cwd(arg);
  } else if (word == "PWD") {
    reply = io.Pwd(arg);
  } else if (word == "SIZE") {
    reply = io.Size(arg);
  } else if (word == "DELE") {
    reply = io.Dele(arg);
  } else if (word == "MKD") {
    reply = io.Mkd(arg);
  } else if (word == "RMD") {
    reply = io.Rmd(arg);
  } else if (word == "RNFR") {
    reply = io.Rnfr(arg);
  } else if (word == "RNTO") {
    reply = io.Rnto(arg);
  } else if (word == "STOR" || word == "APPE") {
    reply = word == "STOR" ? io.Stor(arg) : io.Append(arg);
    if (reply.compare(0, 3, "150") == 0) driveReceive(io, argument);
  } else if (word == "RETR" || word == "LIST" || word == "NLST") {
    reply = word == "RETR" ? io.Retr(arg) : word == "LIST" ? io.List(arg) : io.Nlst(arg);
    if (reply.compare(0, 3, "150") == 0) driveSend(io);
  }
  checkPaths(io, argument);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Tree& t = tree();
  t.rebuildHome();
  {
    FileIO io(t.codePage, "ftp@example.org");
    std::string user = "user";
    std::string password = "secret";
    std::string home = t.home;
    io.Login(user, password, home);

    size_t at = 0;
    for (int command = 0; command < 32 && at < size; ++command) {
      uint8_t code = data[at++];
      size_t end = at;
      while (end < size && data[end] != '\n') ++end;
      runCommand(io, code, std::string(reinterpret_cast<const char*>(data + at), end - at));
      at = end + 1;
    }
  }
  if (snapshot(t.base, t.home) != t.untouched) fail("something outside the home changed", "");
  if (std::string open = openDescriptorInto(t.base); !open.empty()) {
    fail("descriptor left open", open);
  }
  return 0;
}
