// The socket component over real loopback sockets: what the engine relies on in each
// notification, the order of held notifications, graceful close, errors and addresses.
#include "netlet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "event_loop.h"
#include "loop_pump.h"
#include "runtime_error.h"
#include "test_client.h"

namespace brevand {
namespace {

using brevan::test::pumpFor;
using brevan::test::pumpUntil;
using brevan::test::TestClient;
using brevan::test::TestListener;
using namespace std::chrono_literals;

struct Heard {
  const Netlet* element;
  std::string kind;
  int32_t number = 0;
  std::string data;
};

// Records every notification, per element, and lets a test act inside a handler.
class Recorder : public NetletEvents {
 public:
  std::vector<Heard> heard;
  std::function<void(Netlet&, int32_t requestId, int32_t remoteAddress, int16_t remotePort)>
      onRequest;
  std::function<void(Netlet&, const std::string& kind)> onNote;

  void ConnectionRequest(Netlet& e, int32_t requestId, int32_t remoteAddress, int16_t remotePort,
                         int32_t) override {
    note(e, "ConnectionRequest");
    if (onRequest) onRequest(e, requestId, remoteAddress, remotePort);
  }
  void Connected(Netlet& e) override { note(e, "Connected"); }
  void Sent(Netlet& e) override { note(e, "Sent"); }
  void Received(Netlet& e, std::vector<uint8_t>& data) override {
    note(e, "Received", 0, std::string(data.begin(), data.end()));
  }
  void OOBReceived(Netlet& e, std::vector<uint8_t>& data) override {
    note(e, "OOBReceived", 0, std::string(data.begin(), data.end()));
  }
  void Closed(Netlet& e) override { note(e, "Closed"); }
  void PeerClosed(Netlet& e, int32_t) override { note(e, "PeerClosed"); }
  void Error(Netlet& e, int32_t number, std::string&, std::string&, int32_t) override {
    note(e, "Error", number);
  }

  // The kinds heard from one element in order; runs of Received count once, since the kernel
  // decides how a stream is cut.
  std::vector<std::string> kinds(const Netlet& e) const {
    std::vector<std::string> out;
    for (const Heard& h : heard) {
      if (h.element != &e) continue;
      if (h.kind == "Received" && !out.empty() && out.back() == "Received") continue;
      out.push_back(h.kind);
    }
    return out;
  }
  size_t count(const Netlet& e, const std::string& kind) const {
    size_t n = 0;
    for (const Heard& h : heard) n += h.element == &e && h.kind == kind;
    return n;
  }
  std::string data(const Netlet& e, const std::string& kind = "Received") const {
    std::string out;
    for (const Heard& h : heard)
      if (h.element == &e && h.kind == kind) out += h.data;
    return out;
  }
  const Heard* first(const Netlet& e, const std::string& kind) const {
    for (const Heard& h : heard)
      if (h.element == &e && h.kind == kind) return &h;
    return nullptr;
  }

 private:
  void note(Netlet& e, const char* kind, int32_t number = 0, std::string data = {}) {
    heard.push_back(Heard{&e, kind, number, std::move(data)});
    if (onNote) onNote(e, kind);
  }
};

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / 4093) % 251);
  return bytes;
}

std::string asText(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

int socketOption(int fd, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  getsockopt(fd, SOL_SOCKET, option, &value, &len);
  return value;
}

int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Waits, without running the loop, until the kernel has something for the element's socket
// (bytes or the peer's reset), so that the element has not looked at it yet.
bool waitUntilReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 5000) == 1;
}

