// The engine's clock: CLOCK_MONOTONIC in nanoseconds, the time base of
// ngtcp2 and of the loop's timers. Read only by the loop module; sessions
// are handed the time.
#pragma once

#include <time.h>

#include <cstdint>

namespace tavo::engine {

inline uint64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ULL + uint64_t(ts.tv_nsec);
}

}  // namespace tavo::engine
