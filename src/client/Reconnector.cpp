/*
 * Runs the reconnect loop of one connection on a worker thread of its own. Each begin() opens a
 * new epoch, and every later call carries the epoch it belongs to; calls from an older epoch do
 * nothing. A drop is stored as pending, and the worker acts on it only once arm() has confirmed
 * the start. It waits the backoff (none when retryAtOnce), then runs the attempt outside the lock.
 * State changes are logged at once and skipped when they repeat the last state; the worker
 * delivers them to the host's callback with the lock released, before anything else.
 */
#include "client/Reconnector.h"

#include <exception>
#include <utility>

#include "client/CallbackScope.h"

namespace quicclient::client {

Reconnector::Reconnector(Attempt makeConnection, Log logChange)
    : attempt(std::move(makeConnection)), log(std::move(logChange)) {}

// Joins the worker before the members its loop uses are destroyed.
Reconnector::~Reconnector() { finish(); }

void Reconnector::finish() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Quitting is never left: begin() keeps it and starts no worker afterwards.
    phase = Phase::Quitting;
    pendingDrop.reset();
    due.reset();
  }
  wake.notify_all();
  // Joined outside the lock, since the worker must take the mutex to see Quitting and finish its
  // deliveries.
  if (thread.joinable()) thread.join();
}

void Reconnector::configure(bool enable, uint32_t maxMs) {
  std::lock_guard<std::mutex> guard(mutex);
  enabled = enable;
  maxBackoffMs = maxMs;
}

void Reconnector::setCallback(ConnectionStateCallback newCallback) {
  std::lock_guard<std::mutex> guard(mutex);
  callback = std::move(newCallback);
}

uint64_t Reconnector::begin() {
  std::lock_guard<std::mutex> guard(mutex);
  ++epoch;
  if (phase != Phase::Quitting) phase = Phase::Starting;
  pendingDrop.reset();
  due.reset();
  // The epoch takes its own copy of enabled, callback and a fresh backoff, so configure() and
  // setCallback() count from the next begin().
  epochEnabled = enabled;
  epochCallback = callback;
  backoff = Backoff(maxBackoffMs);
  // The worker starts once, only when reconnects or a callback would use it, and then serves every
  // later epoch.
  if ((epochEnabled || epochCallback) && !thread.joinable() && phase != Phase::Quitting) {
    thread = std::thread([this] { run(); });
  }
  report(ConnectionState::Connecting, "connect");
  return epoch;
}

void Reconnector::arm(uint64_t which) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    // A stale or repeated arm is ignored.
    if (which != epoch || phase != Phase::Starting) return;
    phase = Phase::Armed;
  }
  // A drop reported before the start was confirmed is acted on now.
  wake.notify_all();
}

void Reconnector::abandon(uint64_t which) {
  std::lock_guard<std::mutex> guard(mutex);
  if (which != epoch) return;
  stopLocked();
  report(ConnectionState::Closed, "connect failed");
}

void Reconnector::attemptStarts(uint64_t which) {
  std::lock_guard<std::mutex> guard(mutex);
  if (which == epoch && live()) report(ConnectionState::Connecting, "reconnect attempt");
}

void Reconnector::connected(uint64_t which) {
  std::lock_guard<std::mutex> guard(mutex);
  if (which != epoch || !live()) return;
  backoff.reset();
  report(ConnectionState::Connected, "handshake done");
}

void Reconnector::dropped(uint64_t which, const std::string& reason, bool retryAtOnce) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (which != epoch || !live()) return;
    // Without reconnects a drop ends the epoch here, with no step by the worker.
    if (!epochEnabled) {
      stopLocked();
      report(ConnectionState::Closed, reason);
      return;
    }
    pendingDrop = Drop{reason, retryAtOnce};
  }
  wake.notify_all();
}

void Reconnector::stop(const std::string& reason) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    stopLocked();
    // Closed is reported only when some state was reported before.
    if (lastState) report(ConnectionState::Closed, reason);
  }
  wake.notify_all();
}

bool Reconnector::reconnects() {
  std::lock_guard<std::mutex> guard(mutex);
  return epochEnabled;
}

bool Reconnector::live(uint64_t which) {
  std::lock_guard<std::mutex> guard(mutex);
  return which == epoch && live();
}

void Reconnector::stopLocked() {
  if (phase != Phase::Quitting) phase = Phase::Stopped;
  pendingDrop.reset();
  due.reset();
}

void Reconnector::report(ConnectionState state, const std::string& reason) {
  if (lastState == state) return;
  lastState = state;
  if (log) log(state, reason);
  // With no worker, the log callback above is the only output.
  if (!thread.joinable()) return;
  changes.push_back({state, reason});
  wake.notify_all();
}

bool Reconnector::deliverOne(std::unique_lock<std::mutex>& lock) {
  if (changes.empty()) return false;
  const Change change = std::move(changes.front());
  changes.pop_front();
  // Copied under the lock so that the host's callback runs with the lock released.
  const ConnectionStateCallback deliverTo = epochCallback;
  lock.unlock();
  if (deliverTo) {
    // Inside the callback scope, as the engine's callbacks are: a send under
    // Wait refuses instead of blocking this thread, which runs the attempts
    // that would make room.
    CallbackScope inCallback;
    try {
      deliverTo(change.state, change.reason.c_str());
    } catch (...) {
      // The host's exception is its own; the reconnects go on.
    }
  }
  lock.lock();
  return true;
}

void Reconnector::run() {
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    if (deliverOne(lock)) continue;
    if (phase == Phase::Quitting) return;
    if (pendingDrop && phase == Phase::Armed) {
      // With retryAtOnce, waitMs is 0, so due is already reached and the next pass makes the
      // attempt.
      const uint32_t waitMs = pendingDrop->retryAtOnce ? 0 : backoff.next();
      report(ConnectionState::Reconnecting,
             pendingDrop->reason + "; next attempt in " + std::to_string(waitMs) + " ms");
      pendingDrop.reset();
      due = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
      continue;
    }
    if (due && std::chrono::steady_clock::now() >= *due) {
      due.reset();
      // The attempt gets the epoch it was made for; if begin() runs meanwhile, its later calls are
      // ignored.
      const uint64_t which = epoch;
      lock.unlock();
      try {
        attempt(which);
      } catch (...) {
        // Out of memory while making the connection: tried again after the
        // next wait.
        dropped(which, "reconnect attempt failed");
      }
      lock.lock();
      continue;
    }
    if (due) {
      // A notify can end the wait early; the loop then checks everything again.
      wake.wait_until(lock, *due);
    } else {
      wake.wait(lock);
    }
  }
}

}  // namespace quicclient::client