int unreadBytes(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// A port on which nothing listens (taken from the kernel, then given back).
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A connected client whose receive buffer is small, so that a reader that does not read really
// holds the sender's bytes back instead of letting the kernel swallow megabytes.
int connectWithSmallWindow(int port, int receiveBuffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class NetletTest : public testing::Test {
 protected:
  // Listens on a free port and accepts every request onto `into`; returns the port.
  int listenInto(Netlet& into) {
    if (listener_.SocketHandle() < 0) listener_.Listen("0");
    rec_.onRequest = [&into](Netlet&, int32_t requestId, int32_t, int16_t) {
      into.Accept(requestId);
    };
    return static_cast<uint16_t>(listener_.LocalPort());
  }

  // Connects a client to `conn` and waits until the element has taken the connection (and,
  // unless the element is held, reported Connected).
  bool connectClient(TestClient& client, Netlet& conn, int receiveBuffer = 0) {
    int port = listenInto(conn);
    if (receiveBuffer > 0) {
      int fd = connectWithSmallWindow(port, receiveBuffer);
      if (fd < 0) return false;
      client.adopt(fd);
    } else if (!client.connect(port)) {
      return false;
    }
    if (conn.HoldEvents()) return pumpUntil(loop_, [&] { return conn.SocketHandle() >= 0; });
    return pumpUntil(loop_, [&] { return rec_.count(conn, "Connected") == 1; });
  }

  EventLoop loop_;
  Recorder rec_;
  Netlet listener_{loop_, rec_};
};

TEST_F(NetletTest, SentComesOnlyOnceEveryByteOfALargeSendHasGone) {
  Netlet conn(loop_, rec_);
  TestClient reader;
  ASSERT_TRUE(connectClient(reader, conn, 64 * 1024));
  const std::vector<uint8_t> data = pattern(8 << 20);
  ASSERT_TRUE(conn.CanSend());
  conn.Send(data);
  EXPECT_FALSE(conn.CanSend());

  // The reader takes small pieces with loop turns in between. Once Sent is heard, whatever the
  // reader has not read yet must fit in the two kernel buffers between them.
  std::string got;
  got.reserve(data.size());
  char piece[16 * 1024];
  size_t unreadAtSent = 0;
  size_t kernelAtSent = 0;
  bool canSendWhileOwed = false;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    loop_.runOnce(0);
    if (rec_.count(conn, "Sent") == 0) {
      canSendWhileOwed = canSendWhileOwed || conn.CanSend();
    } else if (kernelAtSent == 0) {
      unreadAtSent = data.size() - got.size();
      kernelAtSent = static_cast<size_t>(socketOption(reader.fd(), SO_RCVBUF)) + 64 * 1024;
      if (conn.SocketHandle() >= 0) kernelAtSent += socketOption(conn.SocketHandle(), SO_SNDBUF);
    }
    ssize_t n = recv(reader.fd(), piece, sizeof piece, 0);
    if (n > 0) got.append(piece, static_cast<size_t>(n));
  }
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == asText(data)) << "the bytes arrived changed or out of order";
  EXPECT_FALSE(canSendWhileOwed);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(conn, "Sent") > 0; }));
  if (kernelAtSent != 0) {
    EXPECT_LE(unreadAtSent, kernelAtSent);
  }
  pumpFor(loop_, 20ms);
  EXPECT_EQ(rec_.count(conn, "Sent"), 1u);
  EXPECT_TRUE(conn.CanSend());
}

TEST_F(NetletTest, EmptySendEarnsItsSentInOrderBehindEarlierBytes) {
  Netlet conn(loop_, rec_);
  TestClient reader;
  ASSERT_TRUE(connectClient(reader, conn, 64 * 1024));

  conn.Send(std::vector<uint8_t>{});
  EXPECT_FALSE(conn.CanSend());
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(conn, "Sent") == 1; }));
  EXPECT_TRUE(conn.CanSend());

  // Behind bytes that the reader holds back, an empty send waits for them.
  const std::vector<uint8_t> data = pattern(8 << 20);
  conn.Send(data);
  conn.Send(std::vector<uint8_t>{});
  pumpFor(loop_, 100ms);
  EXPECT_EQ(rec_.count(conn, "Sent"), 1u);
  EXPECT_FALSE(conn.CanSend());
  ASSERT_TRUE(pumpUntil(
      loop_, [&] { return reader.received().size() == data.size(); }, 60s));
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(conn, "Sent") == 3; }));
  EXPECT_TRUE(conn.CanSend());
  EXPECT_TRUE(reader.received() == asText(data));
}

