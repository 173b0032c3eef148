/*
 * Prepares the process for serving: the soft descriptor limit rises to the hard one, and SIGPIPE
 * and SIGXFSZ are ignored.
 */
#include "process_setup.h"

#include <sys/resource.h>

#include <csignal>

namespace brevan {

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void ignoreFatalSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace brevan
