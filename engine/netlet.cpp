#include "netlet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "netlet_errors.h"
#include "runtime_error.h"

namespace brevand {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerReport = 4;
constexpr size_t kBulkRead = 16 * 1024;
constexpr int kAcceptBurst = 64;
constexpr int kAcceptRetryMs = 200;
constexpr auto kLingerLimit = std::chrono::seconds(5);

// Connections taken from the kernel and offered through ConnectionRequest, by request id.
// Only valid while the listener's handler runs.
thread_local std::unordered_map<int32_t, int> pendingRequests;
// Listeners that stopped accepting because the process ran out of descriptors.
thread_local std::vector<Netlet*> pausedListeners;

char scratch[kReadChunk];  // the loop's one thread reads into it

bool parsePort(const std::string& text, int& port) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  size_t digits = 0;
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    if (value > 65535) return false;
  }
  while (i < text.size() && text[i] == ' ') ++i;
  if (digits == 0 || i != text.size()) return false;
  port = static_cast<int>(value);
  return true;
}

int socketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
  return err;
}

sockaddr_in localName(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd >= 0) getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return addr;
}

}  // namespace

// Finishes graceful closes: sends what an element still held, shuts the connection down and
// reads until the peer closes too (or a few seconds pass), so that closing a connection with
// unread input never turns into a reset that destroys the last reply.
class NetletLinger {
 public:
  static NetletLinger& of(EventLoop& loop) {
    auto& slot = all()[&loop];
    if (!slot) {
      slot = std::make_unique<NetletLinger>(loop);
      loop.atDestroy([&loop] { all().erase(&loop); });
    }
    return *slot;
  }

  explicit NetletLinger(EventLoop& loop) : loop_(loop) {}
  ~NetletLinger() {
    for (auto& [fd, e] : entries_) {
      loop_.unwatch(fd);
      close(fd);
    }
    if (sweep_ != 0) loop_.cancelTimer(sweep_);
  }

  void add(int fd, std::vector<uint8_t> out, size_t head) {
    Entry& e = entries_[fd];
    e.out = std::move(out);
    e.head = head;
    e.deadline = std::chrono::steady_clock::now() + kLingerLimit;
    if (e.head >= e.out.size()) shutdownWrite(fd, e);
    loop_.watch(fd, interestOf(e), [this, fd](uint32_t ev) { onReady(fd, ev); });
    if (sweep_ == 0) sweep_ = loop_.addTimer(1000, [this] { sweep(); });
  }

 private:
  struct Entry {
    std::vector<uint8_t> out;
    size_t head = 0;
    bool shut = false;
    std::chrono::steady_clock::time_point deadline;
  };

  static uint32_t interestOf(const Entry& e) {
    return EventLoop::kReadable | (e.shut ? 0 : EventLoop::kWritable);
  }

  static void shutdownWrite(int fd, Entry& e) {
    e.out.clear();
    e.out.shrink_to_fit();
    e.head = 0;
    e.shut = true;
    shutdown(fd, SHUT_WR);
  }

  void onReady(int fd, uint32_t ev) {
    auto it = entries_.find(fd);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    if (!e.shut && (ev & EventLoop::kWritable)) {
      while (e.head < e.out.size()) {
        ssize_t n = send(fd, e.out.data() + e.head, e.out.size() - e.head, MSG_NOSIGNAL);
        if (n > 0) {
          e.head += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          break;
        } else {
          finish(fd);
          return;
        }
      }
      if (e.head >= e.out.size()) {
        shutdownWrite(fd, e);
        loop_.modify(fd, interestOf(e));
      }
    }
    if (ev & (EventLoop::kReadable | EventLoop::kHangup)) {
      for (int i = 0; i < 16; ++i) {
        ssize_t n = recv(fd, scratch, sizeof scratch, 0);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        finish(fd);  // end of stream or error: the peer is done with us
        return;
      }
    }
  }

  void finish(int fd) {
    loop_.unwatch(fd);
    close(fd);
    entries_.erase(fd);
    Netlet::descriptorFreed();
  }

