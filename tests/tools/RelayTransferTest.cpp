#include "LossyUdpRelay.h"
#include "ServerTestFixture.h"

namespace tavo::test {
namespace {

struct RelayCase {
  const char* name;
  RelayProfile profile;
  size_t bytes;
  int streams;
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class RelayTransferTest : public ServerTestFixture,
                          public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayTransferTest, EchoThroughTheRelayIsByteExact) {
  const RelayCase& rc = GetParam();
  startServer({});
  LossyUdpRelay relay(rc.profile);
  std::string error;
  ASSERT_TRUE(relay.start(server_->port(), error)) << error;
  ClientConnection& c = connect({}, relay.port());
  ASSERT_TRUE(c.connected());
  std::vector<std::vector<uint8_t>> sent;
  std::vector<int> ids;
  for (int i = 0; i < rc.streams; ++i) {
    sent.push_back(randomBytes(rc.bytes, static_cast<uint32_t>(100 + i)));
    ids.push_back(c.send(sent.back().data(), sent.back().size()));
  }
  ASSERT_TRUE(c.waitStreams(120s)) << "transfer did not finish";
  for (int i = 0; i < rc.streams; ++i) {
    const auto r = c.result(ids[static_cast<size_t>(i)]);
    EXPECT_FALSE(r.aborted);
    ASSERT_EQ(r.data.size(), rc.bytes);
    EXPECT_TRUE(r.data == sent[static_cast<size_t>(i)]) << "stream " << i << " corrupted";
  }
  const auto counters = relay.counters();
  if (rc.profile.drop > 0) {
    EXPECT_GT(counters.dropped, 0u);
  }
  if (rc.profile.duplicate > 0) {
    EXPECT_GT(counters.duplicated, 0u);
  }
  if (rc.profile.reorder > 0) {
    EXPECT_GT(counters.reordered, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loss, RelayTransferTest,
    ::testing::Values(
        RelayCase{"Loss5WithDuplicatesAndReordering", {0.05, 0.02, 0.05, 11}, 1'000'000, 2},
        RelayCase{"Loss20", {0.20, 0, 0, 12}, 256'000, 1},
        RelayCase{"Loss20WithDuplicatesAndReordering", {0.20, 0.05, 0.10, 13}, 128'000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavo::test
