#include "LinkProfile.h"

namespace tavo::linkemu {
namespace {

bool isProbability(double p) { return p >= 0 && p <= 1; }

}  // namespace

bool Blackhole::darkAt(uint64_t ns) const {
  for (const TimeWindow& w : windows) {
    if (ns >= w.fromNs && ns < w.untilNs) return true;
  }
  if (darkNs == 0 || ns < startNs) return false;
  if (lightNs == 0) return true;
  return (ns - startNs) % (darkNs + lightNs) < darkNs;
}

std::string LinkProfile::check() const {
  const std::pair<const char*, double> shares[] = {
      {"loss", loss},
      {"burst enter", burst.enterBad},
      {"burst leave", burst.leaveBad},
      {"burst loss in the good state", burst.lossGood},
      {"burst loss in the bad state", burst.lossBad},
      {"reorder", reorder},
      {"duplicate", duplicate},
      {"corrupt", corrupt},
  };
  for (const auto& [name, value] : shares) {
    if (!isProbability(value)) return std::string(name) + " must be between 0 and 1";
  }
  // Below a bit a second the rate would round to none at all.
  if (!(rateMbps >= 0) || rateMbps > 1e6 || (rateMbps > 0 && rateMbps < 1e-6)) {
    return "rate must be 0 (no limit) or between 0.000001 and 1000000 Mbit/s";
  }
  if (reorder > 0 && reorderDelayNs == 0) return "reordering needs a reorder delay";
  // An hour bounds every sum of times below 2^64 ns after years of running.
  constexpr uint64_t kHourNs = 3'600'000'000'000;
  if (delayNs > kHourNs || reorderDelayNs > kHourNs) return "delays must stay within an hour";
  for (const TimeWindow& w : blackhole.windows) {
    if (w.untilNs <= w.fromNs) return "a blackhole window must end after it starts";
  }
  return {};
}

}  // namespace tavo::linkemu
