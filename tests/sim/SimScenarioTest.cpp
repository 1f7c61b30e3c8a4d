// The fault scenarios of the QUIC interop suite, each run in the simulator
// with a few seeds; a failure names its seed, which replays the run exactly
// (TAVO_SIM_SEED=<seed> runs only that one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "SimScenarios.h"

namespace tavo::test {
namespace {

std::vector<uint64_t> seeds() {
  if (const char* one = std::getenv("TAVO_SIM_SEED")) return {std::strtoull(one, nullptr, 10)};
  return {1, 2, 3};
}

class InteropScenario : public ::testing::TestWithParam<SimScenario> {};

TEST_P(InteropScenario, EndsAsExpectedForEverySeed) {
  const SimScenario& scenario = GetParam();
  for (uint64_t seed : seeds()) {
    const SimOutcome outcome = runScenario(scenario, seed);
    EXPECT_TRUE(outcome.failure.empty())
        << scenario.name << ", seed " << seed << " (replay: TAVO_SIM_SEED=" << seed
        << "): " << outcome.failure << " [virtual time " << outcome.endNs / kMs << " ms]";
  }
}

INSTANTIATE_TEST_SUITE_P(Interop, InteropScenario, ::testing::ValuesIn(interopScenarios()),
                         [](const auto& info) { return info.param.name; });

TEST(Simulator, TheSameSeedReplaysTheSameRun) {
  SimScenario scenario = interopScenarios()[2];  // loss, reordering, duplication
  scenario.workload.bytesPerStream = 500'000;
  const SimOutcome first = runScenario(scenario, 77);
  const SimOutcome second = runScenario(scenario, 77);
  EXPECT_EQ(first.trace, second.trace);
  EXPECT_EQ(first.endNs, second.endNs);
  EXPECT_NE(first.trace, runScenario(scenario, 78).trace);
}

}  // namespace
}  // namespace tavo::test