TEST_F(NetletTest, NotificationsNeverArriveInsideTheCall) {
  Netlet conn(loop_, rec_);
  int port = listenInto(conn);
  bool heardInsideAccept = true;
  rec_.onRequest = [&](Netlet&, int32_t requestId, int32_t, int16_t) {
    size_t before = rec_.heard.size();
    conn.Accept(requestId);
    heardInsideAccept = rec_.heard.size() != before;
  };
  TestClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(conn, "Connected") == 1; }));
  EXPECT_FALSE(heardInsideAccept);

  size_t before = rec_.heard.size();
  conn.Send(std::string("abc"));
  EXPECT_EQ(rec_.heard.size(), before) << "Sent inside Send";
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(conn, "Sent") == 1; }));

  before = rec_.heard.size();
  conn.Close();
  EXPECT_EQ(rec_.heard.size(), before) << "Closed inside Close";
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(conn, "Closed") == 1; }));

  TestListener peer;
  Netlet out(loop_, rec_);
  before = rec_.heard.size();
  out.Connect("127.0.0.1", std::to_string(peer.port()), "");
  EXPECT_EQ(rec_.heard.size(), before) << "Connected inside Connect";
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(out, "Connected") == 1; }));

  Netlet refused(loop_, rec_);
  before = rec_.heard.size();
  refused.Connect("127.0.0.1", std::to_string(closedPort()), "");
  EXPECT_EQ(rec_.heard.size(), before) << "Error inside Connect";
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(refused, "Closed") == 1; }));
}

TEST_F(NetletTest, HeldNotificationsFollowInOrderOnceReleased) {
  Netlet conn(loop_, rec_);
  conn.SetHoldEvents(true);
  TestClient client;
  ASSERT_TRUE(connectClient(client, conn));
  ASSERT_TRUE(client.send("hello"));
  client.shutdownWrite();
  conn.Send(std::string("reply"));
  pumpFor(loop_, 100ms);
  EXPECT_TRUE(rec_.kinds(conn).empty());

  conn.SetHoldEvents(false);
  EXPECT_TRUE(rec_.kinds(conn).empty()) << "delivered inside SetHoldEvents";
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(conn, "Closed") == 1; }));
  EXPECT_EQ(rec_.kinds(conn),
            (std::vector<std::string>{"Connected", "Sent", "Received", "PeerClosed", "Closed"}));
  EXPECT_EQ(rec_.data(conn), "hello");
  EXPECT_TRUE(pumpUntil(loop_, [&] { return client.closedByPeer(); }));
  EXPECT_EQ(client.received(), "reply");
}

TEST_F(NetletTest, AcceptOnAHeldElementDropsWhatWasHeldForTheOldConnection) {
  Netlet conn(loop_, rec_);
  conn.SetHoldEvents(true);
  TestClient first;
  ASSERT_TRUE(connectClient(first, conn));
  ASSERT_TRUE(first.send("old"));
  first.shutdownWrite();

  TestClient second;
  ASSERT_TRUE(second.connect(static_cast<uint16_t>(listener_.LocalPort())));
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(listener_, "ConnectionRequest") == 2; }));
  ASSERT_TRUE(second.send("new"));
  second.shutdownWrite();
  pumpFor(loop_, 50ms);
  EXPECT_TRUE(rec_.kinds(conn).empty());

  conn.SetHoldEvents(false);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(conn, "Closed") == 1; }));
  pumpFor(loop_, 20ms);
  EXPECT_EQ(rec_.kinds(conn),
            (std::vector<std::string>{"Connected", "Received", "PeerClosed", "Closed"}));
  EXPECT_EQ(rec_.data(conn), "new");
  // The replaced connection was closed gracefully, its unread bytes notwithstanding.
  ASSERT_TRUE(pumpUntil(loop_, [&] { return first.closedByPeer(); }));
  EXPECT_FALSE(first.wasReset());
}