  void sweep() {
    auto now = std::chrono::steady_clock::now();
    std::vector<int> expired;
    for (auto& [fd, e] : entries_)
      if (now >= e.deadline) expired.push_back(fd);
    for (int fd : expired) finish(fd);
    if (entries_.empty()) {
      loop_.cancelTimer(sweep_);
      sweep_ = 0;
    }
  }

  static std::unordered_map<EventLoop*, std::unique_ptr<NetletLinger>>& all() {
    thread_local std::unordered_map<EventLoop*, std::unique_ptr<NetletLinger>> lingers;
    return lingers;
  }

  EventLoop& loop_;
  std::unordered_map<int, Entry> entries_;
  EventLoop::TimerId sweep_ = 0;
};

// Lets a notification handler destroy the element that delivers it: the element clears the
// flag from its destructor, and the delivering code stops touching it.
class Netlet::AliveGuard {
 public:
// The pointer to the guard never outlives it: the destructor takes it back.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
  explicit AliveGuard(Netlet& self) : self_(self) {
    self_.alive_ = &alive_;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  ~AliveGuard() {
    if (alive_) self_.alive_ = nullptr;
  }
  AliveGuard(const AliveGuard&) = delete;
  AliveGuard& operator=(const AliveGuard&) = delete;
  bool alive() const {
    return alive_;
  }

 private:
  Netlet& self_;
  bool alive_ = true;
};

Netlet::Netlet(EventLoop& loop, NetletEvents& events, int16_t index)
    : loop_(loop), events_(events), index_(index) {}

Netlet::~Netlet() {
  if (alive_ != nullptr) *alive_ = false;
  if (retryTimer_ != 0) loop_.cancelTimer(retryTimer_);
  std::erase(pausedListeners, this);
  releaseSocket(true);
}

void Netlet::descriptorFreed() {
  if (pausedListeners.empty()) return;
  std::vector<Netlet*> paused;
  paused.swap(pausedListeners);
  for (Netlet* listener : paused) listener->resumeAccepting();
}

void Netlet::Listen(const std::string& port) {
  int portNumber = 0;
  if (!parsePort(port, portNumber)) throw RuntimeError(10022, "Invalid port: " + port);
  if (fd_ >= 0) throw RuntimeError(10056, "The element already holds a socket");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throwSocketError(errno, "socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(portNumber));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, SOMAXCONN) < 0) {
    int err = errno;
    close(fd);
    throwSocketError(err, "listen");
  }
  fd_ = fd;
  listening_ = true;
  updateInterest();
}

void Netlet::Accept(int32_t requestId) {
  auto it = pendingRequests.find(requestId);
  if (it == pendingRequests.end()) throw RuntimeError(10038, "No such connection request");
  int fd = it->second;
  pendingRequests.erase(it);
  adopt(fd, false);
}

void Netlet::Connect(const std::string& host, const std::string& port,
                     const std::string& localPort) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  int portNumber = 0;
  bool valid = inet_pton(AF_INET, host.c_str(), &target.sin_addr) == 1 &&
               parsePort(port, portNumber) && portNumber != 0;
  target.sin_port = htons(static_cast<uint16_t>(portNumber));
  int local = 0;
  if (!localPort.empty() && !parsePort(localPort, local)) local = 0;

  int err = valid ? 0 : EADDRNOTAVAIL;
  int fd = -1;
  bool done = false;
  // Two tries: from the asked local port, then (not privileged, or the pair is still taken) from
  // any free port, so active mode works for an operator who is not root.
  for (int attempt = 0; valid && attempt < 2 && !done; ++attempt) {
    int bindPort = attempt == 0 ? local : 0;
    if (attempt == 1 && local == 0) break;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      break;
    }
    int one = 1;
    if (ReuseAddress) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bindPort != 0) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(INADDR_ANY);
      from.sin_port = htons(static_cast<uint16_t>(bindPort));
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0) {
        err = errno;
        close(fd);
        fd = -1;
        continue;
      }
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 ||
        errno == EINPROGRESS) {
      err = 0;
      done = true;
    } else {
      err = errno;
      close(fd);
      fd = -1;
      if (err != EADDRINUSE && err != EADDRNOTAVAIL) break;
    }
  }
  if (fd >= 0 && done) {
    adopt(fd, true);
    return;
  }
  // The failure is the connection's own news: Error, then Closed, from the loop.
  releaseSocket(true);
  if (hold_) notes_.clear();
  queue(Note::Error, winsockNumber(err));
  queue(Note::Closed);
}

