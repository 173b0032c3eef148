// Streaming through the engine against a plain socket copy of the same bytes. The engine runs in
// a child process with a host that serves RETR from memory in 8192-byte blocks, as the server
// program serves files, and discards what STOR brings. This process logs in, uses PASV, reads
// the download in 64 KiB reads and writes the upload in 64 KiB writes. The plain copy is a child
// that writes 8192-byte blocks to (or reads 64 KiB from) a loopback socket with blocking calls,
// against the same reader and writer here. Reports both rates, their ratios and the CPU time
// each server side spends per GiB, as medians over a few rounds.
//
// Usage: bench_engine_stream [MIB] [ROUNDS]   (defaults 1024 and 3)
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using namespace brevan::bench;

constexpr size_t kServerBlock = 8192;
constexpr size_t kClientChunk = 64 * 1024;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The host side of the engine child: RETR's argument is the number of bytes to send.
class StreamFromMemory : public brevand::FtpdEvents {
 public:
  StreamFromMemory() : block_(kServerBlock) {
    for (size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<uint8_t>(i * 131 + 7);
  }
  void attach(brevand::ftpd&) {}
  void CommandLOGIN(int16_t&, std::string&, std::string&, std::string& ReplyMsg) override {
    ReplyMsg = "230 ok";
  }
  void Command(int16_t&, std::string& FtpCommand, std::string& Argument,
               std::string& ReplyMsg) override {
    command_ = FtpCommand;
    remaining_ = FtpCommand == "RETR" ? std::strtoull(Argument.c_str(), nullptr, 10) : 0;
    ReplyMsg = "150 go";
  }
  void TransStart(int16_t&, std::vector<uint8_t>& DataToSend, int16_t& CloseFlag,
                  std::string&) override {
    if (command_ == "RETR") nextBlock(DataToSend, CloseFlag);
  }
  void TransSent(int16_t&, std::vector<uint8_t>& DataToSend, int16_t& CloseFlag,
                 std::string&) override {
    nextBlock(DataToSend, CloseFlag);
  }
  void TransRecv(int16_t&, std::vector<uint8_t>&, int16_t&, std::string&) override {}

 private:
  void nextBlock(std::vector<uint8_t>& DataToSend, int16_t& CloseFlag) {
    if (remaining_ == 0) {
      CloseFlag = brevand::kTrue;
      return;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, block_.size()));
    DataToSend.assign(block_.begin(), block_.begin() + static_cast<long>(n));
    remaining_ -= n;
  }

  std::vector<uint8_t> block_;
  std::string command_;
  uint64_t remaining_ = 0;
};

struct Measure {
  uint64_t bytes = 0;
  double seconds = 0;
  double serverCpu = 0;  // seconds of the serving process during the transfer
  double megabytesPerSecond() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
  double cpuPerGiB() const { return bytes > 0 ? serverCpu / (bytes / kGiB) : 0; }
};

uint64_t readToEnd(int fd) {
  std::vector<char> chunk(kClientChunk);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      total += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return total;
    }
  }
}

// Writes total bytes in blocks of the given size; returns the bytes written.
uint64_t writeBlocks(int fd, uint64_t total, size_t blockSize) {
  std::vector<char> block(blockSize);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  uint64_t done = 0;
  while (done < total) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(total - done, blockSize));
    ssize_t n = write(fd, block.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

struct Session {
  int control = -1;
  std::string buffer;
};

Session logIn(int port) {
  Session s;
  s.control = connectLoopback(port);
  if (s.control < 0) throw std::runtime_error("cannot reach the engine");
  std::string greeting = readReply(s.control, s.buffer);
  if (greeting.rfind("220", 0) != 0) throw std::runtime_error("greeting: " + greeting);
  command(s.control, s.buffer, "USER bench", "331");
  command(s.control, s.buffer, "PASS bench", "230");
  return s;
}

int openPassive(Session& s) {
  int dataPort = passivePort(command(s.control, s.buffer, "PASV", "227"));
  int data = connectLoopback(dataPort);
  if (data < 0) throw std::runtime_error("cannot reach the passive port");
  return data;
}

Measure engineDownload(Session& s, pid_t engine, uint64_t total) {
  int data = openPassive(s);
  Measure m;
  double cpu = cpuSeconds(engine);
  auto start = Clock::now();
  command(s.control, s.buffer, "RETR " + std::to_string(total), "150");
  m.bytes = readToEnd(data);
  m.seconds = secondsSince(start);
  m.serverCpu = cpuSeconds(engine) - cpu;
  close(data);
  std::string reply = readReply(s.control, s.buffer);
  if (reply.rfind("226", 0) != 0) throw std::runtime_error("after RETR: " + reply);
  return m;
}

Measure engineUpload(Session& s, pid_t engine, uint64_t total) {
  int data = openPassive(s);
  Measure m;
  double cpu = cpuSeconds(engine);
  auto start = Clock::now();
  command(s.control, s.buffer, "STOR bench.bin", "150");
  m.bytes = writeBlocks(data, total, kClientChunk);
  close(data);
  // The transfer is over for the client when the engine has read the end and said so.
  std::string reply = readReply(s.control, s.buffer, 60000);
  m.seconds = secondsSince(start);
  m.serverCpu = cpuSeconds(engine) - cpu;
  if (reply.rfind("226", 0) != 0) throw std::runtime_error("after STOR: " + reply);
  return m;
}

// The plain copy: a child connects to a listener of ours, waits for one start byte, then writes
// total bytes in 8192-byte blocks (sending) or reads to the end in 64 KiB reads (receiving).
Measure plainCopy(uint64_t total, bool childSends) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len))
    throw std::runtime_error("cannot listen for the plain copy");
  int port = ntohs(addr.sin_port);

  pid_t child = fork();
  if (child == 0) {
    close(listener);
    int fd = connectLoopback(port);
    if (fd < 0) _exit(1);
    // The engine's data sockets run without Nagle; so does the copy it is measured against.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char go;
    if (read(fd, &go, 1) != 1) _exit(1);
    if (childSends)
      writeBlocks(fd, total, kServerBlock);
    else
      readToEnd(fd);
    close(fd);
    _exit(0);
  }
  int fd = accept(listener, nullptr, nullptr);
  close(listener);
  Measure m;
  auto start = Clock::now();
  if (fd < 0 || write(fd, "g", 1) != 1) throw std::runtime_error("plain copy did not connect");
  if (childSends) {
    m.bytes = readToEnd(fd);
  } else {
    m.bytes = writeBlocks(fd, total, kClientChunk);
    shutdown(fd, SHUT_WR);
    readToEnd(fd);  // the child closes once it has read everything
  }
  m.seconds = secondsSince(start);
  close(fd);
  rusage usage{};
  int status = 0;
  wait4(child, &status, 0, &usage);
  m.serverCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return m;
}

