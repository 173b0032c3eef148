// The command interpreter on arbitrary arrivals. One engine on a loopback port with a host that
// lets everyone in and ends every transfer at once; one real client session, opened again
// whenever it has ended. Each input is cut into arrivals that go straight to the interpreter of
// that session, then the loop runs a few bounded turns and the client reads what came back.
//
// Input: the low two bits of the first byte say how many cut points follow (0-3); each cut
// point byte places a cut at that fraction of the remaining bytes, which are the arrivals.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Accepts every login; LIST, NLST, RETR, STOR and APPE get a "150" and their transfer ends as
// soon as its data connection is up. BYE is answered with an empty reply, which ends the session.
class PermissiveHost : public brevand::FtpdEvents {
 public:
  std::set<int16_t> live;

  void Connected(int16_t& Index) override { live.insert(Index); }
  void DisConnected(int16_t& Index) override { live.erase(Index); }
  void CommandLOGIN(int16_t&, std::string&, std::string&, std::string& ReplyMsg) override {
    ReplyMsg = "230 User logged in.";
  }
  void Command(int16_t&, std::string& FtpCommand, std::string&, std::string& ReplyMsg) override {
    static const std::set<std::string> kTransfers = {"LIST", "NLST", "RETR", "STOR", "APPE"};
    if (kTransfers.count(FtpCommand) != 0) {
      ReplyMsg = "150 Opening data connection.";
    } else if (FtpCommand == "BYE") {
      ReplyMsg.clear();
    } else if (FtpCommand != "HELP") {
      ReplyMsg = "200 " + FtpCommand + " done.";
    }
  }
  void TransStart(int16_t&, std::vector<uint8_t>&, int16_t& CloseFlag, std::string&) override {
    CloseFlag = brevand::kTrue;
  }
  void TransSent(int16_t&, std::vector<uint8_t>&, int16_t& CloseFlag, std::string&) override {
    CloseFlag = brevand::kTrue;
  }
  void TransRecv(int16_t&, std::vector<uint8_t>&, int16_t& CloseFlag, std::string&) override {
    CloseFlag = brevand::kTrue;
  }
};

// The engine is never torn down: the process ends when fuzzing does.
struct Harness {
  brevand::EventLoop loop;
  PermissiveHost host;
  std::unique_ptr<brevand::ftpd> engine;
  std::unique_ptr<brevan::test::TestClient> client;
  int16_t index = 0;
  int port = 0;

  Harness() {
    engine = std::make_unique<brevand::ftpd>(loop, host);
    engine->StartFtpd("0");
    port = engine->ListeningPort();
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

  // A few loop turns without waiting, reading the client's side in between so replies never
  // back up into the engine.
  void pump(int turns) {
    for (int i = 0; i < turns; ++i) {
      loop.runOnce(0);
      if (client) {
        client->poll();
        client->clear();
      }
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
  const uint8_t* payload = data + 1 + cuts;
  size_t length = size - 1 - cuts;
  std::vector<size_t> ends;
  for (size_t i = 0; i < cuts; ++i) ends.push_back(data[1 + i] * length / 256);
  std::sort(ends.begin(), ends.end());
  ends.push_back(length);

  size_t from = 0;
  for (size_t end : ends) {
    if (end == from) continue;  // the socket never reports an empty arrival
    std::vector<uint8_t> arrival(payload + from, payload + end);
    from = end;
    FtpdProbe::Received(*h.engine, h.index, arrival);
    h.pump(1);
  }
  h.pump(8);
  return 0;
}
