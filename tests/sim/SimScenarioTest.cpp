// The fault scenarios of the QUIC interop suite, each run in the simulator
// with a few seeds; a failure names its seed, which replays the run exactly
// (TAVO_SIM_SEED=<seed> runs only that one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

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

// Streams that start together, each with more queued than the path carries
// in a while: a stream of higher priority gets every packet until it is
// done, streams of equal priority share the path. Cases: {priorities of
// streams 0..n-1}; stream 0 is always opened (and queued) first.
struct PriorityCase {
  const char* name;
  std::vector<uint16_t> priorities;
};

class StreamPriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(StreamPriority, HigherStreamsOvertakeQueuedLowerOnesAndEqualsShare) {
  const PriorityCase& c = GetParam();
  SimScenario scenario;
  scenario.name = c.name;
  scenario.toServer.rateMbps = 20;
  scenario.toServer.delayNs = 10 * kMs;
  scenario.toServer.queueBytes = 256 * 1024;
  scenario.toClient = scenario.toServer;
  scenario.workload.streams = int(c.priorities.size());
  scenario.workload.bytesPerStream = 1'500'000;
  scenario.workload.priorities = c.priorities;
  const SimOutcome outcome = runScenario(scenario, 5);
  ASSERT_TRUE(outcome.failure.empty()) << outcome.failure;
  ASSERT_EQ(outcome.serverDoneNs.size(), c.priorities.size());
  // At 20 Mbit/s one stream's bytes take about 600 ms.
  const uint64_t oneStream = 600 * kMs;
  for (size_t a = 0; a < c.priorities.size(); ++a) {
    for (size_t b = 0; b < c.priorities.size(); ++b) {
      const uint64_t doneA = outcome.serverDoneNs[a];
      const uint64_t doneB = outcome.serverDoneNs[b];
      if (c.priorities[a] > c.priorities[b]) {
        // a had the path to itself: b's bytes, queued as early, wait behind.
        EXPECT_LT(doneA + oneStream / 2, doneB)
            << "stream " << a << " done at " << doneA / kMs << " ms, stream " << b << " at "
            << doneB / kMs << " ms";
      } else if (c.priorities[a] == c.priorities[b]) {
        EXPECT_LT(doneA, doneB + oneStream / 4)
            << "equal streams " << a << " and " << b << " done at " << doneA / kMs << " and "
            << doneB / kMs << " ms";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Simulator, StreamPriority,
                         ::testing::Values(PriorityCase{"LaterStreamHigher", {0x1000, 0x9000}},
                                           PriorityCase{"FirstStreamHigher", {0x9000, 0x1000}},
                                           PriorityCase{"EqualShare", {0x7FFF, 0x7FFF}},
                                           PriorityCase{"TwoHighOneLow", {0x1000, 0x9000, 0x9000}}),
                         [](const auto& info) { return std::string(info.param.name); });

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
