// The command interpreter on arbitrary arrivals. One engine on a loopback port with a host that
// lets everyone in and ends every transfer at once; one real client session, opened again
// whenever it has ended. Each input is cut into arrivals that go straight to the interpreter of
// that session, then the loop runs a few bounded turns and the client reads what came back.
// The client plays its part in data connections too: it connects to the port of every 227
// reply, and it listens on 127.0.0.1 port 16385 (PORT 127,0,0,1,64,1) when that port is free;
// each data connection sends a few bytes once.
//
// Input: the low two bits of the first byte say how many cut points follow (0-3); each cut
// point byte places a cut at that fraction of the remaining bytes, which are the arrivals. With
// bit 2 of the first byte set, the first line of those bytes is repeated past the longest line
// the engine keeps, so over-long lines are reached without inputs of that size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "event_loop.h"
#include "ftpd.h"
#include "host_port.h"
#include "test_client.h"

namespace brevand {

// The harness's window into the engine: the interpreter and the session table.
class FtpdProbe {
 public:
  static void Received(ftpd& engine, int16_t index, const std::vector<uint8_t>& data) {
    engine.Netlet2_Received(index, data);
  }
  static FtpConnection* Session(ftpd& engine, int16_t index) {
    return engine.sessions_.Find(index);
  }
};

}  // namespace brevand

namespace {

using brevand::FtpdProbe;

// Beyond the longest command line that the interpreter keeps (32767 bytes).
constexpr size_t kRepeatedLength = 40000;
constexpr uint16_t kActivePort = 16385;
constexpr size_t kMaxData = 8;  // data connections the client keeps open at most

// Accepts every login; LIST, NLST, RETR, STOR and APPE get a "150". A sending transfer sends one
// short block and ends; a receiving one ends with the first bytes that arrive. BYE is answered
// with an empty reply, which ends the session.
class PermissiveHost : public brevand::FtpdEvents {
 public:
  std::set<int16_t> live;

  void Connected(int16_t& Index) override { live.insert(Index); }
  void DisConnected(int16_t& Index) override {
    live.erase(Index);
    receiving_.erase(Index);
  }
  void CommandLOGIN(int16_t&, std::string&, std::string&, std::string& ReplyMsg) override {
    ReplyMsg = "230 User logged in.";
  }
  void Command(int16_t& Index, std::string& FtpCommand, std::string&,
               std::string& ReplyMsg) override {
    static const std::set<std::string> kTransfers = {"LIST", "NLST", "RETR", "STOR", "APPE"};
    if (kTransfers.count(FtpCommand) != 0) {
      ReplyMsg = "150 Opening data connection.";
      if (FtpCommand == "STOR" || FtpCommand == "APPE")
        receiving_.insert(Index);
      else
        receiving_.erase(Index);
    } else if (FtpCommand == "BYE") {
      ReplyMsg.clear();
    } else if (FtpCommand != "HELP") {
      ReplyMsg = "200 " + FtpCommand + " done.";
    }
  }
  void TransStart(int16_t& Index, std::vector<uint8_t>& DataToSend, int16_t&,
                  std::string&) override {
    if (receiving_.count(Index) == 0) DataToSend = {'d', 'a', 't', 'a', '\r', '\n'};
  }
  void TransSent(int16_t&, std::vector<uint8_t>&, int16_t& CloseFlag, std::string&) override {
    CloseFlag = brevand::kTrue;
  }
  void TransRecv(int16_t&, std::vector<uint8_t>&, int16_t& CloseFlag, std::string&) override {
    CloseFlag = brevand::kTrue;
  }

 private:
  std::set<int16_t> receiving_;  // sessions whose transfer is an upload
};

// The client's listener for active-mode data connections, on a fixed port so that inputs can
// name it; any free port when that one is taken.
int listenForData() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kActivePort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ::listen(fd, 16);
  return fd;
}

// The port of a "227 ... (h1,h2,h3,h4,p1,p2)" reply line, or 0.
int passivePort(const std::string& line) {
  if (line.compare(0, 4, "227 ") != 0) return 0;
  size_t open = line.find('(');
  if (open == std::string::npos) return 0;
  int fields[6];
  if (std::sscanf(line.c_str() + open + 1, "%d,%d,%d,%d,%d,%d", &fields[0], &fields[1], &fields[2],
                  &fields[3], &fields[4], &fields[5]) != 6) {
    return 0;
  }
  int port = fields[4] * 256 + fields[5];
  return port > 0 && port < 65536 ? port : 0;
}

// The engine is never torn down: the process ends when fuzzing does.
struct Harness {
  brevand::EventLoop loop;
  PermissiveHost host;
  std::unique_ptr<brevand::ftpd> engine;
  std::unique_ptr<brevan::test::TestClient> client;
  struct DataConnection {
    std::unique_ptr<brevan::test::TestClient> client;
    bool sent = false;  // its few upload bytes are out
  };
  std::deque<DataConnection> data;  // open data connections, oldest first
  std::string pendingLine;          // the start of a reply line not ended yet
  int dataListener = -1;
  int16_t index = 0;
  int port = 0;

