// SIGINT and SIGTERM as the way a tool is asked to stop: blocked in every
// thread, so only the main thread's sigwait or sigtimedwait takes them.
// Threads: call block() on the main thread before any other thread starts;
// threads started later inherit the mask.
#pragma once

#include <signal.h>

namespace tavo::tools {

class StopSignals {
 public:
  // Blocks both signals in the calling thread and returns them as a set to wait on.
  static sigset_t block();
};

}  // namespace tavo::tools
