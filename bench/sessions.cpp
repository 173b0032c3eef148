// Many idle sessions: the engine runs in a child process with a host that accepts every login;
// this process opens the control connections over loopback, logs each one in, sends NOOP on
// each and waits for every reply. It reports the time taken, the sessions served, the engine's
// resident memory before any client and with every session idle and logged in, and then the
// NOOP round-trip rate on one session while the others stay connected.
//
// Usage: bench_sessions [SESSIONS]   (default 5000)
#include <fcntl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using namespace brevan::bench;

constexpr double kSetupLimitSeconds = 60;
constexpr double kRoundTripLimitSeconds = 10;
constexpr long kRoundTripLimit = 200000;
// Connections still waiting for their greeting; more would only overflow the listen backlog
// and cost SYN retransmissions, which measures the kernel's patience and not the engine.
constexpr int kConnectWindow = 512;

class LoginEverybody : public brevand::FtpdEvents {
 public:
  void attach(brevand::ftpd& engine) { engine_ = &engine; }
  // Like the server program: every session gets the 900-second idle limit.
  void Connected(int16_t& Index) override { engine_->TimeOut(Index, 900); }
  void CommandLOGIN(int16_t&, std::string&, std::string&, std::string& ReplyMsg) override {
    ReplyMsg = "230 ok";
  }

 private:
  brevand::ftpd* engine_ = nullptr;
};

enum class Stage { Connecting, Greeting, User, Pass, Noop, Idle, Failed };

struct Client {
  int fd = -1;
  Stage stage = Stage::Connecting;
  std::string in;
};