void Netlet::adopt(int fd, bool connecting) {
  releaseSocket(true);
  // A new connection never sees what was held for the previous one.
  if (hold_) notes_.clear();
  fd_ = fd;
  connecting_ = connecting;
  int one = 1;
  if (NoDelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Urgent data stays in the stream: a client may send a whole "ABOR" line as urgent data, and
  // none of its bytes may go missing from the command line.
  setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  urgentReported_ = false;
  updateInterest();
  if (!connecting) queue(Note::Connected);
}

void Netlet::Send(const std::vector<uint8_t>& data) {
  sendBytes(data.data(), data.size());
}

void Netlet::Send(const std::string& data) {
  sendBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

void Netlet::sendBytes(const uint8_t* data, size_t size) {
  if (fd_ < 0 || listening_) throw RuntimeError(kWsaNotConnected, "Send without a connection");
  size_t done = 0;
  if (outHead_ >= out_.size() && !connecting_) {
    while (done < size) {
      ssize_t n = send(fd_, data + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // would block, or an error that the next readiness report will deliver
      }
    }
  }
  ++owedSents_;
  if (done == size && outHead_ >= out_.size()) {
    queue(Note::Sent);
    return;
  }
  if (outHead_ >= out_.size()) {
    out_.clear();
    outHead_ = 0;
  }
  out_.insert(out_.end(), data + done, data + size);
  sendEnds_.push_back(out_.size());
  updateInterest();
}

void Netlet::Close() {
  if (fd_ < 0) return;
  releaseSocket(true);
  notes_.clear();
  queue(Note::Closed);
}

void Netlet::releaseSocket(bool graceful) {
  owedSents_ = 0;
  sendEnds_.clear();
  connecting_ = false;
  if (fd_ < 0) return;
  loop_.unwatch(fd_);
  interest_ = 0;
  int fd = fd_;
  fd_ = -1;
  std::erase(pausedListeners, this);
  acceptPaused_ = false;
  if (listening_ || !graceful) {
    listening_ = false;
    close(fd);
    out_.clear();
    outHead_ = 0;
    descriptorFreed();
    return;
  }
  NetletLinger::of(loop_).add(fd, std::move(out_), outHead_);
  out_ = {};
  outHead_ = 0;
}

std::string Netlet::LocalHostName() const {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) < 0) return "localhost";
  return name;
}

int32_t Netlet::LocalAddress() const {
  sockaddr_in addr = localName(requestFd_ >= 0 ? requestFd_ : fd_);
  return static_cast<int32_t>(ntohl(addr.sin_addr.s_addr));
}

int16_t Netlet::LocalPort() const {
  sockaddr_in addr = localName(fd_);
  return static_cast<int16_t>(ntohs(addr.sin_port));
}

void Netlet::FormatAddress() {
  in_addr addr{};
  addr.s_addr = htonl(static_cast<uint32_t>(NumericAddress));
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof text);
  addressText_ = text;
}

void Netlet::SetHoldEvents(bool hold) {
  if (hold == hold_) return;
  hold_ = hold;
  updateInterest();
  if (!hold_ && !notes_.empty()) defer(loop_);
}

void Netlet::updateInterest() {
  if (fd_ < 0) return;
  uint32_t want = 0;
  if (listening_) {
    if (!acceptPaused_) want = EventLoop::kReadable;
  } else if (connecting_) {
    want = EventLoop::kWritable;
  } else if (!hold_) {
    // Nothing is read while held: the bytes wait in the kernel, in order, until released.
    want = EventLoop::kReadable | EventLoop::kPriority;
    if (outHead_ < out_.size()) want |= EventLoop::kWritable;
  }
  if (want == interest_) return;
  // An element that wants nothing is not watched at all, so a reset peer cannot keep waking
  // the loop while the element is held.
  if (want == 0)
    loop_.unwatch(fd_);
  else if (interest_ == 0)
    loop_.watch(fd_, want, [this](uint32_t ev) { onReady(ev); });
  else
    loop_.modify(fd_, want);
  interest_ = want;
}

