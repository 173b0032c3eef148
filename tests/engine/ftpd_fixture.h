// An engine on an ephemeral loopback port with a scripted host, and clients that talk to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "event_loop.h"
#include "ftpd.h"
#include "loop_pump.h"
#include "scripted_host.h"
#include "test_client.h"

namespace brevan::test {

class FtpdTest : public ::testing::Test {
 protected:
  void SetUp() override { start(std::chrono::milliseconds(1000)); }

  void start(std::chrono::milliseconds tick) {
    brevand::ftpd::Options options;
    options.tick = tick;
    engine = std::make_unique<brevand::ftpd>(loop, host, &face, options);
    engine->StartFtpd("0");
    port = engine->ListeningPort();
    ASSERT_GT(port, 0);
  }

  bool pump(const std::function<bool()>& done, int ms = 5000) {
    return pumpUntil(loop, done, std::chrono::milliseconds(ms));
  }

  // Connects and waits for the two greeting lines.
  std::unique_ptr<TestClient> connect(const char* from = nullptr) {
    auto client = std::make_unique<TestClient>();
    EXPECT_TRUE(client->connect(port, "127.0.0.1", from));
    EXPECT_TRUE(pump([&] { return client->lineCount() >= 2; }));
    return client;
  }

  // Sends a line and returns the next reply line (the first line not seen before).
  std::string ask(TestClient& client, const std::string& line, size_t replyLines = 1) {
    size_t before = client.lineCount();
    client.sendLine(line);
    EXPECT_TRUE(pump([&] { return client.lineCount() >= before + replyLines; })) << line;
    auto lines = client.lines();
    return lines.size() > before ? lines[before] : std::string();
  }

  // A client logged in by a host that accepts every login.
  std::unique_ptr<TestClient> loggedIn() {
    host.onLogin = [](int16_t, std::string&, std::string&, std::string& reply) {
      reply = "230 welcome";
    };
    auto client = connect();
    ask(*client, "USER bob");
    EXPECT_EQ(ask(*client, "PASS x"), "230 welcome");
    return client;
  }

  int16_t lastIndex() const {
    auto* e = host.last("Connected");
    return e != nullptr ? e->index : 0;
  }

  brevand::EventLoop loop;
  ScriptedHost host;
  RecordingFace face;
  std::unique_ptr<brevand::ftpd> engine;
  int port = 0;
};

}  // namespace brevan::test
