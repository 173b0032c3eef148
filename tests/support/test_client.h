// A non-blocking TCP client for tests on loopback. It never blocks: reads collect whatever has
// arrived, and tests wait for a condition with pumpUntil, so the engine's loop keeps running in
// the same thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace brevan::test {

class TestClient {
 public:
  TestClient() = default;
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  TestClient(TestClient&& other) noexcept { *this = std::move(other); }
  TestClient& operator=(TestClient&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(in_, other.in_);
    std::swap(eof_, other.eof_);
    std::swap(reset_, other.reset_);
    return *this;
  }
  ~TestClient() { close(); }

  // Starts a non-blocking connect to host:port, optionally from a given local address.
  bool connect(int port, const char* host = "127.0.0.1", const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &addr.sin_addr);
    int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return rc == 0 || errno == EINPROGRESS;
  }

  // Adopts an already connected descriptor (an accepted data connection).
  void adopt(int fd) {
    close();
    fd_ = fd;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }

  // Sends everything (loopback buffers are large; retries while the socket is busy).
  bool send(const std::string& bytes) {
    size_t done = 0;
    for (int spins = 0; done < bytes.size() && spins < 100000; ++spins) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0)
        done += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ENOTCONN)
        return false;
    }
    return done == bytes.size();
  }
  bool sendLine(const std::string& line) { return send(line + "\r\n"); }
  bool sendUrgent(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_OOB | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Collects what has arrived; true when something new came or the peer closed.
  bool poll() {
    if (fd_ < 0) return false;
    bool any = false;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        any = true;
        continue;
      }
      if (n == 0) {
        any = any || !eof_;
        eof_ = true;
      } else if (errno == ECONNRESET) {
        eof_ = true;
        reset_ = true;
      }
      return any;
    }
  }
  // The received bytes so far.
  const std::string& received() {
    poll();
    return in_;
  }
  // Complete CR LF lines received so far (the text before each CR LF).
  std::vector<std::string> lines() {
    poll();
    std::vector<std::string> out;
    size_t from = 0, at;
    while ((at = in_.find("\r\n", from)) != std::string::npos) {
      out.push_back(in_.substr(from, at - from));
      from = at + 2;
    }
    return out;
  }
  size_t lineCount() { return lines().size(); }
  bool closedByPeer() {
    poll();
    return eof_;
  }
  bool wasReset() const { return reset_; }
  void clear() { in_.clear(); }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Abortive close: the peer sees a reset.
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  int localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
  bool reset_ = false;
};

// A listening socket for tests that play the client's side of an active-mode data connection.
class TestListener {
 public:
  TestListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
  }
  ~TestListener() { ::close(fd_); }
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;
  int port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // A connection accepted so far, or -1; the caller owns it. Fills the peer's port.
  int tryAccept(int* peerPort = nullptr) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0 && peerPort != nullptr) *peerPort = ntohs(a.sin_port);
    return fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace brevan::test
