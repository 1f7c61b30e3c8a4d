// Resumption in the simulator: a first connection fetches a ticket, a second
// resumes with it and opens its streams before the handshake, over a path of
// 40 ms round trips, clean or lossy. Where the server takes the early data
// the server's session counts it as 0-RTT; where it refuses it (no early
// data, or ticket keys it no longer has) every byte goes again in 1-RTT. In
// every case each stream is echoed byte-exact and no send is canceled. Same
// seed, same run.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ServerResumption.h"
#include "SimConnection.h"
#include "SimScenarios.h"

namespace tavo::test {
namespace {

struct ResumptionCase {
  std::string name;
  bool earlyData;      // the server takes 0-RTT data
  bool newTicketKeys;  // the server restarted between the two connections
  double loss;         // each way
  bool expectResumed;
  bool expectAccepted;
};

SimScenario echoOverPath(double loss, SimWorkload workload) {
  SimScenario s;
  s.name = "resumption";
  s.toServer.delayNs = s.toClient.delayNs = 20 * kMs;
  s.toServer.loss = s.toClient.loss = loss;
  s.workload = workload;
  return s;
}

class SimResumption : public ::testing::TestWithParam<ResumptionCase> {};

TEST_P(SimResumption, EarlyDataIsEchoedWholeWhetherTheServerTakesItOrNot) {
  const ResumptionCase& c = GetParam();
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // A short echo keeps the connection open until the ticket has come.
    SimWorkload first;
    first.streams = 1;
    first.bytesPerStream = 2'000;
    first.reply = SimWorkload::Reply::Echo;
    first.serverResumption = engine::ServerResumption::create(c.earlyData);
    ASSERT_NE(first.serverResumption, nullptr);
    const SimOutcome fetched = runScenario(echoOverPath(0, first), seed);
    ASSERT_TRUE(fetched.failure.empty()) << fetched.failure;
    ASSERT_FALSE(fetched.ticket.empty());
    EXPECT_FALSE(fetched.resumed);

    SimWorkload second;
    second.streams = 3;
    second.bytesPerStream = 30'000;  // the first ~10 KiB fit the first flights
    second.reply = SimWorkload::Reply::Echo;
    second.resumptionTicket = fetched.ticket;
    second.serverResumption =
        c.newTicketKeys ? engine::ServerResumption::create(c.earlyData) : first.serverResumption;
    const SimOutcome run = runScenario(echoOverPath(c.loss, second), seed);
    EXPECT_TRUE(run.failure.empty()) << run.failure;
    EXPECT_EQ(run.clientCanceledSends, 0);
    EXPECT_EQ(run.resumed, c.expectResumed);
    EXPECT_EQ(run.clientStats.ResumptionSucceeded, c.expectResumed ? 1 : 0);
    EXPECT_EQ(run.clientStats.EarlyDataAccepted, c.expectAccepted ? 1 : 0);
    EXPECT_EQ(run.clientStats.EarlyDataRejected, c.expectAccepted ? 0 : 1);
    EXPECT_EQ(run.serverStats.EarlyDataAccepted, c.expectAccepted ? 1 : 0);
    if (c.expectAccepted) {
      EXPECT_GT(run.serverStats.EarlyStreamBytesReceived, 1000u);
    } else {
      EXPECT_EQ(run.serverStats.EarlyStreamBytesReceived, 0u);
    }
    // The same seed replays the same run.
    EXPECT_EQ(runScenario(echoOverPath(c.loss, second), seed).trace, run.trace);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Server, SimResumption,
    ::testing::Values(
        ResumptionCase{"TakesEarlyData", true, false, 0, true, true},
        ResumptionCase{"TakesEarlyDataOnALossyPath", true, false, 0.05, true, true},
        ResumptionCase{"ResumesWithoutEarlyData", false, false, 0, true, false},
        ResumptionCase{"ResumesWithoutEarlyDataOnALossyPath", false, false, 0.05, true, false},
        ResumptionCase{"RestartedWithNewTicketKeys", true, true, 0, false, false},
        ResumptionCase{"RestartedWithNewTicketKeysOnALossyPath", true, true, 0.05, false, false}),
    [](const ::testing::TestParamInfo<ResumptionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tavo::test
