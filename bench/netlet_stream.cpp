// Streaming rate of one socket element against a plain blocking write loop, both sending in
// 8192-byte pieces to a loopback reader thread that reads 64 KiB at a time and discards.
// The element sends each piece only after the Sent of the previous one, as a download does.
//
// Usage: netlet_stream [MiB per run, default 1024] [rounds, default 3]
// Runs two pairings with the same socket options on both sides (see main), and prints each
// round, then per pairing the median rates (MB = 10^6 bytes), the sender's CPU time per GiB
// and the median of the rounds' ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "netlet.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPiece = 8192;

// A reader on its own thread: accepts one connection, reads until end of stream and notes when
// the last byte arrived. Owns its listening and its connected descriptor.
class Reader {
 public:
  Reader() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        listen(listenFd_, 1) < 0) {
      std::perror("reader listen");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() {
    if (thread_.joinable()) thread_.join();
    close(listenFd_);
  }
  int port() const { return port_; }
  // Waits for end of stream; returns the bytes read and when the last one came.
  uint64_t finish(Clock::time_point& end) {
    thread_.join();
    end = end_;
    return bytes_;
  }

 private:
  void run() {
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      bytes_ += static_cast<uint64_t>(n);
    }
    end_ = Clock::now();
    close(fd);
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  uint64_t bytes_ = 0;
  Clock::time_point end_;
};

double rate(uint64_t bytes, Clock::time_point start, Clock::time_point end) {
  double seconds = std::chrono::duration<double>(end - start).count();
  return static_cast<double>(bytes) / seconds / 1e6;
}

// CPU time of the sending thread: unlike the rate, hardly moved by other load on the machine.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figures {
  double rate = 0;       // MB/s
  double cpuPerGiB = 0;  // seconds of the sender's CPU per GiB
};

// Sends `total` bytes through one element: the next piece goes out on each Sent.
class ElementSender : public brevand::NetletEvents {
 public:
  ElementSender(brevand::EventLoop& loop, uint64_t total, bool noDelay)
      : loop_(loop), total_(total), noDelay_(noDelay) {}

  Figures run() {
    Reader reader;
    brevand::Netlet element(loop_, *this);
    element.NoDelay = noDelay_;
    element.Connect("127.0.0.1", std::to_string(reader.port()), "");
    while (!closed_) loop_.runOnce(-1);
    Clock::time_point end;
    uint64_t got = reader.finish(end);
    if (got != total_) {
      std::fprintf(stderr, "element run: reader got %llu of %llu bytes\n",
                   static_cast<unsigned long long>(got), static_cast<unsigned long long>(total_));
      std::exit(1);
    }
    double cpu = threadCpuSeconds() - cpuStart_;
    return {rate(got, start_, end), cpu * static_cast<double>(1 << 30) / static_cast<double>(got)};
  }

  void Connected(brevand::Netlet& e) override {
    start_ = Clock::now();
    cpuStart_ = threadCpuSeconds();
    next(e);
  }
  void Sent(brevand::Netlet& e) override { next(e); }
  void Closed(brevand::Netlet&) override { closed_ = true; }
  void Error(brevand::Netlet&, int32_t number, std::string&, std::string&, int32_t) override {
    std::fprintf(stderr, "element run: socket error %d\n", number);
    std::exit(1);
  }
  void ConnectionRequest(brevand::Netlet&, int32_t, int32_t, int16_t, int32_t) override {}
  void Received(brevand::Netlet&, std::vector<uint8_t>&) override {}
  void OOBReceived(brevand::Netlet&, std::vector<uint8_t>&) override {}
  void PeerClosed(brevand::Netlet&, int32_t) override {}

 private:
  void next(brevand::Netlet& e) {
    if (sent_ >= total_) {
      e.Close();
      return;
    }
    e.Send(piece_);
    sent_ += piece_.size();
  }

  brevand::EventLoop& loop_;
  uint64_t total_;
  bool noDelay_;
  uint64_t sent_ = 0;
  bool closed_ = false;
  std::vector<uint8_t> piece_ = std::vector<uint8_t>(kPiece, 'x');
  Clock::time_point start_;
  double cpuStart_ = 0;
};

Figures plainRun(uint64_t total, bool noDelay) {
  Reader reader;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(reader.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    std::perror("plain connect");
    std::exit(1);
  }
  int one = 1;
  if (noDelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> piece(kPiece, 'x');
  Clock::time_point start = Clock::now();
  double cpuStart = threadCpuSeconds();
  for (uint64_t sent = 0; sent < total; sent += piece.size()) {
    size_t done = 0;
    while (done < piece.size()) {
      ssize_t n = write(fd, piece.data() + done, piece.size() - done);
      if (n <= 0) {
        std::perror("plain write");
        std::exit(1);
      }
      done += static_cast<size_t>(n);
    }
  }
  close(fd);
  double cpu = threadCpuSeconds() - cpuStart;
  Clock::time_point end;
  uint64_t got = reader.finish(end);
  if (got != total) {
    std::fprintf(stderr, "plain run: reader got %llu of %llu bytes\n",
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(total));
    std::exit(1);
  }
  return {rate(got, start, end), cpu * static_cast<double>(1 << 30) / static_cast<double>(got)};
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [MiB per run] [rounds]\n", argv[0]);
    return 2;
  }
  uint64_t total = mib << 20;
  // Two pairings with the same socket options on both sides: the element as a data element
  // sends (NoDelay off, the kernel packs the stream) against a plain socket as it comes; the
  // element as a control element sends (NoDelay on) against a plain socket with TCP_NODELAY.
  // Medians, and the median of each round's ratio (the pair runs back to back under the same
  // load on the machine), so that one disturbed run does not decide the figures.
  struct Pairing {
    const char* name;
    bool noDelay;
    std::vector<Figures> elements, plains;
    std::vector<double> ratios;
  };
  Pairing pairings[] = {{"packed stream (NoDelay off)", false, {}, {}, {}},
                        {"TCP_NODELAY on both sides", true, {}, {}, {}}};
  for (int round = 1; round <= rounds; ++round) {
    for (Pairing& p : pairings) {
      brevand::EventLoop loop;
      Figures element = ElementSender(loop, total, p.noDelay).run();
      Figures plain = plainRun(total, p.noDelay);
      std::printf(
          "round %d, %s: element %.0f MB/s (%.2f s CPU/GiB), plain %.0f MB/s "
          "(%.2f s CPU/GiB), ratio %.2f\n",
          round, p.name, element.rate, element.cpuPerGiB, plain.rate, plain.cpuPerGiB,
          element.rate / plain.rate);
      p.elements.push_back(element);
      p.plains.push_back(plain);
      p.ratios.push_back(element.rate / plain.rate);
    }
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  };
  auto field = [](const std::vector<Figures>& runs, double Figures::*member) {
    std::vector<double> values;
    for (const Figures& f : runs) values.push_back(f.*member);
    return values;
  };
  for (const Pairing& p : pairings) {
    std::printf("%s:\n", p.name);
    std::printf("  element, 8192-byte Sends, next on Sent: %.0f MB/s, sender CPU %.2f s/GiB\n",
                median(field(p.elements, &Figures::rate)),
                median(field(p.elements, &Figures::cpuPerGiB)));
    std::printf("  plain blocking write loop, 8192-byte writes: %.0f MB/s, sender CPU %.2f s/GiB\n",
                median(field(p.plains, &Figures::rate)),
                median(field(p.plains, &Figures::cpuPerGiB)));
    std::printf("  ratio element/plain (median of rounds): %.2f\n", median(p.ratios));
  }
  return 0;
}
