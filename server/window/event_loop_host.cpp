#include "event_loop_host.h"

namespace brevan {

EventLoopHost::EventLoopHost(brevand::EventLoop& loop)
    : loop_(loop), notifier_(loop.backendFd(), QSocketNotifier::Read) {
  // Never wait here: Qt has already seen the descriptor ready, and blocking would freeze the
  // window.
  QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { loop_.runOnce(0); });
}

}  // namespace brevan
