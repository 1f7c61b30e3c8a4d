#include "client/Backoff.h"

#include <algorithm>
#include <memory>
#include <random>

namespace quicclient::client {

Backoff::Backoff(uint32_t cap, std::function<double()> source)
    : maxMs(std::max(cap, kSmallestCapMs)), uniform(std::move(source)) {
  if (!uniform) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    uniform = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
}

uint32_t Backoff::ceilingFor(uint32_t n) const {
  // Doubling past 2^20 * 100 ms overflows nothing and is long past any cap.
  const uint64_t grown = uint64_t{kFirstMs} << std::min<uint32_t>(n, 20);
  return static_cast<uint32_t>(std::min<uint64_t>(grown, maxMs));
}

uint32_t Backoff::next() {
  const uint32_t ceiling = ceilingFor(attempt);
  if (attempt < UINT32_MAX) ++attempt;
  const double u = std::clamp(uniform(), 0.0, 1.0);
  const uint32_t half = ceiling / 2;
  return half + static_cast<uint32_t>(u * (ceiling - half));
}

}  // namespace quicclient::client
