// Calls one function with a key once that key's delay has passed. The
// reference server uses it to shut connections down a while after their
// handshake (--close-after-ms).
//
// Ownership: owns one timer thread, started by the constructor and joined by
// stop() or the destructor; calls not yet due then are dropped.
// Threads: schedule() and stop() from any thread. The function runs on the
// timer thread with no lock of this object held, so it may schedule again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tavo::server {

class DelayedCalls {
 public:
  explicit DelayedCalls(std::function<void(uint64_t)> due);
  ~DelayedCalls();
  DelayedCalls(const DelayedCalls&) = delete;
  DelayedCalls& operator=(const DelayedCalls&) = delete;

  // Calls due(key) once delay has passed; nothing after stop().
  void schedule(uint64_t key, std::chrono::milliseconds delay);
  // Drops what is not yet due and joins the thread. Idempotent; not from
  // inside the function.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  void run();

  std::function<void(uint64_t)> due_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, uint64_t> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavo::server