void Netlet::queue(Note note, int32_t number, std::vector<uint8_t> data) {
  notes_.push_back(Pending{note, number, std::move(data)});
  if (!hold_) defer(loop_);
}

void Netlet::runDeferred() {
  // Deliver what was queued before this batch, in order; what the handlers queue now waits for
  // the next batch, so one busy connection cannot starve the others. A handler may hold the
  // element again, close it or destroy it.
  AliveGuard guard(*this);
  for (size_t budget = notes_.size(); budget > 0 && !notes_.empty() && !hold_; --budget) {
    Pending p = std::move(notes_.front());
    notes_.erase(notes_.begin());
    deliver(p.note, p.number, p.data);
    if (!guard.alive()) return;
  }
  if (!notes_.empty() && !hold_) defer(loop_);
}

void Netlet::deliver(Note note, int32_t number, std::vector<uint8_t>& data) {
  switch (note) {
    case Note::Connected:
      events_.Connected(*this);
      break;
    case Note::Sent:
      if (owedSents_ > 0) --owedSents_;
      events_.Sent(*this);
      break;
    case Note::Received:
      events_.Received(*this, data);
      break;
    case Note::OOBReceived:
      events_.OOBReceived(*this, data);
      break;
    case Note::PeerClosed:
      events_.PeerClosed(*this, 0);
      break;
    case Note::Closed:
      events_.Closed(*this);
      break;
    case Note::Error: {
      std::string description = "socket error " + std::to_string(number);
      std::string source = "Netlet";
      events_.Error(*this, number, description, source, 0);
      break;
    }
  }
}

void Netlet::onReady(uint32_t events) {
  if (listening_) {
    onListenerReady();
    return;
  }
  if (connecting_) {
    onConnectDone();
    return;
  }
  if (events & EventLoop::kWritable) flush();
  if (fd_ >= 0 && (events & (EventLoop::kReadable | EventLoop::kHangup | EventLoop::kPriority))) {
    readAvailable((events & EventLoop::kPriority) != 0);
  }
}

void Netlet::onListenerReady() {
  for (int i = 0; i < kAcceptBurst && fd_ >= 0 && listening_; ++i) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pauseAccepting();
      }
      return;  // EAGAIN, or a connection that died in the backlog
    }
    int32_t requestId = fd;
    pendingRequests[requestId] = fd;
    requestFd_ = fd;
    AliveGuard guard(*this);
    events_.ConnectionRequest(*this, requestId, static_cast<int32_t>(ntohl(peer.sin_addr.s_addr)),
                              static_cast<int16_t>(ntohs(peer.sin_port)), 0);
    auto it = pendingRequests.find(requestId);
    if (it != pendingRequests.end()) {
      close(it->second);  // nobody accepted it
      pendingRequests.erase(it);
    }
    if (!guard.alive()) return;
    requestFd_ = -1;
  }
}

void Netlet::pauseAccepting() {
  // Out of descriptors: stop asking until one frees up (or a short while passes), so the loop
  // never spins on a listener it cannot serve; waiting clients stay in the kernel's backlog.
  acceptPaused_ = true;
  updateInterest();
  pausedListeners.push_back(this);
  if (retryTimer_ == 0) retryTimer_ = loop_.addTimer(kAcceptRetryMs, [this] { resumeAccepting(); });
}

void Netlet::resumeAccepting() {
  if (retryTimer_ != 0) {
    loop_.cancelTimer(retryTimer_);
    retryTimer_ = 0;
  }
  std::erase(pausedListeners, this);
  if (!acceptPaused_) return;
  acceptPaused_ = false;
  updateInterest();
}

void Netlet::onConnectDone() {
  int err = socketError(fd_);
  if (err != 0) {
    fail(err);
    return;
  }
  connecting_ = false;
  updateInterest();
  queue(Note::Connected);
}

void Netlet::flush() {
  while (outHead_ < out_.size()) {
    ssize_t n = send(fd_, out_.data() + outHead_, out_.size() - outHead_, MSG_NOSIGNAL);
    if (n > 0) {
      outHead_ += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      break;
    } else {
      fail(n < 0 ? errno : EPIPE);
      return;
    }
  }
  size_t done = 0;
  while (done < sendEnds_.size() && sendEnds_[done] <= outHead_) ++done;
  sendEnds_.erase(sendEnds_.begin(), sendEnds_.begin() + static_cast<long>(done));
  if (outHead_ >= out_.size()) {
    out_.clear();
    outHead_ = 0;
    updateInterest();
  }
  for (size_t i = 0; i < done; ++i) queue(Note::Sent);
}

