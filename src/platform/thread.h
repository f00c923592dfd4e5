// Scheduling hints for the process's own threads.
#pragma once

namespace platform {

// Lets the calling thread give way to the process's other threads when they
// compete for the CPU (its nice value raised by `steps`, at most to 19), for
// background work that must not delay calls being answered. Best effort: a
// refusal leaves the thread as it was.
void LowerThreadPriority(int steps);

}  // namespace platform
