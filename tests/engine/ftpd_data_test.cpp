// Data connections: PORT, PASV, ABOR, the transfer start, streaming and how transfers end.
#include <sys/socket.h>

#include <cstdio>

#include "ftpd_fixture.h"

namespace brevan::test {
namespace {

// Takes the port from a 227 reply, where the last two numbers are its high and low bytes:
// (127,0,0,1,4,1) gives 4*256+1 = 1025. A reply that does not match all six numbers gives -1.
int pasvPort(const std::string& reply) {
  int h1, h2, h3, h4, p1, p2;
  if (std::sscanf(reply.c_str(), "227 Entering Pasive mode (%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4,
                  &p1, &p2) != 6)
    return -1;
  return p1 * 256 + p2;
}

// The reverse of pasvPort, used for PORT arguments: 1025 becomes "127,0,0,1,4,1".
std::string portArg(int port) {
  return "127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

// Puts a scripted host on top of FtpdTest; its fields let each test shape the download stream and
// read back uploaded bytes.
class DataTest : public FtpdTest {
 protected:
  // The host answers RETR/LIST with 150 and streams `blocks` blocks of `payload`, then ends
  // with "226 done"; STOR with 150 and collects what arrives.
  void SetUp() override {
    FtpdTest::SetUp();
    // Remembers the last command word so that onTransStart can tell a download from an upload;
    // DENY answers 550 so that a refused command can be tested.
    host.onCommand = [this](int16_t, std::string& word, std::string&, std::string& reply) {
      if (word == "RETR" || word == "STOR") reply = "150 go";
      if (word == "DENY") reply = "550 no";
      command = word;
    };
    // Only RETR gets its first block in TransStart; for STOR the data vector is left as given.
    host.onTransStart = [this](int16_t, std::vector<uint8_t>& data, int16_t& close, std::string&) {
      sentBlocks = 0;
      if (command == "RETR") next(data, close);
    };
    host.onTransSent = [this](int16_t, std::vector<uint8_t>& data, int16_t& close,
                              std::string& reply) {
      next(data, close);
      // The reply is set only on the closing call, so "226 done" becomes the final answer in place
      // of the engine's default.
      if (close == brevand::kTrue) reply = "226 done";
    };
    host.onTransRecv = [this](int16_t, std::vector<uint8_t>& data, int16_t&, std::string&) {
      uploaded.append(data.begin(), data.end());
    };
  }

  // Hands out one payload per call until `blocks` have gone. With blocks 3, TransStart sends one,
  // the first two TransSent calls send two more, and the third sets close. With -1 the first test
  // fails, so the stream never ends.
  void next(std::vector<uint8_t>& data, int16_t& close) {
    if (blocks >= 0 && sentBlocks >= blocks) {
      close = brevand::kTrue;
      return;
    }
    ++sentBlocks;
    data.assign(payload.begin(), payload.end());
  }

  // Opens a passive data connection for the session and returns it (connected, not yet used).
  TestClient openPassive(TestClient& control) {
    int p = pasvPort(ask(control, "PASV"));
    EXPECT_GT(p, 0);
    TestClient data;
    EXPECT_TRUE(data.connect(p));
    return data;
  }

  std::string payload = "0123456789";
  int blocks = 3;  // -1: without end
  int sentBlocks = 0;
  std::string uploaded;
  std::string command;
};

TEST_F(DataTest, PortArguments) {
  auto client = loggedIn();
  struct Case {
    const char* arg;
    const char* reply;
  } cases[] = {
      {"PORT 127,0,0,1,4,1", "200 PORT command successful."},
      {"PORT 127,0,0,1,a,b", "200 PORT command successful."},
      {"PORT 127,0,0,1,4,", "200 PORT command successful."},
      {"PORT 127,000,0,1,4,1", "500 'PORT': command not understood."},
      {"PORT 10,0,0,1,4,1", "500 'PORT': command not understood."},
      {"PORT 127,0,0,1,4", "500 'PORT': command not understood."},
      {"PORT 127,0,0,1,4,1,7", "500 'PORT': command not understood."},
      {"PORT", "500 'PORT': command not understood."},
      {"PORT 127, 0, 0, 1,4,1", "500 'PORT': command not understood."},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(*client, c.arg), c.reply) << c.arg;
}

TEST_F(DataTest, TwoPasvShareOneListener) {
  auto client = loggedIn();
  // A second PASV before any transfer reports the same port, so the first listener is kept rather
  // than replaced.
  int first = pasvPort(ask(*client, "PASV"));
  int second = pasvPort(ask(*client, "PASV"));
  EXPECT_GT(first, 0);
  EXPECT_EQ(first, second);
}

TEST_F(DataTest, PassiveDownloadExactBytesAndOneReply) {
  auto client = loggedIn();
  TestClient data = openPassive(*client);
  size_t before = client->lineCount();
  client->sendLine("RETR x");
  ASSERT_TRUE(pump([&] { return data.closedByPeer() && client->lineCount() >= before + 2; }));
  EXPECT_EQ(data.received(), payload + payload + payload);
  // The extra 30 ms gives a stray extra reply time to arrive before the line count is checked.
  pumpFor(loop, std::chrono::milliseconds(30));
  auto lines = client->lines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines[before], "150 go");
  EXPECT_EQ(lines[before + 1], "226 done");
  // A completed download raises no TransEnd. The TransStart record holds the engine's default
  // final reply and kFalse.
  EXPECT_EQ(host.count("TransEnd"), 0u);
  EXPECT_EQ(host.count("TransStart"), 1u);
  auto* start = host.last("TransStart");
  EXPECT_EQ(start->reply, "226 Transfer complete.");
  EXPECT_EQ(start->number, brevand::kFalse);
}

TEST_F(DataTest, PassiveUploadEndsWithPeerClose) {
  auto client = loggedIn();
  TestClient data = openPassive(*client);
  ask(*client, "STOR y");
  // 200000 bytes in a repeating alphabet span many reads, so equality checks both order and
  // completeness across TransRecv calls.
  std::string body(200000, 'u');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(data.send(body));
  data.close();
  ASSERT_TRUE(pump([&] { return host.count("TransEnd") == 1 && client->lineCount() >= 5; }));
  EXPECT_TRUE(uploaded == body) << uploaded.size() << " bytes arrived";
  // The peer's orderly close ends the upload with reason 1 and the engine's own 226.
  EXPECT_EQ(host.last("TransEnd")->number, 1);
  EXPECT_EQ(host.last("TransEnd")->reply, "226 Transfer complete.");
  EXPECT_EQ(client->lines().back(), "226 Transfer complete.");
}

TEST_F(DataTest, ActiveDownloadFromPort20) {
  auto client = loggedIn();
  TestListener listener;
  EXPECT_EQ(ask(*client, "PORT " + portArg(listener.port())), "200 PORT command successful.");
  client->sendLine("RETR x");
  int peerPort = 0;
  int fd = -1;
  // tryAccept stores fd inside the predicate, so pumping goes on until the engine's active connect
  // arrives.
  ASSERT_TRUE(pump([&] { return (fd = listener.tryAccept(&peerPort)) >= 0; }));
  TestClient data;
  data.adopt(fd);
  ASSERT_TRUE(pump([&] { return data.closedByPeer(); }));
  EXPECT_EQ(data.received(), payload + payload + payload);
  // Binding source port 20 needs privileges, so the port is checked only when running as root.
  if (geteuid() == 0) {
    EXPECT_EQ(peerPort, 20);
  }
  ASSERT_TRUE(pump([&] { return client->lines().back() == "226 done"; }));
}

TEST_F(DataTest, ActiveUpload) {
  auto client = loggedIn();
  TestListener listener;
  ask(*client, "PORT " + portArg(listener.port()));
  ask(*client, "STOR y");
  int fd = -1;
  ASSERT_TRUE(pump([&] { return (fd = listener.tryAccept()) >= 0; }));
  TestClient data;
  data.adopt(fd);
  // Waits for TransStart so the transfer is known to be running before the bytes and the close are
  // sent.
  ASSERT_TRUE(pump([&] { return host.count("TransStart") == 1; }));
  data.send("uploaded bytes");
  data.close();
  ASSERT_TRUE(pump([&] { return client->lines().back() == "226 Transfer complete."; }));
  EXPECT_EQ(uploaded, "uploaded bytes");
}

TEST_F(DataTest, TransferWithoutPortConnectsBackToControlPort) {
  // The client's control socket and its listener share one port, as RFC 959's default data
  // port wants.
  int one = 1;
  // Both sockets set SO_REUSEPORT and SO_REUSEADDR, so the control socket can bind the listener's
  // own address and port.
  int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Reads the kernel-chosen port back into addr, which the control socket then binds to.
  getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(listen(listenFd, 4), 0);

  int controlFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  setsockopt(controlFd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(controlFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(controlFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(controlFd, reinterpret_cast<sockaddr*>(&server), sizeof server);
  TestClient client;
  client.adopt(controlFd);
  ASSERT_TRUE(pump([&] { return client.lineCount() >= 2; }));
  host.onLogin = [](int16_t, std::string&, std::string&, std::string& r) { r = "230 ok"; };
  ask(client, "USER a");
  ask(client, "PASS b");
  client.sendLine("RETR x");
  int dataFd = -1;
  // No PORT or PASV was sent, so the engine's connection to the control socket's address and port
  // lands on this listener.
  ASSERT_TRUE(pump([&] { return (dataFd = ::accept(listenFd, nullptr, nullptr)) >= 0; }));
  TestClient data;
  data.adopt(dataFd);
  ASSERT_TRUE(pump([&] { return data.closedByPeer(); }));
  EXPECT_EQ(data.received(), payload + payload + payload);
  close(listenFd);
}

TEST_F(DataTest, PassiveAcceptsOnlyTheClientAddress) {
  auto client = loggedIn();
  int p = pasvPort(ask(*client, "PASV"));
  TestClient stranger;
  ASSERT_TRUE(stranger.connect(p, "127.0.0.1", "127.0.0.2"));
  // The stranger is turned away; the listener stays for the client.
  ASSERT_TRUE(pump([&] { return stranger.closedByPeer(); }));
  TestClient data;
  ASSERT_TRUE(data.connect(p));
  ask(*client, "RETR x");
  ASSERT_TRUE(pump([&] { return data.closedByPeer(); }));
  EXPECT_EQ(data.received(), payload + payload + payload);
  // A second connection to the used port finds no listener.
  TestClient late;
  // The passive listener served one connection; a later one gets no data and is closed.
  late.connect(p);
  ASSERT_TRUE(pump([&] { return late.closedByPeer(); }));
  EXPECT_EQ(late.received(), "");
}

TEST_F(DataTest, HostEndsTransferInTransStart) {
  // Setting close in TransStart ends the transfer before any byte goes out; the block given with
  // it is not sent, as the empty received() shows.
  host.onTransStart = [](int16_t, std::vector<uint8_t>& data, int16_t& close, std::string&) {
    data.assign({'x', 'y'});
    close = brevand::kTrue;
  };
  auto client = loggedIn();
  TestClient data = openPassive(*client);
  size_t before = client->lineCount();
  client->sendLine("RETR x");
  ASSERT_TRUE(pump([&] { return data.closedByPeer() && client->lineCount() >= before + 2; }));
  EXPECT_EQ(data.received(), "");
  EXPECT_EQ(client->lines()[before + 1], "226 Transfer complete.");
  int16_t i = lastIndex();
  // When the transfer ends in TransStart, no "Data line Connected" trace is logged for the
  // session.
  EXPECT_FALSE(host.logged(std::to_string(i) + " Data line Connected"));
}

TEST_F(DataTest, BooleanCountsOnlyAsMinusOne) {
  host.onTransStart = [](int16_t, std::vector<uint8_t>& data, int16_t& close, std::string&) {
    data.assign({'a'});
    // 1 is not kTrue, so the transfer goes on; only kTrue ends it.
    close = 1;
  };
  int sent = 0;
  host.onTransSent = [&](int16_t, std::vector<uint8_t>&, int16_t& close, std::string&) {
    // Empty blocks keep the transfer going: each earns another TransSent.
    if (++sent == 3) close = brevand::kTrue;
  };
  auto client = loggedIn();
  TestClient data = openPassive(*client);
  client->sendLine("RETR x");
  ASSERT_TRUE(pump([&] { return data.closedByPeer(); }));
  // Exactly "a" arrives, so the two empty rounds added no bytes.
  EXPECT_EQ(data.received(), "a");
  EXPECT_EQ(sent, 3);
}

TEST_F(DataTest, AborWithoutDataConnection) {
  auto client = loggedIn();
  EXPECT_EQ(ask(*client, "ABOR"), "226 ABOR command successful.");
}

TEST_F(DataTest, AborDuringDownloadAnswersAfterNextSent) {
  // An endless stream of 64 KiB blocks fills the socket buffers while the client reads nothing.
  blocks = -1;
  payload.assign(65536, 'z');
  auto client = loggedIn();
  TestClient data = openPassive(*client);
  size_t before = client->lineCount();
  client->sendLine("RETR x");
  // The client reads nothing: the kernel buffers fill and Sent stops coming.
  ASSERT_TRUE(pump([&] { return client->lineCount() == before + 1; }));
  pumpFor(loop, std::chrono::milliseconds(50));
  client->sendLine("ABOR");
  pumpFor(loop, std::chrono::milliseconds(50));
  EXPECT_EQ(client->lineCount(), before + 1);  // no reply at the ABOR itself
  // Reading lets the next Sent come, which closes the connection.
  ASSERT_TRUE(pump([&] {
    // Draining the data socket makes room, so the engine gets its next Sent and only then closes
    // and answers.
    data.poll();
    data.clear();
    return client->lineCount() >= before + 3;
  }));
  auto lines = client->lines();
  // The abort gives two replies in this order, 426 for the transfer and then 226 for the ABOR, and
  // TransEnd carries 3.
  EXPECT_EQ(lines[before + 1], "426 Connection closed; transfer aborted.");
  EXPECT_EQ(lines[before + 2], "226 ABOR command successful.");
  EXPECT_EQ(host.last("TransEnd")->number, 3);
}

TEST_F(DataTest, AborThenOrderlyPeerCloseReportsReasonOne) {
  auto client = loggedIn();
  TestClient data = openPassive(*client);
  ask(*client, "STOR y");
  ASSERT_TRUE(pump([&] { return host.count("TransStart") == 1; }));
  client->sendLine("ABOR");
  pumpFor(loop, std::chrono::milliseconds(30));
  data.close();
  ASSERT_TRUE(pump([&] { return host.count("TransEnd") == 1; }));
  // An orderly close after ABOR on an upload still reports reason 1 and ends with the normal 226.
  EXPECT_EQ(host.last("TransEnd")->number, 1);
  ASSERT_TRUE(pump([&] { return client->lines().back() == "226 Transfer complete."; }));
}

TEST_F(DataTest, ResetDuringUploadReportsError) {
  auto client = loggedIn();
  TestClient data = openPassive(*client);
  ask(*client, "STOR y");
  ASSERT_TRUE(pump([&] { return host.count("TransStart") == 1; }));
  data.send("partial");
  ASSERT_TRUE(pump([&] { return uploaded == "partial"; }));
  data.reset();
  ASSERT_TRUE(pump([&] { return host.count("TransEnd") == 1; }));
  // After the peer resets mid-upload, TransEnd carries 4 and the client gets 426.
  EXPECT_EQ(host.last("TransEnd")->number, 4);
  ASSERT_TRUE(
      pump([&] { return client->lines().back() == "426 Connection closed; transfer aborted."; }));
}

TEST_F(DataTest, UnusablePortGives425WithoutConnecting) {
  auto client = loggedIn();
  // Each of these PORTs is accepted with 200 but cannot be used: non-numeric numbers, port 0 and a
  // byte of 256. The RETR then fails with 425 and TransEnd 4, without ever reaching TransStart.
  for (const char* arg : {"PORT 127,0,0,1,a,b", "PORT 127,0,0,1,0,0", "PORT 127,0,0,1,256,0"}) {
    ask(*client, arg);
    size_t ends = host.count("TransEnd");
    EXPECT_EQ(ask(*client, "RETR x"), "425 Can't open data connection.") << arg;
    ASSERT_EQ(host.count("TransEnd"), ends + 1);
    EXPECT_EQ(host.last("TransEnd")->number, 4);
    EXPECT_EQ(host.count("TransStart"), 0u);
  }
  // The session goes on.
  EXPECT_EQ(ask(*client, "NOOP"), "200 NOOP command successful.");
}

TEST_F(DataTest, RefusedCommandThenNewPasvRunsCleanly) {
  // As ftplib does: connect to the passive port before the command, which is refused.
  auto client = loggedIn();
  TestClient first = openPassive(*client);
  pumpFor(loop, std::chrono::milliseconds(20));
  // The refused command must leave the connection already waiting on the passive port unused.
  EXPECT_EQ(ask(*client, "DENY x"), "550 no");
  first.close();
  pumpFor(loop, std::chrono::milliseconds(20));
  // A fresh PASV after the first connection closed must give a working listener. The download
  // arrives whole, with one 150, one final reply and no TransEnd left over from the first
  // connection.
  TestClient second = openPassive(*client);
  size_t before = client->lineCount();
  client->sendLine("RETR x");
  ASSERT_TRUE(pump([&] { return second.closedByPeer() && client->lineCount() >= before + 2; }));
  pumpFor(loop, std::chrono::milliseconds(50));
  EXPECT_EQ(second.received(), payload + payload + payload);
  auto lines = client->lines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines[before], "150 go");
  EXPECT_EQ(lines[before + 1], "226 done");
  EXPECT_EQ(host.count("TransStart"), 1u);
  EXPECT_EQ(host.count("TransEnd"), 0u);
}

}  // namespace
}  // namespace brevan::test
