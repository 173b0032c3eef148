#include "event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

namespace brevand {

namespace {

// Deferred batches run per poll of the descriptors while deferred work keeps coming.
constexpr int kBatchesPerPoll = 8;

uint32_t toEpoll(uint32_t interest) {
  uint32_t e = 0;
  if (interest & EventLoop::kReadable) e |= EPOLLIN | EPOLLRDHUP;
  if (interest & EventLoop::kWritable) e |= EPOLLOUT;
  if (interest & EventLoop::kPriority) e |= EPOLLPRI;
  return e;
}

uint32_t fromEpoll(uint32_t e) {
  uint32_t r = 0;
  if (e & (EPOLLIN | EPOLLRDHUP)) r |= EventLoop::kReadable;
  if (e & EPOLLOUT) r |= EventLoop::kWritable;
  if (e & EPOLLPRI) r |= EventLoop::kPriority;
  if (e & (EPOLLERR | EPOLLHUP)) r |= EventLoop::kHangup;
  return r;
}

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

struct EventLoop::Watch {
  FdCallback callback;
  // Tells this registration from an earlier one of the same descriptor number, whose reports
  // may still sit in the current turn's batch after the number was closed and reused.
  uint32_t generation;
};

struct EventLoop::Timer {
  TimerId id;
  int64_t intervalNs;
  int64_t dueNs;  // on the monotonic clock
  std::function<void()> callback;
};

Deferrable::~Deferrable() {
  cancelDeferred();
}

void Deferrable::defer(EventLoop& loop) {
  if (loop_ == nullptr) loop.enqueue(this);
}

void Deferrable::cancelDeferred() {
  if (loop_ != nullptr) loop_->dequeue(this);
}

EventLoop::EventLoop() {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) throwErrno("epoll_create1");
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    close(epollFd_);
    throwErrno("eventfd");
  }
  // All timers share one descriptor, taken now: adding a timer later never needs one, so a
  // listener that ran out of descriptors can still set its retry timer.
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd_ < 0) {
    int err = errno;
    close(wakeFd_);
    close(epollFd_);
    errno = err;
    throwErrno("timerfd_create");
  }
  watch(timerFd_, kReadable, [this](uint32_t) { runDueTimers(); });
  // The wake descriptor only ends a wait; it is drained at the end of a turn that leaves no
  // work, so a stream of deferred work keeps it armed without a write and a read per turn.
  watch(wakeFd_, kReadable, [](uint32_t) {});
}

EventLoop::~EventLoop() {
  for (auto& fn : atDestroy_) fn();
  while (pending_.head != nullptr) dequeue(pending_.head);
  while (batch_.head != nullptr) dequeue(batch_.head);
  for (Timer* t : timers_) delete t;
  for (Watch* w : watches_) delete w;
  for (Watch* w : graveyard_) delete w;
  close(timerFd_);
  close(wakeFd_);
  close(epollFd_);
}

void EventLoop::watch(int fd, uint32_t interest, FdCallback callback) {
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= watches_.size()) watches_.resize(fd + 1, nullptr);
  Watch* old = watches_[fd];
  uint32_t generation = old != nullptr ? old->generation : ++nextGeneration_;
  epoll_event ev{};
  ev.events = toEpoll(interest);
  ev.data.u64 = (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
  if (epoll_ctl(epollFd_, old != nullptr ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) < 0) {
    throwErrno("epoll_ctl");
  }
  watches_[fd] = new Watch{std::move(callback), generation};
  // The old callback may be the one running now: it is freed after the turn.
  if (old != nullptr) {
    if (inTurn_)
      graveyard_.push_back(old);
    else
      delete old;
  }
}

void EventLoop::modify(int fd, uint32_t interest) {
  if (fd < 0 || static_cast<size_t>(fd) >= watches_.size() || watches_[fd] == nullptr) return;
  epoll_event ev{};
  ev.events = toEpoll(interest);
  ev.data.u64 = (static_cast<uint64_t>(watches_[fd]->generation) << 32) | static_cast<uint32_t>(fd);
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::unwatch(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= watches_.size() || watches_[fd] == nullptr) return;
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  // The callback being run may be the one unwatched: free it after the turn.
  if (inTurn_)
    graveyard_.push_back(watches_[fd]);
  else
    delete watches_[fd];
  watches_[fd] = nullptr;
}

EventLoop::TimerId EventLoop::addTimer(int intervalMs, std::function<void()> callback) {
  int64_t interval = static_cast<int64_t>(intervalMs > 0 ? intervalMs : 1) * 1000000;
  auto* t = new Timer{nextTimerId_++, interval, monotonicNs() + interval, std::move(callback)};
  timers_.push_back(t);
  armTimers();
  return t->id;
}

