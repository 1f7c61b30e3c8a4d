// The waits between a client's reconnect attempts: exponential back-off with
// "equal jitter". The n-th wait since the last success (n from 0) is drawn
// evenly from [c/2, c], where c = min(maxMs, kFirstMs * 2^n): it grows until
// it reaches the cap, is never longer than the cap, and never shorter than
// half of it, so clients that lost the same server spread out without one of
// them retrying at once in a loop.
//
// Threads: one owner thread; not synchronised.
#pragma once

#include <cstdint>
#include <functional>

namespace quicclient::client {

class Backoff {
 public:
  static constexpr uint32_t kFirstMs = 100;
  // A cap below this is raised to it, so that a path that refuses at once
  // (a closed port) is not tried in a busy loop: with a cap of 0 a dead
  // server is tried at most 20 times a second.
  static constexpr uint32_t kSmallestCapMs = 100;

  // uniform gives a number in [0, 1] (a seeded source in tests); null: a
  // random device seeded generator.
  explicit Backoff(uint32_t maxMs, std::function<double()> uniform = nullptr);

  // The next wait in milliseconds; counts one more attempt.
  uint32_t next();
  // A connection succeeded: the next wait starts again from kFirstMs.
  void reset() { attempt = 0; }
  uint32_t ceilingFor(uint32_t n) const;

 private:
  uint32_t maxMs;
  std::function<double()> uniform;
  uint32_t attempt = 0;
};

}  // namespace quicclient::client