  Harness() {
    engine = std::make_unique<brevand::ftpd>(loop, host);
    engine->StartFtpd("0");
    port = engine->ListeningPort();
    dataListener = listenForData();
  }

  bool sessionAlive() {
    return client && index != 0 && FtpdProbe::Session(*engine, index) != nullptr &&
           !client->closedByPeer();
  }

  // Opens a new client session and finds its index by the client's port, which the engine
  // stored as the session's default data target. A server that cannot take a new client within
  // the bound is a fault worth stopping for.
  void reconnect() {
    client.reset();
    pendingLine.clear();
    index = 0;
    client = std::make_unique<brevan::test::TestClient>();
    if (!client->connect(port)) fail("cannot connect");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (client->received().find("\r\n220 ") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) fail("no greeting within 5 s");
      loop.runOnce(5);
    }
    const std::string peer =
        brevand::FormatHostPort(0x7F000001, static_cast<int16_t>(client->localPort()));
    for (int16_t candidate : host.live) {
      brevand::FtpConnection* conn = FtpdProbe::Session(*engine, candidate);
      if (conn != nullptr && conn->Peer == peer) index = candidate;
    }
    if (index == 0) fail("greeted, but no session has the client's address");
    client->clear();
  }

  void addData(std::unique_ptr<brevan::test::TestClient> connection) {
    data.push_back({std::move(connection), false});
    if (data.size() > kMaxData) data.pop_front();
  }

  // Reads the replies: each 227 gets a data connection to its port.
  void readReplies() {
    if (!client) return;
    pendingLine += client->received();
    client->clear();
    size_t from = 0;
    size_t end;
    while ((end = pendingLine.find("\r\n", from)) != std::string::npos) {
      if (int dataPort = passivePort(pendingLine.substr(from, end - from))) {
        auto connection = std::make_unique<brevan::test::TestClient>();
        if (connection->connect(dataPort)) addData(std::move(connection));
      }
      from = end + 2;
    }
    pendingLine.erase(0, from);
    if (pendingLine.size() > 4096) pendingLine.clear();
  }

  // Takes active-mode connections and drops data connections that the engine has ended.
  void serveData() {
    for (int fd;
         (fd = ::accept4(dataListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
      auto connection = std::make_unique<brevan::test::TestClient>();
      connection->adopt(fd);
      addData(std::move(connection));
    }
    // Every data connection sends a few bytes once it is up, for the uploads.
    std::erase_if(data, [](DataConnection& connection) {
      if (!connection.sent) {
        connection.sent = ::send(connection.client->fd(), "up\r\n", 4, MSG_NOSIGNAL) == 4;
      }
      connection.client->poll();
      connection.client->clear();
      return connection.client->closedByPeer();
    });
  }

  // A few loop turns without waiting, reading the client's side in between so replies never
  // back up into the engine.
  void pump(int turns) {
    for (int i = 0; i < turns; ++i) {
      loop.runOnce(0);
      readReplies();
      serveData();
    }
  }

  [[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "command_interpreter_fuzz: %s (port %d, %zu sessions)\n", what, port,
                 engine->SessionCount());
    std::abort();
  }
};

Harness& harness() {
  static Harness* instance = new Harness;
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Harness& h = harness();
  if (!h.sessionAlive()) h.reconnect();

  // Every input starts from a fresh line and from the logged-out state, so that what it does
  // depends on its own bytes more than on the inputs before it.
  if (brevand::FtpConnection* conn = FtpdProbe::Session(*h.engine, h.index)) {
    conn->RecvBuf.clear();
    conn->discarding = false;
    conn->Stat = 1;
    conn->User.clear();
  }

  size_t cuts = std::min<size_t>(data[0] & 3, size - 1);
  std::vector<uint8_t> payload(data + 1 + cuts, data + size);
  if ((data[0] & 4) != 0 && !payload.empty()) {
    // The first line (up to its line feed, or everything) repeated, then the rest once.
    auto lineEnd = std::find(payload.begin(), payload.end(), '\n');
    const std::vector<uint8_t> line(payload.begin(), lineEnd);
    const std::vector<uint8_t> rest(lineEnd, payload.end());
    payload.clear();
    while (!line.empty() && payload.size() < kRepeatedLength) {
      payload.insert(payload.end(), line.begin(), line.end());
    }
    payload.insert(payload.end(), rest.begin(), rest.end());
  }
  const size_t length = payload.size();
  std::vector<size_t> ends;
  for (size_t i = 0; i < cuts; ++i) ends.push_back(data[1 + i] * length / 256);
  std::sort(ends.begin(), ends.end());
  ends.push_back(length);

  size_t from = 0;
  for (size_t end : ends) {
    if (end == from) continue;  // the socket never reports an empty arrival
    std::vector<uint8_t> arrival(payload.begin() + from, payload.begin() + end);
    from = end;
    FtpdProbe::Received(*h.engine, h.index, arrival);
    h.pump(1);
  }
  h.pump(8);
  return 0;
}