TEST_F(NetletTest, OwnCloseIsGracefulAndFollowedByClosed) {
  Netlet conn(loop_, rec_);
  TestClient client;
  ASSERT_TRUE(connectClient(client, conn));
  // The client's bytes wait unread in the element's socket when it closes: a plain close would
  // answer them with a reset that destroys the reply still on its way.
  ASSERT_TRUE(client.send("QUIT\r\n"));
  ASSERT_TRUE(waitUntilReadable(conn.SocketHandle()));
  ASSERT_GT(unreadBytes(conn.SocketHandle()), 0);
  const std::vector<uint8_t> reply = pattern(4 << 20);
  conn.Send(reply);
  conn.Close();
  EXPECT_EQ(conn.SocketHandle(), -1);
  EXPECT_EQ(rec_.count(conn, "Closed"), 0u);

  ASSERT_TRUE(pumpUntil(
      loop_, [&] { return client.closedByPeer(); }, 30s));
  EXPECT_FALSE(client.wasReset());
  EXPECT_TRUE(client.received() == asText(reply)) << "got " << client.received().size();
  EXPECT_EQ(rec_.kinds(conn), (std::vector<std::string>{"Connected", "Closed"}));

  // A second Close, and Close on an element that never held a socket, do nothing.
  conn.Close();
  Netlet empty(loop_, rec_);
  empty.Close();
  pumpFor(loop_, 30ms);
  EXPECT_EQ(rec_.count(conn, "Closed"), 1u);
  EXPECT_TRUE(rec_.kinds(empty).empty());
}

TEST_F(NetletTest, PeerClosedThenClosedAfterAllDataIsReported) {
  Netlet conn(loop_, rec_);
  TestClient client;
  ASSERT_TRUE(connectClient(client, conn));
  const std::vector<uint8_t> data = pattern(1 << 20);
  ASSERT_TRUE(client.send(asText(data)));
  client.close();
  ASSERT_TRUE(pumpUntil(
      loop_, [&] { return rec_.count(conn, "Closed") == 1; }, 20s));
  EXPECT_EQ(rec_.kinds(conn),
            (std::vector<std::string>{"Connected", "Received", "PeerClosed", "Closed"}));
  EXPECT_TRUE(rec_.data(conn) == asText(data));
  EXPECT_EQ(conn.SocketHandle(), -1);
}

TEST_F(NetletTest, RefusedConnectGivesErrorThenClosed) {
  Netlet out(loop_, rec_);
  out.Connect("127.0.0.1", std::to_string(closedPort()), "");
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(out, "Closed") == 1; }));
  EXPECT_EQ(rec_.kinds(out), (std::vector<std::string>{"Error", "Closed"}));
  EXPECT_EQ(rec_.first(out, "Error")->number, 10061);
  EXPECT_EQ(out.SocketHandle(), -1);
}

TEST_F(NetletTest, ListenFailuresCarryTheirNumbers) {
  Netlet first(loop_, rec_);
  first.Listen("0");
  std::string taken = std::to_string(static_cast<uint16_t>(first.LocalPort()));
  Netlet second(loop_, rec_);
  try {
    second.Listen(taken);
    FAIL() << "Listen on a taken port succeeded";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 10048);
  }
  EXPECT_EQ(second.SocketHandle(), -1);
  for (const char* bad : {"", "abc", "65536", "-1"}) {
    EXPECT_THROW(second.Listen(bad), RuntimeError) << bad;
  }
}

TEST_F(NetletTest, SendWithoutAConnectionThrows) {
  Netlet never(loop_, rec_);
  EXPECT_THROW(never.Send(std::string("x")), RuntimeError);
  Netlet listening(loop_, rec_);
  listening.Listen("0");
  EXPECT_THROW(listening.Send(std::string("x")), RuntimeError);

  Netlet conn(loop_, rec_);
  TestClient client;
  ASSERT_TRUE(connectClient(client, conn));
  conn.Close();
  EXPECT_THROW(conn.Send(std::string("x")), RuntimeError);
  EXPECT_FALSE(conn.CanSend());
}

