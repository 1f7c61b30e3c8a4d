#include "StopSignals.h"

#include <pthread.h>

namespace tavo::tools {

sigset_t StopSignals::block() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

}  // namespace tavo::tools
