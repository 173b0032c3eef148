// Sessions: greeting, replies, teardown, the command interpreter and the login states.
#include <unistd.h>

#include "ftpd_fixture.h"

namespace brevan::test {
namespace {

// The first greeting line is built from the machine's host name; by the time both greeting lines
// are in, the host has heard exactly one Connected event, and the new session's TimeOut reads -1.
TEST_F(FtpdTest, GreetingFollowsConnectedEvent) {
  auto client = connect();
  auto lines = client->lines();
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  gethostname(name, sizeof name - 1);
  EXPECT_EQ(lines[0], std::string("220-") + name + " FTP server (Windows) ready.");
  EXPECT_EQ(lines[1].rfind("220 ", 0), 0u);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].name, "Connected");
  int16_t i = host.events[0].index;
  EXPECT_TRUE(host.logged(std::to_string(i) + " Control Line Conneced"));
  EXPECT_EQ(engine->TimeOut(i), -1);
  EXPECT_EQ(engine->RemoteIP(i), "127.0.0.1");
  EXPECT_EQ(engine->LocalIP(i), "127.0.0.1");
}

// Walks the login states: NOOP and SYST work before login in either letter case, PASS needs a
// pending USER, other commands get 530, and a failed PASS drops back to needing USER, so a second
// PASS gets 503.
TEST_F(FtpdTest, LoginStatesAndEngineCommands) {
  auto client = connect();
  EXPECT_EQ(ask(*client, "NOOP"), "200 NOOP command successful.");
  EXPECT_EQ(ask(*client, "noop"), "200 NOOP command successful.");
  EXPECT_EQ(ask(*client, "SYST"), "215 Windows");
  EXPECT_EQ(ask(*client, "PASS early"), "503 Login with USER first.");
  EXPECT_EQ(ask(*client, "LIST"), "530 Please login with USER and PASS.");
  EXPECT_EQ(ask(*client, "PASV"), "530 Please login with USER and PASS.");
  EXPECT_EQ(ask(*client, "USER"), "500 'USER': command not understood.");
  EXPECT_EQ(ask(*client, "user Bob"), "331 Password required for Bob.");
  // Only the first space separates word from argument, so the second space stays in the user name
  // and shows in the 331 reply.
  EXPECT_EQ(ask(*client, "USER  bob"), "331 Password required for  bob.");
  EXPECT_EQ(ask(*client, "PASS wrong"), "530 Login incorrect.");
  EXPECT_EQ(ask(*client, "PASS again"), "503 Login with USER first.");
  host.onLogin = [](int16_t, std::string& user, std::string& pass, std::string& reply) {
    // The host is handed a reply already set to 530 and keeps it unless the pair matches.
    reply = (user == "bob" && pass == "secret") ? "230 ok" : reply;
  };
  ask(*client, "USER bob");
  EXPECT_EQ(ask(*client, "PASS secret"), "230 ok");
  // Unknown words reach the host as a Command event, with word and argument split and 502 preset
  // as the reply.
  EXPECT_EQ(ask(*client, "XYZ arg"), "502 command not implemented.");
  auto* cmd = host.last("Command");
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->a, "XYZ");
  EXPECT_EQ(cmd->b, "arg");
  EXPECT_EQ(cmd->reply, "502 command not implemented.");
  // USER after a login logs the session out until the next successful PASS.
  ask(*client, "USER carol");
  EXPECT_EQ(ask(*client, "XYZ"), "530 Please login with USER and PASS.");
  // The password never reaches the log.
  int16_t i = lastIndex();
  EXPECT_TRUE(host.logged(std::to_string(i) + " PASS : *****"));
  for (const auto& line : host.log) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_TRUE(host.logged(std::to_string(i) + " NOOP : "));
}

TEST_F(FtpdTest, LoginEventCarriesUserAndPresetReply) {
  auto client = connect();
  ask(*client, "USER Alice");
  ask(*client, "PASS pw");
  auto* login = host.last("CommandLOGIN");
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->a, "Alice");
  EXPECT_EQ(login->b, "pw");
  EXPECT_EQ(login->reply, "530 Login incorrect.");
}

TEST_F(FtpdTest, LineAssembly) {
  auto client = loggedIn();
  size_t before = client->lineCount();
  // Split over two arrivals: nothing until the line feed.
  client->send("NO");
  // Fifty milliseconds of loop turns, so a reply to the partial text would already be here by the
  // check below.
  pumpFor(loop, std::chrono::milliseconds(50));
  EXPECT_EQ(client->lineCount(), before);
  client->send("OP\r\n");
  ASSERT_TRUE(pump([&] { return client->lineCount() == before + 1; }));
  // Two lines in one arrival, in order.
  client->send("NOOP\r\nSYST\r\n");
  ASSERT_TRUE(pump([&] { return client->lineCount() == before + 3; }));
  // Counting from before, the split NOOP's reply sits at before and the second NOOP's at before +
  // 1, so SYST's reply at before + 2 proves the order.
  EXPECT_EQ(client->lines()[before + 2], "215 Windows");
  // A bare line feed drops the last character of the line.
  client->send("NOOP\n");
  // Two characters are cut from the end of each line, so with a lone line feed the host's word is
  // NOO.
  ASSERT_TRUE(pump([&] { return host.last("Command") && host.last("Command")->a == "NOO"; }));
  // A line feed alone is an empty command line, passed to the host once logged in.
  client->send("\n");
  ASSERT_TRUE(pump([&] { return host.last("Command")->a.empty(); }));
  // CR LF alone too.
  size_t commands = host.count("Command");
  client->send("\r\n");
  ASSERT_TRUE(pump([&] { return host.count("Command") == commands + 1; }));
  EXPECT_EQ(host.last("Command")->a, "");
  EXPECT_EQ(host.last("Command")->b, "");
}

