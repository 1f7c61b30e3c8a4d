// Connection-level flow control credit of bytes nobody reads: when the
// server's application stops a stream whose bytes it left unread, the
// session drops them and gives their share of the connection's credit back.
// Kept, it would shrink the connection's window for good, and once more than
// a window's worth had been dropped no stream could carry another byte.
#include <gtest/gtest.h>

#include <string>

#include "SimNetwork.h"
#include "SimScenarios.h"

namespace tavo::test {
namespace {

TEST(SimFlowCredit, BytesDroppedUnreadGiveTheirConnectionCreditBack) {
  constexpr uint32_t kWindow = 256 * 1024;
  SimWorkload w;
  w.streams = 3;
  w.bytesPerStream = 4 * kWindow;
  w.serverConnectionWindow = kWindow;
  // Streams 0 and 1 go first and each takes all the credit there is, which
  // the server holds unread until it stops them, one after the other: two
  // windows' worth dropped. Stream 2 goes last and is read.
  w.priorities = {0x9000, 0x8800, 0x8000};
  w.serverDropsUnreadAtNs = {1 * kSec, 2 * kSec, 0};
  linkemu::LinkProfile path;
  path.delayNs = 5 * kMs;
  for (uint64_t seed : {1, 2}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SimNetwork network(path, path, seed, w);
    EXPECT_TRUE(network.run(60 * kSec));
    SimConnection* server = network.accepted();
    ASSERT_NE(server, nullptr);
    const SimStream* read = nullptr;
    for (const auto& s : server->streams()) {
      if (s->number == 2) read = s.get();
    }
    ASSERT_NE(read, nullptr) << "stream 2 never reached the server";
    EXPECT_EQ(read->received, w.bytesPerStream);
    EXPECT_TRUE(read->peerFin);
    EXPECT_EQ(read->mismatchAt, UINT64_MAX);
    // What the server dropped unread is all it received besides stream 2.
    EXPECT_GT(server->session().statistics().receivedBytes, w.bytesPerStream + 3 * kWindow / 2)
        << "less than a window and a half dropped unread";
    EXPECT_FALSE(server->record().transportShutdown)
        << "status " << int(server->record().transportStatus);
  }
}

}  // namespace
}  // namespace tavo::test
