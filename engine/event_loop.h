// A single-threaded event loop on epoll: descriptor readiness, timers (timerfd) and deferred
// work. Its epoll descriptor is itself pollable, so a GUI toolkit can host the loop by watching
// backendFd() and calling runOnce(0) whenever it becomes readable.
//
// Ownership: the loop never owns the descriptors registered with it; whoever calls watch()
// closes the descriptor after unwatch(). Timers are owned by the loop and cancelled by id; they
// share one descriptor of the loop's own.
// Deferred items are owned by whoever defers them (see Deferrable) and must cancel before they
// are destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace brevand {

class EventLoop;

// Something that asks the loop to call it back later from the loop itself, never from inside
// the call that asked. Intrusive, so deferring allocates nothing.
class Deferrable {
 public:
  Deferrable() = default;
  Deferrable(const Deferrable&) = delete;
  Deferrable& operator=(const Deferrable&) = delete;
  virtual ~Deferrable();

 protected:
  // Called from the loop once after each defer() that found this object not yet queued.
  virtual void runDeferred() = 0;
  void defer(EventLoop& loop);
  void cancelDeferred();
  bool deferred() const { return loop_ != nullptr; }

 private:
  friend class EventLoop;
  struct List;
  EventLoop* loop_ = nullptr;  // set while queued
  List* list_ = nullptr;
  Deferrable* next_ = nullptr;
  Deferrable* prev_ = nullptr;
};

struct Deferrable::List {
  Deferrable* head = nullptr;
  Deferrable* tail = nullptr;
};

class EventLoop {
 public:
  // Readiness bits passed to watch() and to the callback.
  static constexpr uint32_t kReadable = 1u << 0;
  static constexpr uint32_t kWritable = 1u << 1;
  static constexpr uint32_t kPriority = 1u << 2;  // urgent (out-of-band) data
  static constexpr uint32_t kHangup = 1u << 3;    // error or hang-up, always reported
  using FdCallback = std::function<void(uint32_t events)>;
  using TimerId = uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Registers fd for the given interest. The callback runs on the loop for each readiness
  // report; it may call watch/modify/unwatch for any descriptor, its own included.
  void watch(int fd, uint32_t interest, FdCallback callback);
  void modify(int fd, uint32_t interest);
  void unwatch(int fd);

  // A repeating timer; the first call comes after one interval.
  TimerId addTimer(int intervalMs, std::function<void()> callback);
  void cancelTimer(TimerId id);

  // Runs fn once from the loop (not from inside this call). For rare work: allocates.
  void post(std::function<void()> fn);

  // Waits at most timeoutMs (-1: without bound) for readiness, handles what is ready, then the
  // deferred work queued before this turn, and what that work defers in turn for a few more
  // batches (a bounded number, so ready descriptors are never starved). Returns without waiting
  // while deferred work remains.
  void runOnce(int timeoutMs);
  // Runs turns until stop().
  void run();
  void stop();

  int backendFd() const { return epollFd_; }

  // Runs fn when the loop is destroyed, before it closes its own descriptors: components that
  // keep loop-wide state (descriptors they still own) release it there.
  void atDestroy(std::function<void()> fn) { atDestroy_.push_back(std::move(fn)); }

 private:
  friend class Deferrable;
  struct Watch;
  struct Timer;
  void enqueue(Deferrable* item);
  void dequeue(Deferrable* item);
  void runDeferredBatch();
  void wake();
  void armTimers();
  void runDueTimers();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  int timerFd_ = -1;
  bool running_ = false;
  bool inTurn_ = false;
  bool wakePending_ = false;
  std::vector<Watch*> watches_;    // indexed by fd
  std::vector<Watch*> graveyard_;  // unwatched during a turn, freed at its end
  std::vector<Timer*> timers_;
  TimerId nextTimerId_ = 1;
  uint32_t nextGeneration_ = 0;
  Deferrable::List pending_;  // deferred for the next batch
  Deferrable::List batch_;    // the batch being run
  std::vector<std::function<void()>> posted_;
  std::vector<std::function<void()>> atDestroy_;
};

}  // namespace brevand