// A word with BOR anywhere in it, even XBORX, is answered as ABOR, and Telnet bytes ahead of ABOR
// on the same line do not stop it.
TEST_F(FtpdTest, AborAnywhereInTheWordAndTelnetBytes) {
  auto client = loggedIn();
  EXPECT_EQ(ask(*client, "XBORX"), "226 ABOR command successful.");
  EXPECT_EQ(ask(*client,
                "\xff\xf4\xff\xf2"
                "ABOR"),
            "226 ABOR command successful.");
}

TEST_F(FtpdTest, HostReplies) {
  auto client = loggedIn();
  host.onCommand = [](int16_t, std::string& word, std::string&, std::string& reply) {
    if (word == "MULTI") reply = "214-one\r\n214 two";
    if (word == "JP") reply = "550 ファイル:No such file.";
    if (word == "HELP") reply = "";
    if (word == "BYE") reply = "";
  };
  EXPECT_EQ(ask(*client, "MULTI", 2), "214-one");
  EXPECT_EQ(client->lines().back(), "214 two");
  // Japanese goes out as CP932: two bytes per character.
  size_t before = client->received().size();
  ask(*client, "JP");
  // The raw bytes since before are compared, not the split lines, so the conversion of the reply
  // text is checked byte for byte.
  std::string raw = client->received().substr(before);
  EXPECT_EQ(raw, "550 \x83\x74\x83\x40\x83\x43\x83\x8b:No such file.\r\n");
  // HELP's empty reply is sent as a bare line end; it does not end the session.
  EXPECT_EQ(ask(*client, "HELP"), "");
  // HELP reaches the host before login too.
  // Any other empty reply ends the session with 221.
  EXPECT_EQ(ask(*client, "BYE"), "221 Goodbye.");
  ASSERT_TRUE(pump([&] { return client->closedByPeer(); }));
  ASSERT_TRUE(pump([&] { return host.count("DisConnected") == 1; }));
}

TEST_F(FtpdTest, HelpBeforeLogin) {
  host.onCommand = [](int16_t, std::string& word, std::string&, std::string& reply) {
    if (word == "HELP") reply = "214 help";
  };
  auto client = connect();
  EXPECT_EQ(ask(*client, "HELP me"), "214 help");
  EXPECT_EQ(host.last("Command")->b, "me");
}

// A line sent in the same arrival as QUIT is still answered before the close, the close is
// graceful rather than a reset, and CommandQUIT comes just before DisConnected.
TEST_F(FtpdTest, QuitAnswersPipelinedLinesThenCloses) {
  auto client = loggedIn();
  size_t before = client->lineCount();
  client->send("QUIT\r\nNOOP\r\n");
  ASSERT_TRUE(pump([&] { return client->closedByPeer(); }));
  auto lines = client->lines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines[before], "221 Goodbye.");
  EXPECT_EQ(lines[before + 1], "200 NOOP command successful.");
  EXPECT_FALSE(client->wasReset());
  ASSERT_TRUE(pump([&] { return host.count("DisConnected") == 1; }));
  auto order = host.names();
  EXPECT_EQ(order[order.size() - 2], "CommandQUIT");
  EXPECT_EQ(order.back(), "DisConnected");
}

// A close from the client side removes the session: DisConnected carries its index, the count
// drops to zero, and TimeOut on that index reads -1.
TEST_F(FtpdTest, TeardownWhenClientDisconnects) {
  auto client = loggedIn();
  int16_t i = lastIndex();
  client->close();
  ASSERT_TRUE(pump([&] { return host.count("DisConnected") == 1; }));
  EXPECT_EQ(host.last("DisConnected")->index, i);
  EXPECT_TRUE(host.logged(std::to_string(i) + " Control Line DisConnected"));
  EXPECT_EQ(engine->SessionCount(), 0u);
  EXPECT_EQ(engine->TimeOut(i), -1);
}

// Once buffered text passes the length limit, the engine answers 500 once, discards everything up
// to the next line feed, and goes on with the following line.
TEST_F(FtpdTest, OverlongLineIsDiscardedAndAnswered) {
  auto client = loggedIn();
  std::string huge(40000, 'A');
  size_t before = client->lineCount();
  client->send("NOOP " + huge);  // no line feed yet: past the limit already
  client->send(huge + "\r\nSYST\r\n");
  ASSERT_TRUE(pump([&] { return client->lineCount() >= before + 2; }));
  auto lines = client->lines();
  EXPECT_EQ(lines[before], "500 Command line too long.");
  EXPECT_EQ(lines[before + 1], "215 Windows");
  // find returning 0 would mean an event's first field starts with the A's, so this shows none of
  // the discarded text reached the host.
  for (const auto& e : host.events) EXPECT_NE(e.a.find("AAAA"), 0u);
}

TEST_F(FtpdTest, OobIsLogged) {
  auto client = loggedIn();
  int16_t i = lastIndex();
  client->sendUrgent("x");
  // The urgent byte is reported through the host's log, tagged with the session index.
  ASSERT_TRUE(pump([&] { return host.logged(std::to_string(i) + " RECV OOB 1"); }));
}

}  // namespace
}  // namespace brevan::test
