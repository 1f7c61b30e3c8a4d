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
#include <vector>

#include "ServerResumption.h"
#include "SimConnection.h"
#include "SimScenarios.h"

namespace tavo::test {
namespace {

struct ResumptionCase {
  std::string name;
  bool earlyData;      // the server takes 0-RTT data (its tickets say so)
  bool newTicketKeys;  // the server restarted between the two connections
  double loss;         // each way
  bool expectResumed;
  // The client offered early data (the ticket allowed it), and the server
  // took it.
  bool expectAttempted;
  bool expectAccepted;
  // The client's sends allow 0-RTT up to this offset of each stream.
  uint64_t earlyBytesPerStream = UINT64_MAX;
};

SimScenario echoOverPath(double loss, SimWorkload workload) {
  SimScenario s;
  s.name = "resumption";
  s.toServer.delayNs = s.toClient.delayNs = 20 * kMs;
  s.toServer.loss = s.toClient.loss = loss;
  s.workload = workload;
  return s;
}

// A ticket from a first connection to a server that takes early data or
// not; a short echo keeps the connection open until the ticket has come.
std::vector<uint8_t> fetchTicket(const std::shared_ptr<engine::ServerResumption>& server,
                                 uint64_t seed) {
  SimWorkload first;
  first.streams = 1;
  first.bytesPerStream = 2'000;
  first.reply = SimWorkload::Reply::Echo;
  first.serverResumption = server;
  const SimOutcome fetched = runScenario(echoOverPath(0, first), seed);
  EXPECT_TRUE(fetched.failure.empty()) << fetched.failure;
  EXPECT_FALSE(fetched.resumed);
  return fetched.ticket;
}

class SimResumption : public ::testing::TestWithParam<ResumptionCase> {};

TEST_P(SimResumption, EarlyDataIsEchoedWholeWhetherTheServerTakesItOrNot) {
  const ResumptionCase& c = GetParam();
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto server = engine::ServerResumption::create(c.earlyData);
    ASSERT_NE(server, nullptr);
    const std::vector<uint8_t> ticket = fetchTicket(server, seed);
    ASSERT_FALSE(ticket.empty());

    SimWorkload second;
    second.streams = 3;
    second.bytesPerStream = 30'000;  // the first ~10 KiB fit the first flights
    second.reply = SimWorkload::Reply::Echo;
    second.resumptionTicket = ticket;
    second.earlyBytesPerStream = c.earlyBytesPerStream;
    second.serverResumption =
        c.newTicketKeys ? engine::ServerResumption::create(c.earlyData) : server;
    const SimOutcome run = runScenario(echoOverPath(c.loss, second), seed);
    EXPECT_TRUE(run.failure.empty()) << run.failure;
    EXPECT_EQ(run.clientCanceledSends, 0);
    EXPECT_EQ(run.resumed, c.expectResumed);
    EXPECT_TRUE(run.clientStats.resumptionAttempted);
    EXPECT_EQ(run.clientStats.resumptionSucceeded, c.expectResumed);
    EXPECT_EQ(run.clientStats.earlyDataAccepted, c.expectAccepted);
    EXPECT_EQ(run.clientStats.earlyDataRejected, c.expectAttempted && !c.expectAccepted);
    EXPECT_EQ(run.serverStats.earlyDataAccepted, c.expectAccepted);
    if (c.expectAccepted && c.earlyBytesPerStream > 0) {
      EXPECT_GT(run.serverStats.earlyStreamBytesReceived, 1000u);
    } else {
      EXPECT_EQ(run.serverStats.earlyStreamBytesReceived, 0u);
    }
    // The same seed replays the same run.
    EXPECT_EQ(runScenario(echoOverPath(c.loss, second), seed).trace, run.trace);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Server, SimResumption,
    ::testing::Values(
        ResumptionCase{"TakesEarlyData", true, false, 0, true, true, true},
        ResumptionCase{"TakesEarlyDataOnALossyPath", true, false, 0.05, true, true, true},
        // Its tickets do not announce early data: the client resumes in
        // 1-RTT and offers none.
        ResumptionCase{"ResumesWithoutEarlyData", false, false, 0, true, false, false},
        ResumptionCase{"ResumesWithoutEarlyDataOnALossyPath", false, false, 0.05, true, false,
                       false},
        ResumptionCase{"RestartedWithNewTicketKeys", true, true, 0, false, true, false},
        ResumptionCase{"RestartedWithNewTicketKeysOnALossyPath", true, true, 0.05, false, true,
                       false},
        // Sends not marked early (SendChunk::early) wait for the handshake.
        ResumptionCase{"SendsThatDoNotAllowEarlyDataWait", true, false, 0, true, true, true, 0}),
    [](const ::testing::TestParamInfo<ResumptionCase>& info) { return info.param.name; });

// A resumed handshake whose first flight meets a dark or lossy path, with
// much early data waiting: it must come up as soon as a full handshake does
// on the same path and seed, not be starved by its own 0-RTT packets.
struct FirstFlightCase {
  std::string name;
  uint64_t earlyBytes;  // on one stream, all allowing 0-RTT
  uint64_t darkNs;      // from the start, towards the server
  double loss;          // each way
};

class SimResumedFirstFlight : public ::testing::TestWithParam<FirstFlightCase> {};

TEST_P(SimResumedFirstFlight, CompletesAsSoonAsAFullHandshake) {
  const FirstFlightCase& c = GetParam();
  const auto server = engine::ServerResumption::create(true);
  ASSERT_NE(server, nullptr);
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<uint8_t> ticket = fetchTicket(server, seed);
    ASSERT_FALSE(ticket.empty());
    SimWorkload work;
    work.streams = 1;
    work.bytesPerStream = c.earlyBytes;
    work.reply = SimWorkload::Reply::Echo;
    work.serverResumption = server;
    SimScenario path = echoOverPath(c.loss, work);
    path.toServer.blackhole.windows = {{0, c.darkNs}};
    path.limitNs = 60 * kSec;
    const SimOutcome fresh = runScenario(path, seed);
    path.workload.resumptionTicket = ticket;
    const SimOutcome resumed = runScenario(path, seed);
    EXPECT_TRUE(fresh.failure.empty()) << fresh.failure;
    EXPECT_TRUE(resumed.failure.empty()) << resumed.failure;
    ASSERT_NE(fresh.clientConnectedNs, 0u);
    ASSERT_NE(resumed.clientConnectedNs, 0u);
    EXPECT_TRUE(resumed.resumed);
    RecordProperty("seed" + std::to_string(seed) + "_full_ms",
                   std::to_string(fresh.clientConnectedNs / kMs));
    RecordProperty("seed" + std::to_string(seed) + "_resumed_ms",
                   std::to_string(resumed.clientConnectedNs / kMs));
    // The same bound as the full handshake: its time, plus a round trip
    // and a PTO's worth of slack for the loss that falls differently.
    EXPECT_LE(resumed.clientConnectedNs, fresh.clientConnectedNs + 1 * kSec)
        << "fresh " << fresh.clientConnectedNs / kMs << " ms, resumed "
        << resumed.clientConnectedNs / kMs << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Path, SimResumedFirstFlight,
    ::testing::Values(FirstFlightCase{"Dark400msWith16KiB", 16 * 1024, 400 * kMs, 0},
                      FirstFlightCase{"Dark400msWith64KiB", 64 * 1024, 400 * kMs, 0},
                      FirstFlightCase{"TenPercentLossWith30KB", 30'000, 0, 0.10}),
    [](const ::testing::TestParamInfo<FirstFlightCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tavo::test