void EventLoop::cancelTimer(TimerId id) {
  for (size_t i = 0; i < timers_.size(); ++i) {
    if (timers_[i]->id == id) {
      delete timers_[i];
      timers_.erase(timers_.begin() + static_cast<long>(i));
      armTimers();
      return;
    }
  }
}

void EventLoop::armTimers() {
  itimerspec when{};  // all zero: disarmed
  if (!timers_.empty()) {
    int64_t due = timers_.front()->dueNs;
    for (Timer* t : timers_) due = std::min(due, t->dueNs);
    when.it_value.tv_sec = static_cast<time_t>(due / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(due % 1000000000);
  }
  timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void EventLoop::runDueTimers() {
  uint64_t expirations = 0;
  [[maybe_unused]] ssize_t got = read(timerFd_, &expirations, sizeof expirations);
  int64_t now = monotonicNs();
  // Callbacks may add and cancel timers, their own included: pick the due ones first and look
  // each up again before its call.
  std::vector<TimerId> due;
  for (Timer* t : timers_)
    if (t->dueNs <= now) due.push_back(t->id);
  for (TimerId id : due) {
    auto it = std::find_if(timers_.begin(), timers_.end(), [id](Timer* t) { return t->id == id; });
    if (it == timers_.end()) continue;
    Timer* t = *it;
    // A late turn runs the timer once, not once per missed interval: ticks are not queued up.
    t->dueNs += t->intervalNs;
    if (t->dueNs <= now) t->dueNs = now + t->intervalNs;
    auto callback = t->callback;
    callback();
  }
  armTimers();
}

void EventLoop::post(std::function<void()> fn) {
  posted_.push_back(std::move(fn));
  if (!inTurn_) wake();
}

void EventLoop::wake() {
  if (wakePending_) return;
  wakePending_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void EventLoop::enqueue(Deferrable* item) {
  item->loop_ = this;
  item->list_ = &pending_;
  item->prev_ = pending_.tail;
  item->next_ = nullptr;
  if (pending_.tail != nullptr)
    pending_.tail->next_ = item;
  else
    pending_.head = item;
  pending_.tail = item;
  if (!inTurn_) wake();
}

void EventLoop::dequeue(Deferrable* item) {
  Deferrable::List& list = *item->list_;
  if (item->prev_ != nullptr)
    item->prev_->next_ = item->next_;
  else
    list.head = item->next_;
  if (item->next_ != nullptr)
    item->next_->prev_ = item->prev_;
  else
    list.tail = item->prev_;
  item->loop_ = nullptr;
  item->list_ = nullptr;
  item->next_ = item->prev_ = nullptr;
}

void EventLoop::runDeferredBatch() {
  // Only what was deferred before this batch runs now; what it defers waits for the next batch,
  // so a busy transfer cannot hold the turn.
  batch_ = pending_;
  pending_ = {};
  for (Deferrable* d = batch_.head; d != nullptr; d = d->next_) d->list_ = &batch_;
  while (batch_.head != nullptr) {
    Deferrable* item = batch_.head;
    dequeue(item);
    item->runDeferred();
  }
  if (!posted_.empty()) {
    std::vector<std::function<void()>> work;
    work.swap(posted_);
    for (auto& fn : work) fn();
  }
}

void EventLoop::runOnce(int timeoutMs) {
  if (pending_.head != nullptr || !posted_.empty()) timeoutMs = 0;
  inTurn_ = true;
  epoll_event events[64];
  int n = epoll_wait(epollFd_, events, 64, timeoutMs);
  for (int i = 0; i < n; ++i) {
    int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
    auto generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
    // An earlier callback of this turn may have unwatched this descriptor, or closed it and
    // watched a new one under the same number: a stale report reaches neither.
    if (static_cast<size_t>(fd) >= watches_.size()) continue;
    Watch* w = watches_[fd];
    if (w == nullptr || w->generation != generation) continue;
    w->callback(fromEpoll(events[i].events));
  }
  // A stream of deferred work (a transfer that sends its next block on each Sent) runs a few
  // batches per poll, since the poll costs about as much as the send itself; the descriptors
  // still get their turn after a bounded number of batches.
  runDeferredBatch();
  for (int i = 1; i < kBatchesPerPoll && (pending_.head != nullptr || !posted_.empty()); ++i) {
    runDeferredBatch();
  }
  inTurn_ = false;
  for (Watch* w : graveyard_) delete w;
  graveyard_.clear();
  if (pending_.head != nullptr || !posted_.empty()) {
    // A host that polls backendFd() must learn that work is left for another turn.
    if (!running_) wake();
  } else if (wakePending_) {
    uint64_t count;  // one read resets the counter
    [[maybe_unused]] ssize_t got = read(wakeFd_, &count, sizeof count);
    wakePending_ = false;
  }
}

void EventLoop::run() {
  running_ = true;
  while (running_) runOnce(-1);
}

void EventLoop::stop() {
  running_ = false;
  wake();
}

}  // namespace brevand
