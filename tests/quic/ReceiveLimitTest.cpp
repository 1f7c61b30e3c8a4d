// Receive limits: a stream that would hold more than the limit stops the
// peer (STOP_SENDING), logs why at ERR and never hands over what it held; a
// reply that fits is delivered whole. A stream that hands each event over
// at once holds nothing, so the limit never stops it.
#include <functional>

#include "quic/QuicFixture.h"

namespace tavo::test {
namespace {

using quicclient::client::TavoQuicClient;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class ReceiveLimits : public QuicFixture {
 protected:
  void registerSinks(TavoQuicClient& client) override {
    client.registerCallback("vid_", vid.sink());
    client.registerCallback("", unnamed.sink());
    client.setTestCallback(test.sink());
  }
  // The stream shutdowns with which the library aborted receiving on stream.
  size_t stopSendings(HQUIC stream) {
    size_t n = 0;
    for (const auto& call : fake.calls()) {
      n += call.function == "StreamShutdown" && call.handle == stream &&
           call.flags == QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE;
    }
    return n;
  }
  Received vid, unnamed, test;
};

// A connected client in the given mode and the stream that receives.
struct Kind {
  const char* name;
  bool vvMode;
  const char* label;  // in the log line
  std::function<HQUIC(FakeQuic&, TavoQuicClient&)> stream;
};

HQUIC unnamedStream(FakeQuic& fake, TavoQuicClient& client) {
  unsigned char request[] = "vv__";
  EXPECT_TRUE(client.send(request, 4, 0));
  return fake.openedStreams().back();
}

HQUIC peerStream(FakeQuic& fake, TavoQuicClient&) {
  const HQUIC peer = fake.newPeerStream(fake.lastConnection());
  QUIC_CONNECTION_EVENT started = connectionEvent(QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED);
  started.PEER_STREAM_STARTED.Stream = peer;
  EXPECT_TRUE(fake.fire(fake.lastConnection(), started));
  return peer;
}

HQUIC namedStream(FakeQuic& fake, TavoQuicClient& client) {
  EXPECT_TRUE(client.openStream("vid_"));
  return fake.openedStreams().back();
}

const Kind kKinds[] = {
    {"the VV reply of an unnamed send", true, "\\(unnamed send\\)", unnamedStream},
    {"a stream the server starts in VV mode", true, "\\(server's\\)", peerStream},
};

TEST_F(ReceiveLimits, PastTheLimitTheStreamIsStoppedAndNothingOfItIsDelivered) {
  for (const Kind& kind : kKinds) {
    FakeCase row(fake, kind.name);
    vid.calls.clear();
    unnamed.calls.clear();
    test.calls.clear();
    auto client = connectedClient(kind.vvMode);
    client->setReceiveLimit(300);  // after connect: reaches the streams at once
    const HQUIC stream = kind.stream(fake, *client);
    const size_t errorsBefore =
        logMatching("QuicStream", "ERR ", "Receive on stream .* aborted .*").size();

    Receive first({std::string(100, 'a')});
    ASSERT_TRUE(fake.fire(stream, first.event())) << kind.name;
    Receive over({std::string(201, 'b')});
    ASSERT_TRUE(fake.fire(stream, over.event())) << kind.name;
    EXPECT_EQ(stopSendings(stream), 1u) << kind.name;
    EXPECT_THAT(logMatching("QuicStream", "ERR ",
                            std::string("Receive on stream ") + kind.label +
                                " aborted at 301 bytes: past the receive limit of 300 bytes [ N ]"),
                SizeIs(1))
        << kind.name;
    EXPECT_EQ(logMatching("QuicStream", "ERR ", "Receive on stream .* aborted .*").size(),
              errorsBefore + 1);

    // What comes after is let go, and the end delivers nothing.
    Receive late({"late"});
    ASSERT_TRUE(fake.fire(stream, late.event())) << kind.name;
    ASSERT_TRUE(fake.fire(stream, streamEvent(QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN)));
    EXPECT_EQ(stopSendings(stream), 1u) << kind.name;
    EXPECT_THAT(test.calls, IsEmpty()) << kind.name;
    EXPECT_THAT(unnamed.calls, IsEmpty()) << kind.name;
    client.reset();
    EXPECT_THAT(fake.violations(), IsEmpty()) << kind.name;
  }
}

// A 64 KiB echo on a named stream with a limit of 1,000 bytes: each event
// reaches the callback, the stream is never stopped and keeps sending.
TEST_F(ReceiveLimits, ANamedStreamInNormalModeHandsOverEventsOfAnySize) {
  auto client = connectedClient(/*vvMode=*/false);
  client->setReceiveLimit(1000);
  const HQUIC stream = namedStream(fake, *client);
  Receive big({std::string(32 << 10, 'a'), std::string(32 << 10, 'b')});
  ASSERT_TRUE(fake.fire(stream, big.event()));
  ASSERT_TRUE(fake.fire(stream, big.event()));
  EXPECT_EQ(stopSendings(stream), 0u);
  const std::string whole = std::string(32 << 10, 'a') + std::string(32 << 10, 'b');
  EXPECT_THAT(vid.calls, ElementsAre(whole, whole));
  const unsigned char data[] = "next";
  EXPECT_TRUE(client->send(data, 4, 0, "vid_"));
  EXPECT_EQ(fake.sends().back().bytes, "next");
  EXPECT_THAT(logMatching("QuicStream", "ERR ", "Receive on stream .*"), IsEmpty());
}

TEST_F(ReceiveLimits, AReplyUpToTheLimitIsDeliveredWhole) {
  auto client = connectedClient(/*vvMode=*/true);
  client->setReceiveLimit(300);
  const HQUIC stream = unnamedStream(fake, *client);
  Receive a({std::string(100, 'a')}), b({std::string(150, 'b'), std::string(50, 'c')});
  ASSERT_TRUE(fake.fire(stream, a.event()));
  ASSERT_TRUE(fake.fire(stream, b.event()));
  ASSERT_TRUE(fake.fire(stream, streamEvent(QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN)));
  EXPECT_THAT(test.calls,
              ElementsAre(std::string(100, 'a') + std::string(150, 'b') + std::string(50, 'c')));
  EXPECT_EQ(stopSendings(stream), 0u);
}

TEST_F(ReceiveLimits, TheDefaultHoldsAReplyOf64MiBAndNoMore) {
  auto client = connectedClient(/*vvMode=*/true);
  const HQUIC stream = unnamedStream(fake, *client);
  // One 1 MiB block, presented 64 times: the buffer copies it each time.
  std::string block(1 << 20, 'x');
  Receive mib({block});
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(fake.fire(stream, mib.event()));
  EXPECT_EQ(stopSendings(stream), 0u);
  Receive one({"y"});
  ASSERT_TRUE(fake.fire(stream, one.event()));
  EXPECT_EQ(stopSendings(stream), 1u);
  EXPECT_THAT(logMatching("QuicStream", "ERR ",
                          "Receive on stream \\(unnamed send\\) aborted at 67108865 bytes: past "
                          "the receive limit of 67108864 bytes [ N ]"),
              SizeIs(1));
  ASSERT_TRUE(fake.fire(stream, streamEvent(QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN)));
  EXPECT_THAT(test.calls, IsEmpty());
}

}  // namespace
}  // namespace tavo::test
