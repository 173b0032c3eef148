// The engine's event loop: timers, deferred work and descriptor reports, on real descriptors.
#include "event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "loop_pump.h"

namespace brevand {
namespace {

using brevan::test::pumpFor;
using brevan::test::pumpUntil;
using namespace std::chrono_literals;

// A socket pair whose ends close with the test.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  void poke() { [[maybe_unused]] ssize_t n = write(fd[1], "x", 1); }
};

class Counter : public Deferrable {
 public:
  explicit Counter(EventLoop& loop, bool again = false) : loop_(loop), again_(again) {}
  void ask() { defer(loop_); }
  void withdraw() { cancelDeferred(); }
  int runs = 0;

 private:
  void runDeferred() override {
    ++runs;
    if (again_) defer(loop_);
  }
  EventLoop& loop_;
  bool again_;
};

TEST(EventLoopTest, TimerFiresRepeatedlyUntilCancelledFromItsOwnCallback) {
  EventLoop loop;
  int fired = 0;
  EventLoop::TimerId id = 0;
  id = loop.addTimer(5, [&] {
    if (++fired == 3) loop.cancelTimer(id);
  });
  ASSERT_TRUE(pumpUntil(loop, [&] { return fired == 3; }));
  pumpFor(loop, 40ms);
  EXPECT_EQ(fired, 3);
}

TEST(EventLoopTest, TimersTakeNoDescriptors) {
  // A listener that ran out of descriptors sets a retry timer: that must not need one.
  auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  EventLoop loop;
  auto before = openDescriptors();
  std::vector<int> fired(20, 0);
  std::vector<EventLoop::TimerId> ids;
  for (size_t i = 0; i < fired.size(); ++i) {
    ids.push_back(loop.addTimer(static_cast<int>(1 + i % 5), [&fired, i] { ++fired[i]; }));
  }
  EXPECT_EQ(openDescriptors(), before);
  ASSERT_TRUE(pumpUntil(
      loop, [&] { return std::all_of(fired.begin(), fired.end(), [](int n) { return n >= 2; }); }));
  for (EventLoop::TimerId id : ids) loop.cancelTimer(id);
}

TEST(EventLoopTest, DeferredWorkRunsFromTheLoopAndOnlyIfStillAsked) {
  EventLoop loop;
  Counter kept(loop);
  Counter withdrawn(loop);
  kept.ask();
  kept.ask();  // asking twice before the turn still runs once
  withdrawn.ask();
  withdrawn.withdraw();
  EXPECT_EQ(kept.runs, 0);
  loop.runOnce(0);
  EXPECT_EQ(kept.runs, 1);
  pumpFor(loop, 20ms);
  EXPECT_EQ(kept.runs, 1);
  EXPECT_EQ(withdrawn.runs, 0);

  // Destroying an item that is still asked for withdraws it.
  auto dropped = std::make_unique<Counter>(loop);
  dropped->ask();
  dropped.reset();
  pumpFor(loop, 10ms);
}

TEST(EventLoopTest, BusyDeferredWorkNeitherHoldsTheTurnNorStarvesDescriptors) {
  // An item that asks again each time it runs, as a transfer sending on every Sent does.
  EventLoop loop;
  Counter busy(loop, true);
  Pair pair;
  int reports = 0;
  loop.watch(pair.fd[0], EventLoop::kReadable, [&](uint32_t) {
    char byte;
    while (read(pair.fd[0], &byte, 1) > 0) ++reports;
  });
  busy.ask();
  for (int turn = 1; turn <= 3; ++turn) {
    pair.poke();
    int before = busy.runs;
    loop.runOnce(0);
    EXPECT_EQ(reports, turn);
    EXPECT_GT(busy.runs, before);
    EXPECT_LT(busy.runs - before, 100);
  }
  loop.unwatch(pair.fd[0]);
}

TEST(EventLoopTest, PostedWorkRunsOnceFromTheLoop) {
  EventLoop loop;
  int runs = 0;
  loop.post([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(pumpUntil(loop, [&] { return runs == 1; }));
  pumpFor(loop, 10ms);
  EXPECT_EQ(runs, 1);
}

TEST(EventLoopTest, IdleDescriptorsAreNotCalled) {
  EventLoop loop;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<int> calls(300, 0);
  for (size_t i = 0; i < calls.size(); ++i) {
    pairs.push_back(std::make_unique<Pair>());
    loop.watch(pairs[i]->fd[0], EventLoop::kReadable, [&calls, i](uint32_t) { ++calls[i]; });
  }
  pairs[123]->poke();
  loop.runOnce(1000);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], i == 123 ? 1 : 0) << i;
  for (auto& p : pairs) loop.unwatch(p->fd[0]);
}

TEST(EventLoopTest, StaleReportOfAReusedDescriptorNumberIsDropped) {
  // Two descriptors ready in one turn; whichever is handled first closes the other and puts a
  // fresh idle socket under its number. The report already fetched for the old one must not
  // reach the new one.
  EventLoop loop;
  Pair a;
  Pair b;
  Pair fresh;
  int freshCalls = 0;
  bool replaced = false;
  auto replaceOther = [&](int other) {
    if (replaced) return;
    replaced = true;
    loop.unwatch(other);
    ASSERT_EQ(dup2(fresh.fd[0], other), other);
    loop.watch(other, EventLoop::kReadable, [&](uint32_t) { ++freshCalls; });
  };
  int aNumber = a.fd[0];
  int bNumber = b.fd[0];
  loop.watch(aNumber, EventLoop::kReadable, [&](uint32_t) { replaceOther(bNumber); });
  loop.watch(bNumber, EventLoop::kReadable, [&](uint32_t) { replaceOther(aNumber); });
  a.poke();
  b.poke();
  loop.runOnce(1000);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(freshCalls, 0);
  loop.unwatch(aNumber);
  loop.unwatch(bNumber);
}

TEST(EventLoopTest, CallbackMayReplaceItsOwnWatch) {
  EventLoop loop;
  Pair pair;
  int fd = pair.fd[0];
  std::string seen;
  auto label = std::make_shared<std::string>("first");
  loop.watch(fd, EventLoop::kReadable, [&, label](uint32_t) {
    loop.watch(fd, EventLoop::kReadable, [&](uint32_t) { seen += "second"; });
    seen += *label;  // the running callback's own state is still there
  });
  label.reset();
  pair.poke();
  loop.runOnce(1000);
  EXPECT_EQ(seen, "first");
  loop.runOnce(1000);
  EXPECT_EQ(seen, "firstsecond");
  loop.unwatch(fd);
}

}  // namespace
}  // namespace brevand
