#include "Timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

namespace tavo::engine {

Timer::Timer(EventLoop& loop, std::function<void()> onFire)
    : loop_(loop), onFire_(std::move(onFire)) {}

Timer::~Timer() { stop(); }

bool Timer::start() {
  fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0) return false;
  if (!loop_.add(fd_, EPOLLIN, this)) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

void Timer::armAt(uint64_t deadlineNs) {
  // Armed for this deadline or an earlier one: the owner hears of the
  // earlier one and asks again then.
  if (fd_ < 0 || deadlineNs >= armedAt_) return;
  armedAt_ = deadlineNs;
  itimerspec its{};
  if (deadlineNs != UINT64_MAX) {
    // Absolute time: no clock read here. Zero would disarm, so a deadline
    // at (or before) the clock's origin is made the first nanosecond.
    const uint64_t at = deadlineNs > 0 ? deadlineNs : 1;
    its.it_value.tv_sec = time_t(at / 1'000'000'000ULL);
    its.it_value.tv_nsec = long(at % 1'000'000'000ULL);
  }
  timerfd_settime(fd_, TFD_TIMER_ABSTIME, &its, nullptr);
}

void Timer::stop() {
  if (fd_ < 0) return;
  loop_.remove(fd_);
  close(fd_);
  fd_ = -1;
  armedAt_ = UINT64_MAX;
}

void Timer::onIo(uint32_t) {
  // An event of this dispatch may come after stop().
  if (fd_ < 0) return;
  uint64_t expirations;
  [[maybe_unused]] ssize_t r = read(fd_, &expirations, sizeof(expirations));
  armedAt_ = UINT64_MAX;
  onFire_();
}

}  // namespace tavo::engine
