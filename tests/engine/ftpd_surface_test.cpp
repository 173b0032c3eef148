// The engine's public surface, session index choice and idle supervision.
#include <sys/socket.h>

#include "ftpd_fixture.h"
#include "runtime_error.h"
#include "session_index.h"

namespace brevan::test {
namespace {

// With no session at index 77, the getters give -1 and empty text, but setting TimeOut throws
// error number 5.
TEST_F(FtpdTest, PropertiesWithoutSession) {
  EXPECT_EQ(engine->TimeOut(77), -1);
  EXPECT_EQ(engine->RemoteIP(77), "");
  EXPECT_EQ(engine->LocalIP(77), "");
  try {
    engine->TimeOut(77, 10);
    FAIL() << "no error";
  } catch (const brevand::RuntimeError& e) {
    EXPECT_EQ(e.number(), 5);
  }
  EXPECT_EQ(engine->SessionCount(), 0u);
}

TEST_F(FtpdTest, SettersChangeNothing) {
  auto client = connect();
  int16_t i = lastIndex();
  std::string copyright = engine->Copyright();
  engine->RemoteIP(i, "1.2.3.4");
  engine->LocalIP(i, "5.6.7.8");
  engine->Copyright("other");
  EXPECT_EQ(engine->RemoteIP(i), "127.0.0.1");
  EXPECT_EQ(engine->LocalIP(i), "127.0.0.1");
  EXPECT_EQ(engine->Copyright(), copyright);
  EXPECT_EQ(face.caption, copyright);
}

// addlog adds one log line holding exactly the given text.
TEST_F(FtpdTest, AddlogRaisesOneTrace) {
  size_t before = host.log.size();
  engine->addlog("hello");
  ASSERT_EQ(host.log.size(), before + 1);
  EXPECT_EQ(host.log.back(), "hello");
}

// A zero width leaves the face's width at -1; a nonzero one places the label at left 0 with the
// given size.
TEST_F(FtpdTest, ResizeFillsOrKeepsLabel) {
  engine->Resize(0, 50);
  EXPECT_EQ(face.width, -1);
  engine->Resize(120, 40);
  EXPECT_EQ(face.left, 0);
  EXPECT_EQ(face.width, 120);
  EXPECT_EQ(face.height, 40);
}

TEST_F(FtpdTest, TakenPortFailsWith10048) {
  // A second engine, with no face, on the port the fixture already holds must throw 10048.
  brevand::ftpd second(loop, host, nullptr);
  try {
    second.StartFtpd(std::to_string(port));
    FAIL() << "no error";
  } catch (const brevand::RuntimeError& e) {
    EXPECT_EQ(e.number(), 10048);
  }
}

TEST_F(FtpdTest, StopClosesListenerAndSessions) {
  auto a = connect();
  auto b = connect();
  engine->StopFtpd();
  // Stopping closes both sessions, each with its own DisConnected, and the listener too, so a
  // later client is closed by the peer; started again on the same port, the engine serves once
  // more.
  ASSERT_TRUE(pump([&] { return host.count("DisConnected") == 2; }));
  EXPECT_TRUE(a->closedByPeer());
  EXPECT_EQ(engine->SessionCount(), 0u);
  TestClient late;
  late.connect(port);
  ASSERT_TRUE(pump([&] { return late.closedByPeer(); }));
  // Started again, it serves again.
  engine->StartFtpd(std::to_string(port));
  auto c = connect();
  EXPECT_EQ(ask(*c, "NOOP"), "200 NOOP command successful.");
}

TEST_F(FtpdTest, IndexesAreKeysWithoutLeadingZeros) {
  EXPECT_EQ(brevand::sessionKey(7), "7");
  EXPECT_EQ(brevand::sessionKey(70), "70");
}

// Empty handlers let a NetletArray be built for the index tests without reacting to anything.
struct NoEvents : brevand::NetletEvents {
  void ConnectionRequest(brevand::Netlet&, int32_t, int32_t, int16_t, int32_t) override {}
  void Connected(brevand::Netlet&) override {}
  void Sent(brevand::Netlet&) override {}
  void Received(brevand::Netlet&, std::vector<uint8_t>&) override {}
  void OOBReceived(brevand::Netlet&, std::vector<uint8_t>&) override {}
  void Closed(brevand::Netlet&) override {}
  void PeerClosed(brevand::Netlet&, int32_t) override {}
  void Error(brevand::Netlet&, int32_t, std::string&, std::string&, int32_t) override {}
};

TEST(SessionIndex, ChoiceFollowsTheRequestId) {
  brevand::EventLoop loop;
  NoEvents none;
  brevand::NetletArray controls(loop, none);
  // With 1, 5 and 32767 loaded, the cases trace: 5 is taken, so 6; 32767 wraps to 1, also taken,
  // so 2; requests out of range start at 1 and land on 2.
  controls.Load(5);
  controls.Load(32767);
  controls.Load(1);
  struct Case {
    int32_t requestId;
    int16_t index;
  } cases[] = {
      {4, 4},      // free: unchanged
      {5, 6},      // in use: the next free one above
      {32767, 2},  // the search wraps to 1 after 32767
      {40000, 2},  // above 32767: lowest free from 1
      {0, 2},      // 0 and below too
      {-3, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brevand::chooseSessionIndex(c.requestId, controls), c.index) << c.requestId;
  // 5 is skipped because Load throws on an index already loaded; afterwards 1 to 32767 are all in
  // use and the answer is 0.
  for (int i = 2; i < 32767; ++i)
    if (i != 5) controls.Load(i);
  EXPECT_EQ(brevand::chooseSessionIndex(9, controls), 0);  // all in use
}

class IdleTest : public FtpdTest {
 protected:
  // A 20 ms tick lets the idle tests see many ticks quickly.
  void SetUp() override { start(std::chrono::milliseconds(20)); }
};

TEST_F(IdleTest, SessionWithoutLimitNeverAsked) {
  auto client = connect();
  pumpFor(loop, std::chrono::milliseconds(200));
  EXPECT_EQ(host.count("IsTimeOut"), 0u);
}

// A limit of 0 raises IsTimeOut on each tick, with 421 and a close flag of kFalse preset; a host
// that leaves them as they are keeps the session open.
TEST_F(IdleTest, ZeroFiresEveryTickWhileKept) {
  auto client = connect();
  engine->TimeOut(lastIndex(), 0);
  ASSERT_TRUE(pump([&] { return host.count("IsTimeOut") >= 4; }));
  EXPECT_EQ(host.last("IsTimeOut")->reply, "421 Timeout: closing control connection.");
  EXPECT_EQ(host.last("IsTimeOut")->number, brevand::kFalse);
  EXPECT_FALSE(client->closedByPeer());
}

// Each NOOP follows 40 ms, two ticks, under the five-tick limit, so the count never runs out until
// the traffic stops.
TEST_F(IdleTest, ActivityRestartsTheCount) {
  auto client = connect();
  engine->TimeOut(lastIndex(), 5);  // five ticks of 20 ms
  for (int i = 0; i < 10; ++i) {
    pumpFor(loop, std::chrono::milliseconds(40));
    ask(*client, "NOOP");
  }
  EXPECT_EQ(host.count("IsTimeOut"), 0u);
  ASSERT_TRUE(pump([&] { return host.count("IsTimeOut") == 1; }));
}

TEST_F(IdleTest, ClosingSendsTheHostsText) {
  // The host asks for the close and sets its own text, which is the last line the client reads
  // before the server closes.
  host.onIsTimeOut = [](int16_t, int16_t& close, std::string& reply) {
    close = brevand::kTrue;
    reply = "421 bye now";
  };
  auto client = connect();
  int16_t i = lastIndex();
  engine->TimeOut(i, 2);
  EXPECT_EQ(engine->TimeOut(i), 2);
  ASSERT_TRUE(pump([&] { return client->closedByPeer(); }));
  EXPECT_EQ(client->lines().back(), "421 bye now");
  ASSERT_TRUE(pump([&] { return host.count("DisConnected") == 1; }));
}

}  // namespace
}  // namespace brevan::test
