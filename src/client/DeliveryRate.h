// The rate at which a stream's messages are done with (acknowledged whole by
// the server's QUIC stack), measured from the library's side: the bytes of
// the completions over spans of at least kSpan, and the highest of the
// spans that ended within the last kWindow. Also the shortest time from a
// hand-over to its completion within kWindow: about one round trip (and the
// message's own serialisation), the time a message is in the engine's hands
// when nothing waits ahead of it.
//
// A stream whose hand-over is limited by this rate sends at most what it
// measured, so the rate would only ever fall; the highest recent span lets
// it find a higher rate again as soon as one span reaches it.
//
// Time is an argument of every call, so the arithmetic is exact under test.
// Threads: none of its own; the owner serialises the calls (SendQueue's
// mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace quicclient::client {

class DeliveryRate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kSpan{100};
  static constexpr std::chrono::milliseconds kWindow{1000};

  // bytes were done with at now (now never earlier than a previous call's),
  // took after they were handed over.
  void onDelivered(uint64_t bytes, TimePoint now, std::chrono::nanoseconds took);
  // Bytes per second; 0 until a first span has ended, and once kWindow
  // passed without one.
  uint64_t bytesPerSecond(TimePoint now) const;
  // The shortest hand-over to completion within kWindow; 0 without one.
  std::chrono::nanoseconds shortestTime(TimePoint now) const;

 private:
  struct Span {
    TimePoint end;
    uint64_t bytesPerSecond;
  };

  bool started = false;
  TimePoint spanStart{};
  uint64_t spanBytes = 0;
  std::deque<Span> recent;  // ended within kWindow, oldest first
  struct Took {
    TimePoint at;
    std::chrono::nanoseconds took;
  };
  // Increasing took from front to back: an entry beaten by a later, shorter
  // one can never be the shortest again.
  std::deque<Took> shortest;
};

}  // namespace quicclient::client
