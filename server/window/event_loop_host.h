// Hosts the engine's EventLoop inside Qt's message loop: one QSocketNotifier on the loop's epoll
// descriptor, so sockets, the engine's timer, clicks and engine events are all handled one at a
// time on the window's thread.
//
// Ownership: the loop belongs to the caller and must outlive the host.
#pragma once

#include <QSocketNotifier>

#include "event_loop.h"

namespace brevan {

class EventLoopHost {
 public:
  explicit EventLoopHost(brevand::EventLoop& loop);
  EventLoopHost(const EventLoopHost&) = delete;
  EventLoopHost& operator=(const EventLoopHost&) = delete;

 private:
  brevand::EventLoop& loop_;
  QSocketNotifier notifier_;
};

}  // namespace brevan
