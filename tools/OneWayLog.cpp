#include "OneWayLog.h"

#include <algorithm>
#include <chrono>
#include <sstream>

namespace tavo::server {

namespace {
uint64_t delayOf(const StampReader::Arrival& a) {
  return a.completeNs > a.sentNs ? a.completeNs - a.sentNs : 0;
}

// The nearest-rank percentile of sorted delays (0 when there are none).
uint64_t percentile(const std::vector<uint64_t>& sorted, double share) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(sorted.size() - 1, rank)];
}
}  // namespace

uint64_t OneWayLog::nowNs() {
  // steady_clock is CLOCK_MONOTONIC on Linux, as the benchmark's stamps.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void OneWayLog::record(const std::string& stream,
                       const std::vector<StampReader::Arrival>& arrivals) {
  if (arrivals.empty()) return;
  auto& list = arrivals_[stream];
  list.insert(list.end(), arrivals.begin(), arrivals.end());
}

std::string OneWayLog::report() const {
  std::ostringstream out;
  for (const auto& [stream, list] : arrivals_) {
    std::vector<uint64_t> delays;
    delays.reserve(list.size());
    for (const auto& a : list) delays.push_back(delayOf(a));
    std::sort(delays.begin(), delays.end());
    out << "stream " << stream << ' ' << list.size() << ' ' << percentile(delays, 0.50) << ' '
        << percentile(delays, 0.99) << ' ' << delays.back() << '\n';
    for (const auto& a : list) out << a.number << ' ' << a.sentNs << ' ' << delayOf(a) << '\n';
  }
  out << "end\n";
  return out.str();
}

}  // namespace tavo::server
