#include "LinkEmulator.h"
#include "ServerTestFixture.h"

namespace tavo::test {
namespace {

using linkemu::Direction;
using linkemu::Fate;
using linkemu::LinkEmulator;
using linkemu::LinkEmulatorConfig;
using linkemu::LinkProfile;

struct LossyCase {
  const char* name;
  double loss;
  double duplicate;
  double reorder;
  uint64_t seed;
  size_t bytes;
  int streams;
};

void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }

class LossyLinkTransferTest : public ServerTestFixture,
                              public ::testing::WithParamInterface<LossyCase> {};

// Both directions lose, duplicate and reorder alike, each with its own
// decisions; a reordered datagram arrives 2 ms late.
TEST_P(LossyLinkTransferTest, EchoOverTheLossyLinkIsByteExact) {
  const LossyCase& lc = GetParam();
  startServer({});
  LinkProfile profile;
  profile.loss = lc.loss;
  profile.duplicate = lc.duplicate;
  profile.reorder = lc.reorder;
  profile.reorderDelayNs = 2'000'000;
  LinkEmulatorConfig config;
  config.serverPort = server_->port();
  config.toServer = config.toClient = profile;
  config.seed = lc.seed;
  LinkEmulator link(config);
  std::string error;
  ASSERT_TRUE(link.start(error)) << error;
  ClientConnection& c = connect({}, link.port());
  ASSERT_TRUE(c.connected());
  std::vector<std::vector<uint8_t>> sent;
  std::vector<int> ids;
  for (int i = 0; i < lc.streams; ++i) {
    sent.push_back(randomBytes(lc.bytes, static_cast<uint32_t>(100 + i)));
    ids.push_back(c.send(sent.back().data(), sent.back().size()));
  }
  ASSERT_TRUE(c.waitStreams(120s)) << "transfer did not finish";
  for (int i = 0; i < lc.streams; ++i) {
    const auto r = c.result(ids[static_cast<size_t>(i)]);
    EXPECT_FALSE(r.aborted);
    ASSERT_EQ(r.data.size(), lc.bytes);
    EXPECT_TRUE(r.data == sent[static_cast<size_t>(i)]) << "stream " << i << " corrupted";
  }
  const auto counters = link.counters();
  for (Direction d : {Direction::kToServer, Direction::kToClient}) {
    const linkemu::LinkCounters& n = counters.side(d).link;
    EXPECT_EQ(n.droppedBy(Fate::kRandomLoss) > 0, lc.loss > 0) << linkemu::directionName(d);
    EXPECT_EQ(n.duplicated > 0, lc.duplicate > 0) << linkemu::directionName(d);
    EXPECT_EQ(n.reordered > 0, lc.reorder > 0) << linkemu::directionName(d);
  }
}

INSTANTIATE_TEST_SUITE_P(Loss, LossyLinkTransferTest,
                         ::testing::Values(LossyCase{"Loss5WithDuplicatesAndReordering", 0.05, 0.02,
                                                     0.05, 11, 1'000'000, 2},
                                           LossyCase{"Loss20", 0.20, 0, 0, 12, 256'000, 1},
                                           LossyCase{"Loss20WithDuplicatesAndReordering", 0.20,
                                                     0.05, 0.10, 13, 128'000, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavo::test