TEST_F(NetletTest, SendingToAResetPeerGivesErrorWithoutSigpipe) {
  // The default disposition kills the process on a write to a reset connection.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  Netlet conn(loop_, rec_);
  TestClient client;
  ASSERT_TRUE(connectClient(client, conn));
  client.reset();
  ASSERT_TRUE(waitUntilReadable(conn.SocketHandle()));
  const std::vector<uint8_t> data = pattern(1 << 20);
  conn.Send(data);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(conn, "Closed") == 1; }));
  EXPECT_EQ(rec_.kinds(conn), (std::vector<std::string>{"Connected", "Error", "Closed"}));
  EXPECT_EQ(rec_.first(conn, "Error")->number, 10054);
  std::signal(SIGPIPE, previous);
}

TEST_F(NetletTest, UrgentByteIsToldByOOBReceivedAndStaysInTheStream) {
  // Sent as urgent: a whole line (as Python's ftplib sends ABOR, so that the line feed is the
  // urgent byte), and one byte between ordinary ones (the Telnet synch before ABOR).
  struct Case {
    const char* before;
    const char* urgent;
    const char* after;
  };
  for (const Case& c :
       {Case{"", "ABOR\r\n", "NOOP\r\n"}, Case{"\xff\xf4\xff", "\xf2", "ABOR\r\n"}}) {
    rec_.heard.clear();  // each case's element may reuse the last one's address
    Netlet conn(loop_, rec_);
    TestClient client;
    ASSERT_TRUE(connectClient(client, conn));
    ASSERT_TRUE(client.send(c.before));
    ASSERT_TRUE(client.sendUrgent(c.urgent));
    ASSERT_TRUE(client.send(c.after));
    std::string whole = std::string(c.before) + c.urgent + c.after;
    ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.data(conn) == whole; }))
        << testing::PrintToString(rec_.data(conn));
    ASSERT_EQ(rec_.count(conn, "OOBReceived"), 1u);
    const std::string urgent = c.urgent;
    EXPECT_EQ(rec_.data(conn, "OOBReceived"), urgent.substr(urgent.size() - 1));
    // Told when reading reaches the urgent byte: after every byte before it.
    std::string beforeNote;
    for (const Heard& h : rec_.heard) {
      if (h.element != &conn) continue;
      if (h.kind == "OOBReceived") break;
      beforeNote += h.data;
    }
    EXPECT_EQ(beforeNote, whole.substr(0, std::string(c.before).size() + urgent.size() - 1));
  }
}

TEST_F(NetletTest, AddressesOfTheConnectionAndItsRequest) {
  Netlet conn(loop_, rec_);
  int port = listenInto(conn);
  int32_t remoteAddress = 0;
  int16_t remotePort = 0;
  int32_t listenerAddressInRequest = 0;
  rec_.onRequest = [&](Netlet& listener, int32_t requestId, int32_t address, int16_t fromPort) {
    remoteAddress = address;
    remotePort = fromPort;
    listenerAddressInRequest = listener.LocalAddress();
    conn.Accept(requestId);
  };
  TestClient client;
  ASSERT_TRUE(client.connect(port, "127.0.0.3", "127.0.0.2"));
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(conn, "Connected") == 1; }));
  EXPECT_EQ(remoteAddress, 0x7F000002);
  EXPECT_EQ(static_cast<uint16_t>(remotePort), client.localPort());
  EXPECT_EQ(listenerAddressInRequest, 0x7F000003);
  EXPECT_EQ(conn.LocalAddress(), 0x7F000003);
  EXPECT_EQ(static_cast<uint16_t>(conn.LocalPort()), port);
  EXPECT_FALSE(conn.LocalHostName().empty());
}

