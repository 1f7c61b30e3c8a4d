// The shared port's connection-id table: an id routes to the path that
// issued it until that path retires it or stops, a lookup the table cached
// never outlives the id's route, and reset tokens are stable per id, so that
// the port can still answer for a connection that is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "io/ConnectionIdTable.h"
#include "io/EventLoop.h"
#include "io/PathDriver.h"
#include "io/UdpPort.h"

using namespace tavo::engine;

namespace {

class Ignoring : public PathDriver::User, public UdpPort::Receiver {
 public:
  void onDatagram(const UdpSocket::Datagram&, uint64_t) override {}
  void onReceived() override {}
  void onTimer() override {}
  void onWritable() override {}
  void onUnreachable() override {}
  void onDatagrams(const UdpSocket::Datagram*, int) override {}
  void onSocketError(int) override {}
};

ngtcp2_cid idOf(uint8_t fill) {
  std::vector<uint8_t> bytes(18, fill);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, bytes.data(), bytes.size());
  return cid;
}

// Two paths that receive through one shared port (nothing is sent or read).
class ConnectionIdTableTest : public ::testing::Test {
 protected:
  ConnectionIdTableTest() {
    a_.useShared(port_, table_);
    b_.useShared(port_, table_);
  }
  PathDriver* find(const ngtcp2_cid& cid) { return table_.find(cid.data, cid.datalen); }

  EventLoop loop_;
  Ignoring ignoring_;
  UdpPort port_{loop_, ignoring_};
  ConnectionIdTable table_;
  PathDriver a_{loop_, ignoring_};
  PathDriver b_{loop_, ignoring_};
};

TEST_F(ConnectionIdTableTest, RoutesEachIdToItsPathUntilRetiredOrStopped) {
  a_.addConnectionId(idOf(1));
  a_.addConnectionId(idOf(2));
  b_.addConnectionId(idOf(3));
  EXPECT_EQ(find(idOf(1)), &a_);
  EXPECT_EQ(find(idOf(2)), &a_);
  EXPECT_EQ(find(idOf(3)), &b_);
  EXPECT_EQ(find(idOf(4)), nullptr);
  // Only the id's own bytes route: a prefix names nothing.
  EXPECT_EQ(table_.find(idOf(1).data, 8), nullptr);

  a_.retireConnectionId(idOf(1));
  EXPECT_EQ(find(idOf(1)), nullptr);
  // Retiring an id another path issued leaves its route alone.
  a_.retireConnectionId(idOf(3));
  EXPECT_EQ(find(idOf(3)), &b_);

  a_.stop();
  EXPECT_EQ(find(idOf(2)), nullptr);
  EXPECT_EQ(find(idOf(3)), &b_);
  EXPECT_EQ(table_.size(), 1u);
}

TEST_F(ConnectionIdTableTest, ALookupJustCachedNeverOutlivesTheRoute) {
  a_.addConnectionId(idOf(1));
  ASSERT_EQ(find(idOf(1)), &a_);  // cached
  a_.stop();
  EXPECT_EQ(find(idOf(1)), nullptr);

  b_.addConnectionId(idOf(2));
  ASSERT_EQ(find(idOf(2)), &b_);  // cached
  table_.add(idOf(2), a_);
  EXPECT_EQ(find(idOf(2)), &a_);
}

TEST_F(ConnectionIdTableTest, ResetTokensAreStablePerIdAndPerTable) {
  auto token = [](const ConnectionIdTable& t, const ngtcp2_cid& cid) {
    std::vector<uint8_t> out(NGTCP2_STATELESS_RESET_TOKENLEN);
    t.resetToken(cid, out.data());
    return out;
  };
  EXPECT_EQ(token(table_, idOf(1)), token(table_, idOf(1)));
  EXPECT_NE(token(table_, idOf(1)), token(table_, idOf(2)));
  const ConnectionIdTable other;
  EXPECT_NE(token(table_, idOf(1)), token(other, idOf(1)));

  // A path on a shared port issues the port's token; one on its own socket
  // (a client) needs none that anyone can derive.
  std::vector<uint8_t> viaPath(NGTCP2_STATELESS_RESET_TOKENLEN);
  a_.resetToken(idOf(1), viaPath.data());
  EXPECT_EQ(viaPath, token(table_, idOf(1)));
  PathDriver own(loop_, ignoring_);
  own.addConnectionId(idOf(5));
  EXPECT_EQ(find(idOf(5)), nullptr);
  std::vector<uint8_t> first(NGTCP2_STATELESS_RESET_TOKENLEN), second(first.size());
  own.resetToken(idOf(5), first.data());
  own.resetToken(idOf(5), second.data());
  EXPECT_NE(first, second);
}

}  // namespace
