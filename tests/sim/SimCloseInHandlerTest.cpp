// How a connection's end reaches the application. Closed by the application
// from inside any of its handlers:
// the close returns with every last event delivered (SHUTDOWN_COMPLETE
// included), nothing reaches the application after a SHUTDOWN_COMPLETE, of
// the connection or of a stream, and every send completes exactly once.
// The n-th event of a run is each kind in turn (CONNECTED, a stream's
// start, its ideal send size, a completion, received bytes, the peer's
// FIN...), so the sweep closes from all of them on a real session pair.
#include <gtest/gtest.h>

#include <string>

#include "SimNetwork.h"
#include "SimScenarios.h"

namespace tavo::test {
namespace {

void expectCloseWasWhole(SimConnection& client, uint64_t n) {
  const SimConnection::Record& r = client.record();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.eventsAfterComplete, 0u);
  if (!client.closedEarly()) return;  // the run ended before its n-th event
  EXPECT_TRUE(r.completeWhenCloseReturned) << "closed in event " << n;
  for (const auto& s : client.streams()) {
    SCOPED_TRACE("stream " + std::to_string(s->number));
    EXPECT_TRUE(s->shutdownComplete);
    EXPECT_EQ(s->eventsAfterShutdown, 0);
    EXPECT_EQ(s->sendCompletions, s->sends);
  }
}

TEST(SimCloseInHandler, EveryEventsHandlerMayCloseTheConnection) {
  SimWorkload w;
  w.streams = 3;
  w.bytesPerStream = 200 * 1024;
  w.reply = SimWorkload::Reply::Echo;
  linkemu::LinkProfile path;
  path.delayNs = 5 * kMs;
  path.loss = 0.01;
  uint64_t closedEarly = 0;
  for (uint64_t n = 1; n <= 120; ++n) {
    SCOPED_TRACE("closed in event " + std::to_string(n));
    w.clientClosesInEvent = n;
    SimNetwork network(path, path, n, w);
    EXPECT_TRUE(network.run(60 * kSec));
    expectCloseWasWhole(network.client(), n);
    if (network.client().closedEarly()) ++closedEarly;
  }
  EXPECT_GT(closedEarly, 100u) << "most runs must close from a handler, not end first";
}

// A connection that ends for the transport's reason (here the idle time-out
// of a path gone dark) first tells why, and only then stops its streams
// taking sends: an application told nothing yet would take those refusals
// for faults of its own, and drop what it was sending instead of keeping
// it for the next connection.
TEST(SimConnectionEnd, TheCauseIsToldBeforeAnyStreamStopsTakingSends) {
  SimWorkload w;
  w.streams = 3;
  w.bytesPerStream = 64 << 20;  // still sending when the path goes dark
  w.idleTimeoutMs = 1000;
  linkemu::LinkProfile path;
  path.delayNs = 5 * kMs;
  path.blackhole.darkNs = 1;  // dark for good from startNs
  path.blackhole.startNs = 300 * kMs;
  SimNetwork network(path, path, 1, w);
  network.run(60 * kSec);
  const SimConnection& client = network.client();
  EXPECT_TRUE(client.record().transportShutdown);
  EXPECT_EQ(client.record().transportStatus, engine::Status::ConnectionIdle);
  ASSERT_EQ(client.streams().size(), 3u);
  for (const auto& s : client.streams()) {
    EXPECT_FALSE(s->sendClosedWhileLive) << "stream " << s->number;
    EXPECT_TRUE(s->shutdownComplete) << "stream " << s->number;
  }
}

}  // namespace
}  // namespace tavo::test