TEST_F(NetletTest, LocalPortReadsAsSixteenSignedBits) {
  // The kernel's ephemeral ports lie above 32767; a low one is found by trying.
  Netlet high(loop_, rec_);
  high.Listen("0");
  int highPort = boundPort(high.SocketHandle());
  ASSERT_GT(highPort, 32767);
  EXPECT_EQ(high.LocalPort(), static_cast<int16_t>(highPort));
  EXPECT_LT(high.LocalPort(), 0);

  Netlet low(loop_, rec_);
  for (int port = 23000; port < 23100 && low.SocketHandle() < 0; ++port) {
    try {
      low.Listen(std::to_string(port));
    } catch (const RuntimeError&) {
    }
  }
  ASSERT_GE(low.SocketHandle(), 0);
  EXPECT_GE(low.LocalPort(), 23000);
  EXPECT_LT(low.LocalPort(), 23100);
}

TEST_F(NetletTest, NoDelayDecidesWhetherSmallPiecesLeaveAtOnce) {
  auto noDelayOf = [](const Netlet& e) {
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(e.SocketHandle(), IPPROTO_TCP, TCP_NODELAY, &value, &len);
    return value != 0;
  };
  Netlet accepted(loop_, rec_);
  TestClient client;
  ASSERT_TRUE(connectClient(client, accepted));
  EXPECT_TRUE(noDelayOf(accepted));

  TestListener peer;
  Netlet packed(loop_, rec_);
  packed.NoDelay = false;
  packed.Connect("127.0.0.1", std::to_string(peer.port()), "");
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(packed, "Connected") == 1; }));
  EXPECT_FALSE(noDelayOf(packed));
}

TEST_F(NetletTest, FormatAddressGivesDottedTextFirstOctetHighest) {
  struct Case {
    int32_t number;
    const char* text;
  };
  for (const Case& c : {Case{0x7F000001, "127.0.0.1"}, Case{0x0A000102, "10.0.1.2"},
                        Case{static_cast<int32_t>(0xC0A80A01), "192.168.10.1"},
                        Case{-1, "255.255.255.255"}, Case{0, "0.0.0.0"}}) {
    Netlet formatter(loop_, rec_);
    formatter.NumericAddress = c.number;
    formatter.FormatAddress();
    EXPECT_EQ(formatter.AddressText(), c.text);
  }
}

// Active-mode data connections come from local port 20 where the process may bind it, and from
// any port otherwise.

// Connects `data` from port 20 to the peer's listener; returns the source port the peer saw
// (-1 when no connection came up) and keeps the peer's end in `accepted`.
int sourcePortSeenByPeer(EventLoop& loop, Recorder& rec, Netlet& data, TestListener& peer,
                         TestClient& accepted) {
  data.ReuseAddress = true;
  data.Connect("127.0.0.1", " " + std::to_string(peer.port()), "20");
  int fd = -1;
  int peerPort = -1;
  bool up = pumpUntil(loop, [&] {
    if (fd < 0) fd = peer.tryAccept(&peerPort);
    return fd >= 0 && rec.count(data, "Connected") == 1;
  });
  if (fd >= 0) accepted.adopt(fd);
  return up ? peerPort : -1;
}

class ConnectFromPort20Test : public NetletTest {
 protected:
  int connectAndSeeSourcePort(Netlet& data, TestListener& peer) {
    accepted_.emplace_back();
    return sourcePortSeenByPeer(loop_, rec_, data, peer, accepted_.back());
  }
  std::vector<TestClient> accepted_;
};

