// Mixed random conditions: each seed draws a path and a workload; every run
// must end byte-exact or in a failure both ends were told of, and never hang.
// TAVO_SIM_RANDOM_SEEDS sets how many seeds and TAVO_SIM_FIRST_SEED the first
// (./run fuzz runs thousands more); TAVO_SIM_SEED runs only that one.
#include <gtest/gtest.h>

#include <cstdlib>

#include "SimScenarios.h"

namespace tavo::test {
namespace {

TEST(SimulatorRandom, EveryRunEndsByteExactOrInAReportedFailure) {
  uint64_t first = 1;
  uint64_t count = 300;
  if (const char* n = std::getenv("TAVO_SIM_RANDOM_SEEDS")) count = std::strtoull(n, nullptr, 10);
  if (const char* f = std::getenv("TAVO_SIM_FIRST_SEED")) first = std::strtoull(f, nullptr, 10);
  if (const char* one = std::getenv("TAVO_SIM_SEED")) {
    first = std::strtoull(one, nullptr, 10);
    count = 1;
  }
  int transferred = 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const SimScenario scenario = randomScenario(seed);
    const SimOutcome outcome = runScenario(scenario, seed);
    transferred += outcome.transferred ? 1 : 0;
    EXPECT_TRUE(outcome.failure.empty())
        << "seed " << seed << " (replay: TAVO_SIM_SEED=" << seed << "): " << outcome.failure;
  }
  // Most mixed conditions still carry the data.
  EXPECT_GT(transferred, int(count) / 2);
  std::printf("%d of %llu random runs transferred everything\n", transferred,
              static_cast<unsigned long long>(count));
}

}  // namespace
}  // namespace tavo::test