int openNonBlocking(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendNow(int fd, const char* text) {
  size_t length = std::char_traits<char>::length(text);
  return write(fd, text, length) == static_cast<ssize_t>(length);
}

// Moves a client one step on for each final reply line that has arrived.
void advance(Client& c, long& served) {
  size_t end;
  while (c.stage != Stage::Failed && (end = c.in.find("\r\n")) != std::string::npos) {
    std::string line = c.in.substr(0, end);
    c.in.erase(0, end + 2);
    if (!isFinalReplyLine(line)) continue;
    auto expect = [&](const char* code, Stage next, const char* send) {
      if (line.rfind(code, 0) != 0 || (send != nullptr && !sendNow(c.fd, send))) {
        c.stage = Stage::Failed;
        return;
      }
      c.stage = next;
    };
    switch (c.stage) {
      case Stage::Greeting:
        expect("220", Stage::User, "USER bench\r\n");
        break;
      case Stage::User:
        expect("331", Stage::Pass, "PASS bench\r\n");
        break;
      case Stage::Pass:
        expect("230", Stage::Noop, "NOOP\r\n");
        break;
      case Stage::Noop:
        expect("200", Stage::Idle, nullptr);
        if (c.stage == Stage::Idle) ++served;
        break;
      default:
        c.stage = Stage::Failed;
        break;
    }
  }
}

struct SetupResult {
  double seconds = 0;
  long served = 0;
  long failed = 0;
};

SetupResult openSessions(std::vector<Client>& clients, int port) {
  SetupResult result;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  size_t opened = 0;
  long waiting = 0;  // connecting or waiting for the greeting
  long finished = 0;
  auto start = Clock::now();
  std::vector<epoll_event> events(1024);
  char chunk[4096];
  while (finished < static_cast<long>(clients.size()) && secondsSince(start) < kSetupLimitSeconds) {
    while (opened < clients.size() && waiting < kConnectWindow) {
      Client& c = clients[opened];
      c.fd = openNonBlocking(port);
      if (c.fd < 0) {
        c.stage = Stage::Failed;
        ++finished;
      } else {
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = opened;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        ++waiting;
      }
      ++opened;
    }
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    for (int i = 0; i < n; ++i) {
      Client& c = clients[events[i].data.u64];
      Stage before = c.stage;
      if (c.stage == Stage::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (events[i].events & (EPOLLERR | EPOLLHUP))) {
          c.stage = Stage::Failed;
        } else {
          c.stage = Stage::Greeting;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = events[i].data.u64;
          epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      } else {
        ssize_t got = read(c.fd, chunk, sizeof chunk);
        if (got > 0) {
          c.in.append(chunk, static_cast<size_t>(got));
          advance(c, result.served);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.stage = Stage::Failed;
        }
      }
      bool wasWaiting = before == Stage::Connecting || before == Stage::Greeting;
      bool isWaiting = c.stage == Stage::Connecting || c.stage == Stage::Greeting;
      if (wasWaiting && !isWaiting) --waiting;
      if (before != c.stage && (c.stage == Stage::Idle || c.stage == Stage::Failed)) {
        ++finished;
        // Idle sessions stay open but are no longer watched: nothing more is expected on them.
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      }
    }
  }
  result.seconds = secondsSince(start);
  for (const Client& c : clients)
    if (c.stage != Stage::Idle) ++result.failed;
  close(ep);
  return result;
}

struct RoundTrips {
  long count = 0;
  double seconds = 0;
};

RoundTrips noopRoundTrips(int fd) {
  RoundTrips result;
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string buffer;
  auto start = Clock::now();
  try {
    while (result.count < kRoundTripLimit) {
      // The clock is read once per hundred trips so that it costs nothing measurable.
      if (result.count % 100 == 0 && secondsSince(start) >= kRoundTripLimitSeconds) break;
      sendLine(fd, "NOOP");
      std::string reply = readReply(fd, buffer);
      if (reply.rfind("200", 0) != 0) break;
      ++result.count;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "round trips stopped: %s\n", e.what());
  }
  result.seconds = secondsSince(start);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  long sessions = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5000;
  if (sessions <= 0) {
    std::fprintf(stderr, "usage: bench_sessions [SESSIONS]\n");
    return 2;
  }
  rlim_t limit = raiseFileLimit();
  if (limit < static_cast<rlim_t>(sessions) + 64) {
    std::fprintf(stderr, "descriptor limit %lu is too low for %ld sessions\n",
                 static_cast<unsigned long>(limit), sessions);
    return 1;
  }

  int port = 0;
  pid_t child = startEngineChild<LoginEverybody>(port);
  long rssBefore = vmRssKiB(child);

  std::vector<Client> clients(static_cast<size_t>(sessions));
  SetupResult setup = openSessions(clients, port);
  long rssWith = vmRssKiB(child);
  double perSessionKiB = static_cast<double>(rssWith - rssBefore) / static_cast<double>(sessions);

  RoundTrips trips;
  if (!clients.empty() && clients[0].stage == Stage::Idle) trips = noopRoundTrips(clients[0].fd);
  double tripsPerSecond = trips.seconds > 0 ? static_cast<double>(trips.count) / trips.seconds : 0;

  for (Client& c : clients)
    if (c.fd >= 0) close(c.fd);
  stopChild(child);

  std::printf("sessions benchmark (engine in child PID %d, port %d)\n", static_cast<int>(child),
              port);
  std::printf("  sessions asked            %ld\n", sessions);
  std::printf("  sessions served (NOOP ok) %ld\n", setup.served);
  std::printf("  sessions failed           %ld\n", setup.failed);
  std::printf("  setup time                %.3f s (connect, greeting, USER, PASS, NOOP)\n",
              setup.seconds);
  std::printf("  engine RSS before         %ld KiB\n", rssBefore);
  std::printf("  engine RSS with sessions  %ld KiB\n", rssWith);
  std::printf("  per session               %.2f KiB (goal <= 8)\n", perSessionKiB);
  std::printf("  NOOP round trips          %ld in %.3f s = %.0f per second\n", trips.count,
              trips.seconds, tripsPerSecond);

  std::ofstream json(outputDirectory() + "/sessions.json");
  json << "{\n"
       << "  \"sessions\": " << sessions << ",\n"
       << "  \"served\": " << setup.served << ",\n"
       << "  \"failed\": " << setup.failed << ",\n"
       << "  \"setup_seconds\": " << setup.seconds << ",\n"
       << "  \"rss_before_kib\": " << rssBefore << ",\n"
       << "  \"rss_with_sessions_kib\": " << rssWith << ",\n"
       << "  \"kib_per_session\": " << perSessionKiB << ",\n"
       << "  \"noop_round_trips\": " << trips.count << ",\n"
       << "  \"noop_seconds\": " << trips.seconds << ",\n"
       << "  \"noop_per_second\": " << tripsPerSecond << "\n"
       << "}\n";
  return setup.served == sessions ? 0 : 1;
}
