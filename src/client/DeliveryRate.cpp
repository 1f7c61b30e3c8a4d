#include "client/DeliveryRate.h"

#include <algorithm>

namespace quicclient::client {

void DeliveryRate::onDelivered(uint64_t bytes, TimePoint now, std::chrono::nanoseconds took) {
  while (!shortest.empty() && shortest.back().took >= took) shortest.pop_back();
  while (!shortest.empty() && now - shortest.front().at > kWindow) shortest.pop_front();
  shortest.push_back({now, took});
  if (!started) {
    // The first completion only starts the clock: the time its bytes took
    // is unknown.
    started = true;
    spanStart = now;
    return;
  }
  spanBytes += bytes;
  const auto elapsed = now - spanStart;
  if (elapsed < kSpan) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  recent.push_back(
      {now, static_cast<uint64_t>(static_cast<double>(spanBytes) * 1e9 / static_cast<double>(ns))});
  while (!recent.empty() && now - recent.front().end > kWindow) recent.pop_front();
  spanStart = now;
  spanBytes = 0;
}

uint64_t DeliveryRate::bytesPerSecond(TimePoint now) const {
  uint64_t best = 0;
  for (const Span& span : recent) {
    if (now - span.end <= kWindow) best = std::max(best, span.bytesPerSecond);
  }
  return best;
}

std::chrono::nanoseconds DeliveryRate::shortestTime(TimePoint now) const {
  for (const Took& t : shortest) {
    if (now - t.at <= kWindow) return t.took;
  }
  return std::chrono::nanoseconds(0);
}

}  // namespace quicclient::client
