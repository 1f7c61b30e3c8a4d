// A timer on a loop (a timerfd) that calls its owner when the deadline set
// last passes. Deadlines are CLOCK_MONOTONIC nanoseconds, like the sessions'
// (Clock.h); one already passed fires at once. Setting the deadline it is
// already armed for costs nothing.
//
// Owned by one object on the loop, which outlives it; loop thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "EventLoop.h"

namespace tavo::engine {

class Timer : private EventLoop::IoHandler {
 public:
  Timer(EventLoop& loop, std::function<void()> onFire);
  ~Timer() override;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Creates the timerfd and registers it; false when the system refuses.
  [[nodiscard]] bool start();
  // Fires once at deadlineNs; UINT64_MAX disarms.
  void armAt(uint64_t deadlineNs);
  // Unregisters and closes; no call comes after this. Idempotent.
  void stop();

 private:
  void onIo(uint32_t events) override;

  EventLoop& loop_;
  std::function<void()> onFire_;
  int fd_ = -1;
  uint64_t armedAt_ = UINT64_MAX;
};

}  // namespace tavo::engine
