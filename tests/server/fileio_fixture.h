// A FileIO logged in on a fresh temporary tree: `home()` is the user's home directory, `base()`
// the directory that holds it (for things that must stay out of reach). Commands go through
// `run`, which calls Command() first and dispatches the way the session router does.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "code_page.h"
#include "file_io.h"
#include "file_io_peer.h"
#include "ftpd_events.h"

class FileIOTest : public ::testing::Test {
 protected:
  FileIOTest() {
    setenv("TZ", "UTC", 1);
    tzset();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "brevan-fileio-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = std::filesystem::canonical(pattern).string();
    home_ = base_ + "/ftp";
    std::filesystem::create_directory(home_);
    io_ = std::make_unique<brevan::FileIO>(codePage_, "ftp@example.org");
    login(home_);
  }
  ~FileIOTest() override {
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(base_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (!it->is_symlink()) chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(base_, ignored);
    setenv("TZ", "UTC", 1);
    tzset();
  }

  brevan::FileIO& io() { return *io_; }
  const std::string& home() const { return home_; }
  const std::string& base() const { return base_; }
  std::string at(const std::string& relative) const { return home_ + "/" + relative; }

  void login(std::string homeDir) {
    std::string user = "user";
    std::string password = "secret";
    io_->Login(user, password, homeDir);
  }

  // The router's dispatch: Command() first, CDUP as CWD "..", empty arguments refused where
  // the command needs one.
  std::string run(std::string word, std::string arg = "") {
    io_->Command(word);
    if (word == "TYPE") return io_->FileType(arg);
    if (word == "HELP") return io_->HelpMsg(arg);
    if (word == "PWD") return io_->Pwd(arg);
    if (word == "CWD") return io_->Cwd(arg);
    if (word == "CDUP") {
      arg = "..";
      return io_->Cwd(arg);
    }
    if (word == "LIST") return io_->List(arg);
    if (word == "NLST") return io_->Nlst(arg);
    if (arg.empty()) return "500 '" + word + "': command not understood.";
    if (word == "RETR") return io_->Retr(arg);
    if (word == "APPE") return io_->Append(arg);
    if (word == "STOR") return io_->Stor(arg);
    if (word == "DELE") return io_->Dele(arg);
    if (word == "SIZE") return io_->Size(arg);
    if (word == "MKD") return io_->Mkd(arg);
    if (word == "RMD") return io_->Rmd(arg);
    if (word == "RNFR") return io_->Rnfr(arg);
    if (word == "RNTO") return io_->Rnto(arg);
    return "500 '" + word + "': command not understood.";
  }

  void writeFile(const std::string& relative, const std::string& content) const {
    std::ofstream(at(relative), std::ios::binary) << content;
  }
  std::string readFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void makeDir(const std::string& relative) const {
    std::filesystem::create_directories(at(relative));
  }
  bool exists(const std::string& path) const {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  // Sets the last-write time of a home entry to a UTC calendar time.
  void setTime(const std::string& relative, int year, int month, int day, int hour,
               int minute) const {
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = timegm(&fields);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(0, utimensat(AT_FDCWD, at(relative).c_str(), times, AT_SYMLINK_NOFOLLOW));
  }
  static int currentYear() {
    time_t now = time(nullptr);
    struct tm fields {};
    localtime_r(&now, &fields);
    return fields.tm_year + 1900;
  }
  static int openDescriptors() {
    int count = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++count;
    }
    return count;
  }

  // What a data connection carries when the engine drives a sending transfer to its end.
  struct Sent {
    std::vector<std::string> batches;  // each DataToSend handed over, in order
    std::string reply;                 // ReplyMsg when the host ended the transfer
    bool ended = false;                // the host set CloseFlag
  };
  Sent drive(size_t maxEvents = 100000) {
    Sent sent;
    for (size_t event = 0; event < maxEvents; ++event) {
      std::vector<uint8_t> data;
      int16_t closeFlag = brevand::kFalse;
      std::string reply = "226 Transfer complete.";
      if (event == 0) {
        io_->TransStart(data, closeFlag, reply);
      } else {
        io_->TransSent(data, closeFlag, reply);
      }
      if (closeFlag == brevand::kTrue) {
        sent.reply = reply;
        sent.ended = true;
        return sent;
      }
      sent.batches.emplace_back(data.begin(), data.end());
    }
    return sent;
  }
  static std::string joined(const Sent& sent) {
    std::string all;
    for (const std::string& batch : sent.batches) all += batch;
    return all;
  }

  // Hands `pieces` to TransRecv one by one, as the engine does for an upload.
  struct Received {
    std::string reply = "226 Transfer complete.";
    bool ended = false;
  };
  Received upload(const std::vector<std::string>& pieces) {
    Received received;
    for (const std::string& piece : pieces) {
      std::vector<uint8_t> data(piece.begin(), piece.end());
      int16_t closeFlag = brevand::kFalse;
      io_->TransRecv(data, closeFlag, received.reply);
      if (closeFlag == brevand::kTrue) {
        received.ended = true;
        return received;
      }
    }
    return received;
  }
  // The transfer ends without the host: client close (Reason 1), ABOR (3) or an error (4).
  // Returns the reply the engine would send.
  std::string endTransfer(int16_t reason = 1, std::string reply = "226 Transfer complete.") {
    io_->TransEnd(reason, reply);
    return reply;
  }

  brevand::CodePage codePage_{"CP932"};
  std::unique_ptr<brevan::FileIO> io_;

 private:
  std::string base_;
  std::string home_;
};
