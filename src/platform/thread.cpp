#include "platform/thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

void LowerThreadPriority(int steps) {
  // On Linux a nice value belongs to a thread, named by its thread id.
  const auto tid = id_t(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(now + steps, 19));  // best effort, see the header
}

}  // namespace platform
