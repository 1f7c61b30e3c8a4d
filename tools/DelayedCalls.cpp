#include "DelayedCalls.h"

namespace tavo::server {

DelayedCalls::DelayedCalls(std::function<void(uint64_t)> due)
    : due_(std::move(due)), thread_([this] { run(); }) {}

DelayedCalls::~DelayedCalls() { stop(); }

void DelayedCalls::schedule(uint64_t key, std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    pending_.emplace(Clock::now() + delay, key);
  }
  changed_.notify_one();
}

void DelayedCalls::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    pending_.clear();
  }
  changed_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DelayedCalls::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto first = pending_.begin();
    // A copy: stop() may clear the map while this waits.
    const Clock::time_point due = first->first;
    if (due > Clock::now()) {
      changed_.wait_until(lock, due);
      continue;
    }
    const uint64_t key = first->second;
    pending_.erase(first);
    lock.unlock();
    due_(key);
    lock.lock();
  }
}

}  // namespace tavo::server
