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

// A link that would carry any size: path MTU discovery grows the datagrams
// to its largest probe (1,444 bytes with ngtcp2 0.12) and never past an
// Ethernet path's payload, so the check in every run above is not met by
// small packets alone.
TEST(Simulator, DatagramsGrowToThePathProbeCeilingAndNoFurther) {
  SimScenario scenario = interopScenarios()[0];
  scenario.toServer = linkemu::LinkProfile{};
  scenario.toServer.rateMbps = 1000;
  scenario.toServer.delayNs = 1 * kMs;
  scenario.toClient = scenario.toServer;
  scenario.workload.streams = 1;
  scenario.workload.bytesPerStream = 2'000'000;
  scenario.workload.reply = SimWorkload::Reply::Echo;
  scenario.expect = SimScenario::Expect::Transfer;
  const SimOutcome outcome = runScenario(scenario, 5);
  EXPECT_TRUE(outcome.failure.empty()) << outcome.failure;
  EXPECT_GE(outcome.largestDatagram, 1444u);
  EXPECT_LE(outcome.largestDatagram, kMaxUdpPayload);
}

}  // namespace
}  // namespace tavo::test