Measure median(std::vector<Measure> runs, double (Measure::*key)() const) {
  std::sort(runs.begin(), runs.end(),
            [key](const Measure& a, const Measure& b) { return (a.*key)() < (b.*key)(); });
  return runs[runs.size() / 2];
}

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One row: the median rate, and the median CPU time per GiB (taken separately).
void printRow(const char* name, const std::vector<Measure>& runs) {
  Measure rate = median(runs, &Measure::megabytesPerSecond);
  Measure cpu = median(runs, &Measure::cpuPerGiB);
  std::printf("  %-16s %8.1f MB/s  %7.3f s   server CPU %.2f s/GiB   rounds:", name,
              rate.megabytesPerSecond(), rate.seconds, cpu.cpuPerGiB());
  for (const Measure& m : runs) std::printf(" %.0f", m.megabytesPerSecond());
  std::printf("\n");
}

void jsonRow(std::ofstream& json, const char* name, const std::vector<Measure>& runs) {
  json << "  \"" << name << "\": {\"mb_per_s_median\": "
       << median(runs, &Measure::megabytesPerSecond).megabytesPerSecond()
       << ", \"server_cpu_s_per_gib_median\": " << median(runs, &Measure::cpuPerGiB).cpuPerGiB()
       << ", \"mb_per_s_rounds\": [";
  for (size_t i = 0; i < runs.size(); ++i) json << (i ? ", " : "") << runs[i].megabytesPerSecond();
  json << "]},\n";
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1024;
  long rounds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3;
  if (mib <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_engine_stream [MIB] [ROUNDS]\n");
    return 2;
  }
  uint64_t total = static_cast<uint64_t>(mib) * 1024 * 1024;

  int port = 0;
  pid_t engine = startEngineChild<StreamFromMemory>(port);
  std::vector<Measure> plainDown, engineDown, plainUp, engineUp;
  std::vector<double> downRatios, upRatios;
  int status = 0;
  try {
    Session s = logIn(port);
    // Each round measures the plain copy right next to the engine, so that the load of a shared
    // machine falls on both alike; the ratios are taken per round.
    for (long round = 0; round < rounds; ++round) {
      plainDown.push_back(plainCopy(total, true));
      engineDown.push_back(engineDownload(s, engine, total));
      plainUp.push_back(plainCopy(total, false));
      engineUp.push_back(engineUpload(s, engine, total));
      if (engineDown.back().bytes != total || engineUp.back().bytes != total)
        throw std::runtime_error("short transfer through the engine");
      downRatios.push_back(engineDown.back().megabytesPerSecond() /
                           plainDown.back().megabytesPerSecond());
      upRatios.push_back(engineUp.back().megabytesPerSecond() /
                         plainUp.back().megabytesPerSecond());
    }
    close(s.control);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_engine_stream: %s\n", e.what());
    status = 1;
  }
  stopChild(engine);
  if (status != 0) return status;

  double downRatio = medianOf(downRatios);
  double upRatio = medianOf(upRatios);
  std::printf("engine stream benchmark: %ld MiB each way, %ld rounds, medians (MB = 10^6 bytes)\n",
              mib, rounds);
  printRow("engine RETR", engineDown);
  printRow("plain copy down", plainDown);
  printRow("engine STOR", engineUp);
  printRow("plain copy up", plainUp);
  std::printf("  ratio engine/plain (median of rounds): download %.3f, upload %.3f (goal >= 0.8)\n",
              downRatio, upRatio);

  std::ofstream json(outputDirectory() + "/engine_stream.json");
  json << "{\n  \"mib\": " << mib << ",\n  \"rounds\": " << rounds << ",\n";
  jsonRow(json, "engine_retr", engineDown);
  jsonRow(json, "plain_down", plainDown);
  jsonRow(json, "engine_stor", engineUp);
  jsonRow(json, "plain_up", plainUp);
  json << "  \"ratio_download\": " << downRatio << ",\n  \"ratio_upload\": " << upRatio << "\n}\n";
  return 0;
}
