// Helpers shared by the engine benchmarks: the engine in a child process on a free port, the
// child's memory and CPU time read from /proc, a blocking FTP client on loopback, and the output
// directory for the JSON figures. Header-only, so each benchmark stays one source file.
//
// Ownership: startEngineChild returns the child's PID; the caller ends it with stopChild. The
// client helpers own nothing: the caller closes every descriptor they return.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "event_loop.h"
#include "ftpd.h"
#include "runtime_error.h"

namespace brevan::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Thousands of sessions need thousands of descriptors on both sides of the loopback.
inline rlim_t raiseFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// Resident memory of a process in KiB, -1 when it cannot be read.
inline long vmRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// User plus system CPU time of a process in seconds (fields 14 and 15 of /proc/PID/stat).
inline double cpuSeconds(pid_t pid) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields that follow start after its closing bracket.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int number = 3; fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Forks a child that raises its descriptor limit, builds an EventLoop, a Host and an ftpd on a
// free port, and runs the loop until it is signalled. Returns the child's PID and its port.
template <typename Host>
pid_t startEngineChild(int& port) {
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(ready[0]);
    raiseFileLimit();
    int status = 1;
    try {
      brevand::EventLoop loop;
      Host host;
      brevand::ftpd engine(loop, host);
      host.attach(engine);
      engine.StartFtpd("0");
      int listening = engine.ListeningPort();
      if (write(ready[1], &listening, sizeof listening) == sizeof listening) {
        close(ready[1]);
        loop.run();
        status = 0;
      }
    } catch (const brevand::RuntimeError& e) {
      std::fprintf(stderr, "engine child: %s (%d)\n", e.what(), e.number());
    }
    _exit(status);
  }
  close(ready[1]);
  port = 0;
  ssize_t n = read(ready[0], &port, sizeof port);
  close(ready[0]);
  if (n != sizeof port || port <= 0) {
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("the engine child did not start");
  }
  return pid;
}

inline void stopChild(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A blocking TCP connection to 127.0.0.1:port, -1 on failure.
inline int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A reply line of the form "ddd text", the last line of a (possibly multi-line) reply.
inline bool isFinalReplyLine(const std::string& line) {
  return line.size() >= 4 && line[0] >= '0' && line[0] <= '9' && line[1] >= '0' && line[1] <= '9' &&
         line[2] >= '0' && line[2] <= '9' && line[3] == ' ';
}

// Reads control-connection bytes into buffer and returns the next complete reply's final line
// (without CR LF); lines before it are consumed. Throws after timeoutMs without one.
inline std::string readReply(int fd, std::string& buffer, int timeoutMs = 10000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t end;
    while ((end = buffer.find("\r\n")) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      if (isFinalReplyLine(line)) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("no reply within the time limit");
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) throw std::runtime_error("control connection closed");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::runtime_error("control connection failed");
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

inline void sendLine(int fd, const std::string& line) {
  std::string wire = line + "\r\n";
  size_t done = 0;
  while (done < wire.size()) {
    ssize_t n = write(fd, wire.data() + done, wire.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("control connection failed while sending");
    done += static_cast<size_t>(n);
  }
}

// Sends a command and returns the final line of its reply; throws unless it starts with expect.
inline std::string command(int fd, std::string& buffer, const std::string& line,
                           const std::string& expect) {
  sendLine(fd, line);
  std::string reply = readReply(fd, buffer);
  if (reply.rfind(expect, 0) != 0)
    throw std::runtime_error("'" + line + "' got '" + reply + "', expected " + expect);
  return reply;
}

// The data port of a "227 ... (h1,h2,h3,h4,p1,p2)" reply; 0 when it cannot be read.
inline int passivePort(const std::string& reply) {
  size_t open = reply.find('(');
  if (open == std::string::npos) return 0;
  int h[4], p1, p2;
  if (std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h[0], &h[1], &h[2], &h[3], &p1,
                  &p2) != 6)
    return 0;
  return p1 * 256 + p2;
}

// bench/out in the source tree, created on first use; JSON figures go there.
inline std::string outputDirectory() {
  std::string dir = BREVAN_BENCH_OUT;
  mkdir(dir.c_str(), 0755);
  return dir;
}

}  // namespace brevan::bench
