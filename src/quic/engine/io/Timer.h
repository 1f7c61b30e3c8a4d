// A timer on a loop (a timerfd) that calls its owner once the earliest
// deadline asked for since it last fired has passed. Deadlines are
// CLOCK_MONOTONIC nanoseconds, like the sessions' (Clock.h); one already
// passed fires at once.
//
// The timerfd is set only when a deadline comes earlier than the one it is
// armed for, or after it fired: a deadline that moves later (a loss
// detection or idle timer pushed back by every acknowledgement) costs no
// system call, only, at worst, one early call to the owner, which must
// therefore check its own deadline when called and ask again.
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
  // Fires once at deadlineNs, or earlier when an earlier deadline was asked
  // for since the last firing. UINT64_MAX asks for nothing.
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