TEST_F(ConnectFromPort20Test, BindsPort20WhenPrivileged) {
  if (geteuid() != 0) GTEST_SKIP() << "binding port 20 needs root";
  TestListener peer;
  Netlet data(loop_, rec_);
  EXPECT_EQ(connectAndSeeSourcePort(data, peer), 20);
  EXPECT_EQ(data.LocalPort(), 20);
  // The same pair (port 20 to the same peer port) is taken: the next one comes from elsewhere.
  Netlet again(loop_, rec_);
  int second = connectAndSeeSourcePort(again, peer);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, 20);

  // Once the first has closed (its port still held by TIME_WAIT), the next transfer to another
  // client port binds port 20 again.
  data.Close();
  accepted_.front().close();
  ASSERT_TRUE(pumpUntil(loop_, [&] { return rec_.count(data, "Closed") == 1; }));
  TestListener nextPeer;
  Netlet next(loop_, rec_);
  EXPECT_EQ(connectAndSeeSourcePort(next, nextPeer), 20);
}

TEST(ConnectFromPort20FallbackTest, ConnectsFromAnotherPortWithoutPrivilege) {
  // Run as an ordinary user in a child process, so that nothing global (such as a blocker on
  // port 20) disturbs other tests.
  std::ifstream limit("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int unprivilegedStart = 1024;
  limit >> unprivilegedStart;
  if (unprivilegedStart <= 20) GTEST_SKIP() << "any user may bind port 20 on this system";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    int code = 2;
    {
      EventLoop loop;
      Recorder rec;
      TestListener peer;
      TestClient accepted;
      Netlet data(loop, rec);
      int source = sourcePortSeenByPeer(loop, rec, data, peer, accepted);
      if (source > 0) code = source == 20 ? 1 : 0;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: bound port 20 without privilege, 2: no connection, 3: could not drop privileges";
}

TEST_F(NetletTest, UnloadedElementReportsNothingMore) {
  NetletArray array(loop_, rec_);
  Netlet& out = array.Load(1);
  const Netlet* gone = &out;
  out.Connect("127.0.0.1", std::to_string(closedPort()), "");
  array.Unload(1);
  pumpFor(loop_, 50ms);
  for (const Heard& h : rec_.heard) EXPECT_NE(h.element, gone) << h.kind;
}

TEST_F(NetletTest, HandlerMayUnloadTheElementThatReports) {
  NetletArray array(loop_, rec_);
  Netlet& conn = array.Load(7);
  const Netlet* gone = &conn;
  TestClient client;
  ASSERT_TRUE(connectClient(client, conn));
  rec_.onNote = [&](Netlet& e, const std::string& kind) {
    if (&e == gone && kind == "Received") array.Unload(e.Index());
  };
  ASSERT_TRUE(client.send("bye"));
  client.close();
  ASSERT_TRUE(pumpUntil(loop_, [&] { return array.Find(7) == nullptr; }));
  pumpFor(loop_, 30ms);
  EXPECT_EQ(rec_.kinds(*gone), (std::vector<std::string>{"Connected", "Received"}));
}

TEST(NetletArrayTest, ElementZeroAlwaysExistsAndIndexesAreInOrder) {
  EventLoop loop;
  Recorder rec;
  NetletArray array(loop, rec);
  ASSERT_NE(array.Find(0), nullptr);
  EXPECT_EQ(array.Indexes(), std::vector<int16_t>{0});

  EXPECT_EQ(array.Load(5).Index(), 5);
  array.Load(32767);
  array.Load(3);
  EXPECT_EQ(array.Indexes(), (std::vector<int16_t>{0, 3, 5, 32767}));
  EXPECT_EQ(array.Count(), 4u);
  EXPECT_EQ(&array(3), array.Find(3));

  for (int32_t index : {0, 5, -1, 32768, 70000}) {
    EXPECT_THROW(array.Load(index), RuntimeError) << index;
  }
  array.Unload(0);
  array.Unload(3);
  array.Unload(3);
  EXPECT_EQ(array.Indexes(), (std::vector<int16_t>{0, 5, 32767}));
  EXPECT_THROW(array(3), RuntimeError);
  EXPECT_EQ(array.Find(40000), nullptr);
  EXPECT_EQ(array.Load(3).Index(), 3);
}

}  // namespace
}  // namespace brevand