bool Netlet::reportUrgentByte() {
  int atMark = 0;
  if (ioctl(fd_, SIOCATMARK, &atMark) < 0 || atMark == 0) return false;  // bytes before it first
  if (urgentReported_) return true;
  char byte;
  if (recv(fd_, &byte, 1, MSG_PEEK) != 1) return true;
  urgentReported_ = true;
  std::vector<uint8_t> data{static_cast<uint8_t>(byte)};
  if (canDeliverNow())
    deliver(Note::OOBReceived, 0, data);
  else
    queue(Note::OOBReceived, 0, std::move(data));
  return true;
}

void Netlet::readAvailable(bool urgent) {
  bool atMark = false;
  if (urgent) {
    // The handler may hold, close or destroy the element.
    AliveGuard guard(*this);
    atMark = reportUrgentByte();
    if (!guard.alive() || fd_ < 0 || hold_) return;
  }
  // A bulk piece means more is probably on its way: read a few times per readiness report, so a
  // fast upload costs fewer loop turns, but hand each piece over before reading the next.
  static std::vector<uint8_t> delivery;  // reused: one loop thread, one delivery at a time
  for (int reads = 0; reads < kReadsPerReport; ++reads) {
    ssize_t n = recv(fd_, scratch, sizeof scratch, 0);
    if (n > 0) {
      if (atMark) urgentReported_ = false;  // read past the urgent byte
      atMark = false;
      if (!canDeliverNow()) {
        queue(Note::Received, 0, std::vector<uint8_t>(scratch, scratch + n));
        return;
      }
      AliveGuard guard(*this);
      delivery.assign(scratch, scratch + n);
      deliver(Note::Received, 0, delivery);
      // A short piece (a command line) is all there is; a bulk one means a stream in flight.
      if (!guard.alive() || fd_ < 0 || hold_ || static_cast<size_t>(n) < kBulkRead) return;
      continue;
    }
    if (n == 0) {
      endOfStream();
      return;
    }
    if (errno == EAGAIN || errno == EINTR) return;
    fail(errno);
    return;
  }
}

void Netlet::endOfStream() {
  // Everything the peer sent has been reported; what we still owe it goes out before the close.
  releaseSocket(true);
  queue(Note::PeerClosed);
  queue(Note::Closed);
}

void Netlet::fail(int err) {
  releaseSocket(false);
  queue(Note::Error, winsockNumber(err));
  queue(Note::Closed);
}

NetletArray::NetletArray(EventLoop& loop, NetletEvents& events)
    : loop_(loop), events_(events), slots_(kMaxIndex + 1) {
  Load(0);
}

NetletArray::~NetletArray() = default;

Netlet& NetletArray::Load(int32_t index) {
  if (index < 0 || index > kMaxIndex) throw RuntimeError(340, "Element index out of range");
  if (slots_[index]) throw RuntimeError(360, "Element already loaded");
  slots_[index] = std::make_unique<Netlet>(loop_, events_, static_cast<int16_t>(index));
  ++count_;
  return *slots_[index];
}

void NetletArray::Unload(int32_t index) {
  if (index <= 0 || index > kMaxIndex || !slots_[index]) return;
  slots_[index].reset();
  --count_;
}

Netlet* NetletArray::Find(int32_t index) const {
  if (index < 0 || index > kMaxIndex) return nullptr;
  return slots_[index].get();
}

Netlet& NetletArray::operator()(int32_t index) const {
  Netlet* element = Find(index);
  if (element == nullptr) throw RuntimeError(340, "Control array element does not exist");
  return *element;
}

std::vector<int16_t> NetletArray::Indexes() const {
  std::vector<int16_t> result;
  result.reserve(count_);
  for (int i = 0; i <= kMaxIndex && result.size() < count_; ++i)
    if (slots_[i]) result.push_back(static_cast<int16_t>(i));
  return result;
}

}  // namespace brevand
