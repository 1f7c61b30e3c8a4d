// The closing period of a connection the client closed, in the simulator: a
// peer that keeps sending gets few answers (its 1st, 2nd, 4th, 8th...
// datagram each get the CONNECTION_CLOSE again), never one per datagram,
// which would make this side an amplifier for whoever sends in its name.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "SimNetwork.h"
#include "SimScenarios.h"

namespace tavo::test {
namespace {

TEST(SimClosingPeriod, AnswersOnlyThePowersOfTwoAmongThePeersDatagrams) {
  const struct {
    uint64_t received;
    uint64_t answers;
  } cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 3}, {8, 4}, {16, 5}, {100, 7}};
  constexpr uint64_t kCloseAt = 1 * kSec;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.received) + " datagrams received");
    linkemu::LinkProfile path;
    path.delayNs = 10 * kMs;
    SimWorkload workload;
    workload.closeWhenDone = false;
    workload.clientClosesAtNs = kCloseAt;
    SimNetwork network(path, path, 1, workload);
    // Up to the instant the client closes: its close is on the way, and
    // nothing from the server has reached it since.
    network.run(kCloseAt);
    ASSERT_TRUE(network.client().record().connected);
    ASSERT_TRUE(network.client().session().closing(network.nowNs()))
        << "the closing period is not running at the close";
    const uint64_t sentBefore = network.toServerCounters().offered;

    // Within one probe timeout of the close, so no timed repeat is due.
    const std::vector<uint8_t> datagram(1200, 0x40);
    for (uint64_t i = 0; i < c.received; ++i) network.client().receive(datagram, network.nowNs());
    EXPECT_EQ(network.toServerCounters().offered - sentBefore, c.answers);
  }
}

}  // namespace
}  // namespace tavo::test
