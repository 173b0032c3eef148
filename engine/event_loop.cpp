#include "event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace brevand {

namespace {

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

}  // namespace

struct EventLoop::Watch {
  FdCallback callback;
  // Tells this registration from an earlier one of the same descriptor number, whose reports
  // may still sit in the current turn's batch after the number was closed and reused.
  uint32_t generation;
};

struct EventLoop::Timer {
  TimerId id;
  int fd;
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
  watch(wakeFd_, kReadable, [this](uint32_t) {
    uint64_t n;
    while (read(wakeFd_, &n, sizeof n) > 0) {
    }
    wakePending_ = false;
  });
}

EventLoop::~EventLoop() {
  for (auto& fn : atDestroy_) fn();
  while (pending_.head != nullptr) dequeue(pending_.head);
  while (batch_.head != nullptr) dequeue(batch_.head);
  for (Timer* t : timers_) {
    close(t->fd);
    delete t;
  }
  for (Watch* w : watches_) delete w;
  for (Watch* w : graveyard_) delete w;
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
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) throwErrno("timerfd_create");
  itimerspec spec{};
  spec.it_interval.tv_sec = intervalMs / 1000;
  spec.it_interval.tv_nsec = static_cast<long>(intervalMs % 1000) * 1000000L;
  spec.it_value = spec.it_interval;
  timerfd_settime(fd, 0, &spec, nullptr);
  auto* t = new Timer{nextTimerId_++, fd, std::move(callback)};
  timers_.push_back(t);
  TimerId id = t->id;
  watch(fd, kReadable, [this, id, fd](uint32_t) {
    uint64_t expirations = 0;
    if (read(fd, &expirations, sizeof expirations) <= 0) return;
    // A late turn runs the timer once, not once per missed interval: ticks are not queued up.
    for (Timer* timer : timers_) {
      if (timer->id == id) {
        auto cb = timer->callback;  // the callback may cancel its own timer
        cb();
        return;
      }
    }
  });
  return id;
}

void EventLoop::cancelTimer(TimerId id) {
  for (size_t i = 0; i < timers_.size(); ++i) {
    if (timers_[i]->id == id) {
      unwatch(timers_[i]->fd);
      close(timers_[i]->fd);
      delete timers_[i];
      timers_.erase(timers_.begin() + static_cast<long>(i));
      return;
    }
  }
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
  // Only what was deferred before this batch runs now; what it defers waits for the next turn,
  // so a busy transfer cannot starve the other descriptors.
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
  runDeferredBatch();
  inTurn_ = false;
  for (Watch* w : graveyard_) delete w;
  graveyard_.clear();
  // A host that polls backendFd() must learn that work is left for another turn.
  if (!running_ && (pending_.head != nullptr || !posted_.empty())) wake();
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
