// Streams: opening by name and its bytes on the wire, sends and their
// buffers, the receive path in normal and VV mode, streams of unnamed sends
// and streams the server starts, and when each is reclaimed.
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#include "client/QuicStream.h"
#include "client/TavoQuicBuffer.h"
#include "client/TavoQuicConnection.h"
#include "quic/QuicFixture.h"

namespace tavo::test {
namespace {

using quicclient::client::QuicStream;
using quicclient::client::TavoQuicBuffer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A client whose callbacks record what they receive: "vid_" and "imu_" by
// name, "" for unnamed and peer-started streams, and the test callback.
class Streams : public QuicFixture {
 protected:
  void registerSinks(quicclient::client::TavoQuicClient& client) override {
    client.registerCallback("vid_", vid.sink());
    client.registerCallback("imu_", imu.sink());
    client.registerCallback("", unnamed.sink());
    client.setTestCallback(test.sink());
  }
  std::vector<FakeQuic::Send> sendsOn(HQUIC stream) {
    std::vector<FakeQuic::Send> out;
    for (const auto& s : fake.sends()) {
      if (s.stream == stream) out.push_back(s);
    }
    return out;
  }
  Received vid, imu, unnamed, test;
};

TEST_F(Streams, OpeningByNameSendsTheNameFirstWithTheStartFlag) {
  auto client = connectedClient();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(client->openStream("vid_"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Opening new stream: vid_ (0)\nOpening a new stream as [vid_]");
  ASSERT_THAT(fake.openedStreams(), SizeIs(1));
  const HQUIC stream = fake.openedStreams()[0];
  const auto open = fake.calls()[fake.calls().size() - 3];
  EXPECT_EQ(open.function, "StreamOpen");
  EXPECT_EQ(open.handle, fake.lastConnection());
  EXPECT_EQ(open.flags, QUIC_STREAM_OPEN_FLAG_NONE);
  // Its priority is set before the name starts it.
  const auto priority = fake.calls()[fake.calls().size() - 2];
  EXPECT_EQ(priority.function, "SetParam");
  EXPECT_EQ(priority.flags, QUIC_PARAM_STREAM_PRIORITY);
  EXPECT_EQ(fake.count("StreamStart"), 0u);  // the START flag starts it
  const auto sends = sendsOn(stream);
  ASSERT_THAT(sends, SizeIs(1));
  EXPECT_EQ(sends[0].bytes, "vid_");
  EXPECT_EQ(sends[0].bufferCount, 1u);
  // The name may go in 0-RTT: it only announces the stream.
  EXPECT_EQ(sends[0].flags, QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_ALLOW_0_RTT);
  EXPECT_THAT(logMatching("QuicStream", "VERB", "Stream status: SUCCESS [ N ]"), SizeIs(1));
  EXPECT_EQ(client->getStreamSize(), 1u);

  // A second open of the same name is refused and sends nothing.
  EXPECT_FALSE(client->openStream("vid_"));
  EXPECT_THAT(logMatching("TavoQuicConnection", "DEBG", "Stream already exists: vid_ [ N ]"),
              SizeIs(1));
  EXPECT_THAT(fake.sends(), SizeIs(1));
  // closeStream changes nothing.
  client->closeStream("vid_");
  EXPECT_FALSE(client->openStream("vid_"));
  EXPECT_EQ(client->getStreamSize(), 1u);
}

TEST_F(Streams, TheFiveTableNamesAndOneOtherGetSixStreamsAndEachSendTakesItsOwn) {
  auto client = connectedClient();
  const std::vector<std::string> names = {"vid_", "imu_", "colr", "dpth", "occ_", "abcd"};
  for (const auto& name : names) EXPECT_TRUE(client->openStream(name.c_str())) << name;
  EXPECT_EQ(client->getStreamSize(), names.size());
  ASSERT_THAT(fake.openedStreams(), SizeIs(names.size()));

  // Each stream announced its name first; later sends must follow it.
  std::map<HQUIC, std::string> nameOf;
  for (const auto& s : fake.sends()) nameOf.emplace(s.stream, s.bytes);
  ASSERT_EQ(nameOf.size(), names.size());
  for (const auto& name : names) {
    const std::string payload = "payload of " + name;
    ASSERT_TRUE(client->send(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                             0, name.c_str()))
        << name;
    const auto sent = fake.sends().back();
    EXPECT_EQ(sent.bytes, payload);
    EXPECT_EQ(nameOf[sent.stream], name) << "a send under " << name << " went elsewhere";
  }
}

TEST_F(Streams, NamesOutsideTheIdTableShareOneStreamAndEachOtherNameIsWarnedOnce) {
  auto client = connectedClient();
  ASSERT_TRUE(client->openStream("abcd"));
  EXPECT_FALSE(client->openStream("wxyz"));
  ASSERT_TRUE(client->openStream("imu_"));
  EXPECT_EQ(client->getStreamSize(), 2u);
  const HQUIC shared = fake.openedStreams()[0];
  const unsigned char data[] = "payload";
  ASSERT_TRUE(client->send(data, 7, 0, "wxyz"));
  EXPECT_EQ(fake.sends().back().stream, shared);
  EXPECT_EQ(fake.sends().back().bytes, "payload");
  // A known name that was never opened has no stream.
  EXPECT_FALSE(client->send(data, 7, 0, "vid_"));

  // A name never opened goes out on the shared stream as well; the first
  // name, the known names and repeated uses warn nothing more.
  EXPECT_FALSE(client->openStream("wxyz"));
  ASSERT_TRUE(client->send(data, 7, 0, "efgh"));
  EXPECT_EQ(fake.sends().back().stream, shared);
  ASSERT_TRUE(client->send(data, 7, 0, "efgh"));
  ASSERT_TRUE(client->send(data, 7, 0, "abcd"));
  ASSERT_TRUE(client->send(data, 7, 0, "imu_"));
  std::vector<std::string> warnings;
  for (const auto& e : log()) {
    if (e.level == "WARN ") warnings.push_back(e.tag + ": " + e.message);
  }
  EXPECT_THAT(warnings,
              ElementsAre(::testing::MatchesRegex("TavoQuicConnection: Stream name wxyz shares the "
                                                  "stream opened as abcd; its data goes out under "
                                                  "abcd \\[ [0-9]+ \\]"),
                          ::testing::MatchesRegex("TavoQuicConnection: Stream name efgh shares the "
                                                  "stream opened as abcd; its data goes out under "
                                                  "abcd \\[ [0-9]+ \\]")));
}

TEST_F(Streams, OpeningWithAnEmptyNameIsRefusedAndLeavesNoEntry) {
  auto client = connectedClient();
  EXPECT_FALSE(client->openStream(""));
  EXPECT_FALSE(client->openStream(nullptr));
  EXPECT_EQ(fake.count("StreamOpen"), 0u);
  EXPECT_THAT(fake.sends(), IsEmpty());
  EXPECT_EQ(client->getStreamSize(), 0u);
  EXPECT_THAT(
      logMatching("TavoQuicConnection", "ERR ", "Refusing to open a stream without a name [ N ]"),
      SizeIs(2));
  // A name outside the table then opens the shared stream under itself,
  // and its sends go out there under its own name, unwarned.
  ASSERT_TRUE(client->openStream("abcd"));
  EXPECT_EQ(client->getStreamSize(), 1u);
  const unsigned char data[] = "payload";
  ASSERT_TRUE(client->send(data, 7, 0, "abcd"));
  EXPECT_EQ(fake.sends().front().bytes, "abcd");
  EXPECT_EQ(fake.sends().back().bytes, "payload");
  EXPECT_THAT(logMatching("TavoQuicConnection", "WARN ", ".*"), IsEmpty());
}

TEST_F(Streams, SendsCopyTheBytesAndNeverCarryFinWhateverTheSelector) {
  auto client = connectedClient();
  ASSERT_TRUE(client->openStream("vid_"));
  const HQUIC stream = fake.openedStreams()[0];
  for (int type : {0, 1, 2, 4, 6, 8, 16, 3, -1}) {
    unsigned char data[] = {'f', 'r', 'a', 'm', 'e'};
    ASSERT_TRUE(client->send(data, sizeof data, type, "vid_")) << type;
    const auto sent = fake.sends().back();
    EXPECT_EQ(sent.stream, stream);
    // Of the selector only type 1's permission to go in 0-RTT is kept.
    EXPECT_EQ(sent.flags, type == 1 ? QUIC_SEND_FLAG_ALLOW_0_RTT : QUIC_SEND_FLAG_NONE) << type;
    EXPECT_EQ(sent.bufferCount, 1u);
    // The caller's bytes may change at once; the pending send keeps its copy.
    EXPECT_NE(sent.buffers[0].Buffer, data);
    std::memset(data, 'x', sizeof data);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sent.buffers[0].Buffer), sent.buffers[0].Length),
              "frame");
    // Completing the send frees the copy (a second free would show under ASan).
    QUIC_STREAM_EVENT done = streamEvent(QUIC_STREAM_EVENT_SEND_COMPLETE);
    done.SEND_COMPLETE.ClientContext = sent.context;
    ASSERT_TRUE(fake.fire(stream, done));
  }
  EXPECT_THAT(logMatching("QuicStream", "VERB", "Sending out data... 5 [ N ]"), SizeIs(9));
}

TEST_F(Streams, SendFlagSelectorsMapAsListedAndEverythingElseIsFin) {
  using quicclient::client::toSendFlags;
  const struct {
    int type;
    int flags;
  } cases[] = {
      {0, QUIC_SEND_FLAG_NONE},
      {1, QUIC_SEND_FLAG_ALLOW_0_RTT},
      {2, QUIC_SEND_FLAG_START},
      {4, QUIC_SEND_FLAG_FIN},
      {6, QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN},
      {8, QUIC_SEND_FLAG_DGRAM_PRIORITY},
      {16, QUIC_SEND_FLAG_DELAY_SEND},
  };
  for (const auto& c : cases) EXPECT_EQ(toSendFlags(c.type), c.flags) << c.type;
  for (int type : {3, 5, 7, 9, 10, 11, 12, 13, 14, 15, 17, -1, std::numeric_limits<int>::min()}) {
    EXPECT_EQ(toSendFlags(type), QUIC_SEND_FLAG_FIN) << type;
  }
}

TEST_F(Streams, AMessageOf4GiBOrMoreIsRefusedBeforeAnythingIsRead) {
  auto client = connectedClient();
  ASSERT_TRUE(client->openStream("vid_"));
  unsigned char data[1] = {0};
  // The length would be cut to 32 bits on its way to the stream; only the
  // length is looked at, never the bytes.
  const size_t tooLong = size_t{1} << 32;
  EXPECT_FALSE(client->send(data, tooLong, 0, "vid_"));
  EXPECT_FALSE(client->send(data, tooLong + 5, 0));
  EXPECT_THAT(logMatching("TavoQuicClient", "ERR ", "Message too long: \\d+ bytes [ N ]"),
              SizeIs(2));
  // Null data has nothing to copy; with no bytes it is an empty message.
  EXPECT_FALSE(client->send(nullptr, 5, 0, "vid_"));
  EXPECT_FALSE(client->send(nullptr, 7, 0));
  EXPECT_THAT(logMatching("TavoQuicClient", "ERR ",
                          "Refusing to send \\d+ bytes from a null pointer [ N ]"),
              SizeIs(2));
  EXPECT_THAT(fake.sends(), SizeIs(1));  // the name only
  EXPECT_EQ(fake.count("StreamOpen"), 1u);
  EXPECT_TRUE(client->send(nullptr, 0, 0, "vid_"));
  EXPECT_EQ(fake.sends().back().bytes, "");
}

TEST_F(Streams, AFailedSendIsLoggedAndLaterSendsAreTriedAgain) {
  auto client = connectedClient();
  ASSERT_TRUE(client->openStream("vid_"));
  const unsigned char data[] = {1, 2, 3};
  fake.setResult("StreamSend", QUIC_STATUS_OUT_OF_MEMORY);
  EXPECT_FALSE(client->send(data, 3, 0, "vid_"));
  EXPECT_THAT(
      logMatching("QuicStream", "ERR ", "Failed to send stream... \\(OUT_OF_MEMORY\\)[ N ]"),
      SizeIs(1));
  fake.setResult("StreamSend", QUIC_STATUS_PENDING);
  EXPECT_TRUE(client->send(data, 3, 0, "vid_"));
}

TEST_F(Streams, FailuresWhileOpeningCloseTheNewHandleAndLeaveTheStreamClosed) {
  const struct {
    const char* failing;
    const char* message;
    size_t streamCloses;
  } cases[] = {
      {"StreamOpen", "Failed StreamOpen: INVALID_STATE [ N ]", 0},
      {"StreamSend", "Failed StreamStart: INVALID_STATE [ N ]", 1},
  };
  for (const auto& c : cases) {
    FakeCase row(fake, c.failing);
    auto client = connectedClient();
    fake.setResult(c.failing, QUIC_STATUS_INVALID_STATE);
    EXPECT_FALSE(client->openStream("vid_")) << c.failing;
    EXPECT_THAT(logMatching("QuicStream", "ERR ", c.message), SizeIs(1)) << c.failing;
    EXPECT_EQ(fake.count("StreamClose"), c.streamCloses);
    EXPECT_EQ(client->getStreamSize(), 1u);  // the entry stays, to be opened again
    fake.setResult(c.failing, QUIC_STATUS_SUCCESS);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(client->openStream("vid_"));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Re-opening stream: vid_\n"));
  }
}

TEST_F(Streams, SendBeforeOpenFailsWithoutAllocatingOrSending) {
  auto stream = std::make_shared<QuicStream>(nullptr, nullptr, quicclient::client::CallbackMap{});
  stream->setLogger(xr::common::util::Logger::getLogger("log", dir.path().string()));
  const uint8_t data[] = {1};
  EXPECT_FALSE(stream->send(data, 1, QUIC_SEND_FLAG_NONE));
  EXPECT_THAT(logMatching("QuicStream", "ERR ", "Stream not opened yet"), SizeIs(1));
  stream->close();  // not open: no engine call (the table is null here)
}

TEST_F(Streams, EachReceiveEventReachesTheNamedCallbackInOnePieceThenTheStreamCloses) {
  auto client = connectedClient();
  ASSERT_TRUE(client->openStream("vid_"));
  const HQUIC stream = fake.openedStreams()[0];

  Receive parts({"hello", "", "world!!"});
  ASSERT_TRUE(fake.fire(stream, parts.event()));
  Receive empty({});
  ASSERT_TRUE(fake.fire(stream, empty.event()));
  Receive echoed({"vid_"});  // whatever the peer sends arrives unchanged
  ASSERT_TRUE(fake.fire(stream, echoed.event()));
  EXPECT_THAT(vid.calls, ElementsAre("helloworld!!", "", "vid_"));

  const size_t before = fake.calls().size();
  // The last call tells the host the stream ended: by then it is closed, so
  // a host that opens it again from there (or from a thread it wakes) gets
  // a new stream rather than the old one's end.
  std::vector<bool> closedAtCall;
  vid.afterCall = [&] { closedAtCall.push_back(fake.isClosed(stream)); };
  ASSERT_TRUE(fake.fire(stream, streamEvent(QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN)));
  EXPECT_THAT(vid.calls, ElementsAre("helloworld!!", "", "vid_", ""));
  EXPECT_THAT(closedAtCall, ElementsAre(true));
  vid.afterCall = nullptr;
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls[before].function, "StreamShutdown");
  EXPECT_EQ(calls[before].flags, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL);
  EXPECT_EQ(calls[before + 1].function, "StreamClose");
  EXPECT_TRUE(fake.isClosed(stream));
  EXPECT_THAT(unnamed.calls, IsEmpty());
  EXPECT_THAT(test.calls, IsEmpty());

  // Closed until opened again, and it stays in the table.
  const unsigned char data[] = {9};
  EXPECT_FALSE(client->send(data, 1, 0, "vid_"));
  EXPECT_THAT(logMatching("QuicStream", "ERR ", "Stream not opened yet"), SizeIs(1));
  EXPECT_EQ(client->getStreamSize(), 1u);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(client->openStream("vid_"));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Re-opening stream: vid_\n"));
  EXPECT_EQ(sendsOn(fake.openedStreams().at(1)).at(0).bytes, "vid_");
  EXPECT_TRUE(client->send(data, 1, 0, "vid_"));
}

// A server's reset of its side prints its line and is logged with the
// stream's name and the code; the stream goes on sending.
TEST_F(Streams, PeerSendAbortedPrintsItsLineAndWarns) {
  auto client = connectedClient();
  ASSERT_TRUE(client->openStream("vid_"));
  testing::internal::CaptureStdout();
  QUIC_STREAM_EVENT aborted = streamEvent(QUIC_STREAM_EVENT_PEER_SEND_ABORTED);
  aborted.PEER_SEND_ABORTED.ErrorCode = 7;
  ASSERT_TRUE(fake.fire(fake.openedStreams()[0], aborted));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "PEER_SEND_ABORTED\n");
  std::vector<std::string> warnings;
  for (const auto& e : log()) {
    if (e.level == "WARN ") warnings.push_back(e.tag + ": " + e.message);
  }
  EXPECT_THAT(warnings,
              ElementsAre(::testing::MatchesRegex(
                  "QuicStream: Stream vid_ reset by the server: error code 7 \\[ [0-9]+ \\]")));
  const unsigned char data[] = {1};
  EXPECT_TRUE(client->send(data, 1, 0, "vid_"));
}

TEST_F(Streams, VVModeHandsTheWholeReplyOfAnUnnamedSendToTheTestCallback) {
  auto client = connectedClient(/*vvMode=*/true);
  unsigned char request[] = "question";
  ASSERT_TRUE(client->send(request, 8, 4));
  const HQUIC stream = fake.openedStreams().at(0);
  EXPECT_EQ(fake.count("StreamStart"), 1u);
  ASSERT_THAT(sendsOn(stream), SizeIs(1));
  EXPECT_EQ(sendsOn(stream)[0].bytes, "question");  // no name before it
  // The stream ends with its one message, so the peer can finish it.
  EXPECT_EQ(sendsOn(stream)[0].flags, QUIC_SEND_FLAG_FIN);
  EXPECT_EQ(client->getStreamSize(), 0u);

  Receive a({std::string(100, 'a')}), b({std::string(200, 'b')}), c({std::string(50, 'c')});
  ASSERT_TRUE(fake.fire(stream, a.event()));
  ASSERT_TRUE(fake.fire(stream, b.event()));
  ASSERT_TRUE(fake.fire(stream, c.event()));
  EXPECT_THAT(test.calls, IsEmpty());
  ASSERT_TRUE(fake.fire(stream, streamEvent(QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN)));
  ASSERT_THAT(test.calls, SizeIs(1));
  EXPECT_EQ(test.calls[0], std::string(100, 'a') + std::string(200, 'b') + std::string(50, 'c'));
  EXPECT_THAT(unnamed.calls, IsEmpty());
  EXPECT_THAT(vid.calls, IsEmpty());
  EXPECT_TRUE(fake.isClosed(stream));
}

TEST_F(Streams, WithoutVVModeAnUnnamedReplyGoesToTheCallbackUnderTheEmptyName) {
  auto client = connectedClient();
  unsigned char request[] = "q";
  ASSERT_TRUE(client->send(request, 1, 0));
  ASSERT_TRUE(client->send(request, 1, 0));
  ASSERT_TRUE(client->send(request, 1, 0));
  EXPECT_THAT(fake.openedStreams(), SizeIs(3));  // one stream per unnamed send
  EXPECT_EQ(client->getStreamSize(), 0u);
  Receive reply({"answer"});
  ASSERT_TRUE(fake.fire(fake.openedStreams()[1], reply.event()));
  EXPECT_THAT(unnamed.calls, ElementsAre("answer"));
  EXPECT_THAT(test.calls, IsEmpty());
}

TEST_F(Streams, StreamsTheServerStartsAreAdoptedAndDeliver) {
  for (bool vvMode : {false, true}) {
    FakeCase row(fake, vvMode ? "VV mode" : "plain");
    unnamed.calls.clear();
    test.calls.clear();
    auto client = connectedClient(vvMode);
    const HQUIC peer = fake.newPeerStream(fake.lastConnection());
    QUIC_CONNECTION_EVENT started = connectionEvent(QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED);
    started.PEER_STREAM_STARTED.Stream = peer;
    ASSERT_TRUE(fake.fire(fake.lastConnection(), started));
    ASSERT_EQ(fake.count("SetCallbackHandler"), 1u);
    EXPECT_NE(fake.contextOf(peer), nullptr);
    EXPECT_EQ(client->getStreamSize(), 0u);

    Receive one({"push-"}), two({"data"});
    ASSERT_TRUE(fake.fire(peer, one.event()));
    ASSERT_TRUE(fake.fire(peer, two.event()));
    ASSERT_TRUE(fake.fire(peer, streamEvent(QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN)));
    if (vvMode) {
      EXPECT_THAT(test.calls, ElementsAre("push-data"));
      EXPECT_THAT(unnamed.calls, IsEmpty());
    } else {
      EXPECT_THAT(unnamed.calls, ElementsAre("push-", "data", ""));
      EXPECT_THAT(test.calls, IsEmpty());
    }
    EXPECT_TRUE(fake.isClosed(peer));
  }
}

TEST_F(Streams, StreamsNobodyKeepsAreReclaimedAfterTheirLastEvent) {
  // Each stream holds a copy of the callbacks, so the token's count tells how
  // many streams (and connections, and the client) are still alive.
  auto token = std::make_shared<int>(0);
  auto client = makeClient();
  client->registerCallback("", [token](unsigned char*, size_t) {});
  ASSERT_TRUE(init(*client));
  ASSERT_TRUE(client->connect("server.test", 4433));
  const long base = token.use_count();  // test, client, connection

  unsigned char request[] = "q";
  ASSERT_TRUE(client->send(request, 1, 0));
  const HQUIC unnamedStream = fake.openedStreams().at(0);
  const HQUIC peer = fake.newPeerStream(fake.lastConnection());
  QUIC_CONNECTION_EVENT started = connectionEvent(QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED);
  started.PEER_STREAM_STARTED.Stream = peer;
  ASSERT_TRUE(fake.fire(fake.lastConnection(), started));
  EXPECT_EQ(token.use_count(), base + 2);

  // The peer ends the unnamed stream: closed by the stream, then reclaimed.
  ASSERT_TRUE(fake.fire(unnamedStream, streamEvent(QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN)));
  EXPECT_EQ(token.use_count(), base + 1);
  // The peer's stream ends without a FIN: its SHUTDOWN_COMPLETE closes it.
  QUIC_STREAM_EVENT complete = streamEvent(QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE);
  ASSERT_TRUE(fake.fire(peer, complete));
  EXPECT_TRUE(fake.isClosed(peer));
  EXPECT_EQ(token.use_count(), base);
  client.reset();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(fake.liveHandles(), 0u);
}

TEST_F(Streams, AStreamShutdownCompleteDuringTheHostsCloseDoesNotCloseAgain) {
  auto client = connectedClient();
  ASSERT_TRUE(client->openStream("vid_"));
  unsigned char request[] = "q";
  ASSERT_TRUE(client->send(request, 1, 0));
  // closeConnections: the engine ends both streams with the connection; each
  // stream handle is closed exactly once (a second close is a violation).
  client->closeConnections();
  for (HQUIC stream : fake.openedStreams()) EXPECT_TRUE(fake.isClosed(stream));
  EXPECT_EQ(fake.count("StreamClose"), 2u);
  client.reset();
  EXPECT_EQ(fake.count("StreamClose"), 2u);
}

TEST_F(Streams, AStreamEndingWhileTheHostSendsIsClosedOnceTheSendReturns) {
  auto client = connectedClient();
  ASSERT_TRUE(client->openStream("vid_"));
  const HQUIC stream = fake.openedStreams()[0];
  // The engine ends the stream while the host thread is inside StreamSend
  // (here inline, as a worker calling back would): the handle must not be
  // closed under the send, nor the event wait for it.
  fake.onStreamSend([&](HQUIC h) {
    fake.onStreamSend(nullptr);
    EXPECT_TRUE(fake.fire(h, streamEvent(QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN)));
    EXPECT_TRUE(fake.fire(h, streamEvent(QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE)));
    EXPECT_FALSE(fake.isClosed(h));
  });
  const unsigned char data[] = {1, 2, 3};
  EXPECT_TRUE(client->send(data, 3, 0, "vid_"));
  EXPECT_TRUE(fake.isClosed(stream));
  EXPECT_EQ(fake.count("StreamClose"), 1u);
  EXPECT_THAT(vid.calls, ElementsAre(""));  // the end of the peer's side
  // Closed: the next send is refused, the next open makes a new stream.
  EXPECT_FALSE(client->send(data, 3, 0, "vid_"));
  EXPECT_TRUE(client->openStream("vid_"));
  EXPECT_TRUE(client->send(data, 3, 0, "vid_"));
}

TEST_F(Streams, AHostCallbackMayCloseTheConnectionFromInsideAnEvent) {
  auto client = makeClient();
  quicclient::client::TavoQuicClient* raw = client.get();
  client->registerCallback("vid_", [raw](unsigned char*, size_t count) {
    if (count > 0) raw->closeConnections();
  });
  ASSERT_TRUE(init(*client));
  ASSERT_TRUE(client->connect("server.test", 4433));
  ASSERT_TRUE(client->openStream("vid_"));
  Receive bytes({"bye"});
  ASSERT_TRUE(fake.fire(fake.openedStreams()[0], bytes.event()));
  EXPECT_TRUE(fake.isClosed(fake.lastConnection()));
  EXPECT_TRUE(fake.isClosed(fake.openedStreams()[0]));
  EXPECT_EQ(fake.count("ConnectionClose"), 1u);
  client.reset();
  EXPECT_EQ(fake.count("ConnectionClose"), 1u);
  EXPECT_EQ(fake.liveHandles(), 0u);
}

// Destroying a client from inside a callback is not allowed (the engine
// keeps its registration open then): the destructor names the fault.
TEST_F(Streams, AClientDestroyedInsideACallbackLogsTheFault) {
  TempDir otherDir;
  auto other = std::make_unique<quicclient::client::TavoQuicClient>(otherDir.path().c_str(), "info",
                                                                    true, 0);
  ASSERT_TRUE(other->initialize());
  auto client = makeClient();
  client->registerCallback("vid_", [&other](unsigned char*, size_t) { other.reset(); });
  ASSERT_TRUE(init(*client));
  ASSERT_TRUE(client->connect("server.test", 4433));
  ASSERT_TRUE(client->openStream("vid_"));
  Receive bytes({"x"});
  ASSERT_TRUE(fake.fire(fake.openedStreams()[0], bytes.event()));
  ASSERT_EQ(other, nullptr);
  xr::common::util::Logger::getLogger("log", otherDir.path().string())->flush();
  size_t named = 0;
  for (const auto& e : parseEntries(readFile(otherDir / "log.log"))) {
    named += e.level == "ERR " &&
             std::regex_match(e.message, logPattern("TavoQuicClient destroyed inside a callback, "
                                                    "which is not allowed: its engine objects are "
                                                    "leaked [ N ]"));
  }
  EXPECT_EQ(named, 1u);
  // Outside a callback the destructor says nothing of the kind.
  client.reset();
  EXPECT_THAT(logMatching("TavoQuicClient", "ERR ", ".*destroyed inside.*"), IsEmpty());
}

TEST_F(Streams, CallbacksRegisteredAfterConnectReachOnlyTheNextConnection) {
  auto client = connectedClient();
  Received late;
  client->registerCallback("colr", late.sink());
  ASSERT_TRUE(client->openStream("colr"));
  Receive bytes({"abc"});
  ASSERT_TRUE(fake.fire(fake.openedStreams().back(), bytes.event()));
  EXPECT_THAT(late.calls, IsEmpty());

  ASSERT_TRUE(client->connect("server.test", 4433));
  ASSERT_TRUE(client->openStream("colr"));
  ASSERT_TRUE(fake.fire(fake.openedStreams().back(), bytes.event()));
  EXPECT_THAT(late.calls, ElementsAre("abc"));

  // A second registration under a name replaces the first.
  Received later;
  client->registerCallback("colr", later.sink());
  ASSERT_TRUE(client->connect("server.test", 4433));
  ASSERT_TRUE(client->openStream("colr"));
  ASSERT_TRUE(fake.fire(fake.openedStreams().back(), bytes.event()));
  EXPECT_THAT(late.calls, SizeIs(1));
  EXPECT_THAT(later.calls, ElementsAre("abc"));
}

TEST_F(Streams, MissingEmptyOrThrowingCallbacksNeverReachTheEngine) {
  auto client = makeClient();
  client->registerCallback("vid_", nullptr);
  client->registerCallback("imu_",
                           [](unsigned char*, size_t) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(init(*client));
  ASSERT_TRUE(client->connect("server.test", 4433));
  ASSERT_TRUE(client->openStream("vid_"));
  ASSERT_TRUE(client->openStream("imu_"));
  ASSERT_TRUE(client->openStream("dpth"));  // nothing registered under it
  Receive bytes({"abc"});
  for (HQUIC stream : fake.openedStreams()) {
    QUIC_STREAM_EVENT event = bytes.event();
    EXPECT_EQ(QuicStream::streamCallback(stream, fake.contextOf(stream), &event),
              QUIC_STATUS_SUCCESS);
  }
  EXPECT_THAT(logMatching("QuicStream", "ERR ", "Callback of stream \\[imu_\\] threw: boom [ N ]"),
              SizeIs(1));
  // VV mode without a test callback: the reply is dropped.
  auto vv = makeClient();
  vv->setVVMode(true);
  ASSERT_TRUE(init(*vv));
  ASSERT_TRUE(vv->connect("server.test", 4433));
  unsigned char request[] = "q";
  ASSERT_TRUE(vv->send(request, 1, 0));
  ASSERT_TRUE(fake.fire(fake.openedStreams().back(), bytes.event()));
  ASSERT_TRUE(
      fake.fire(fake.openedStreams().back(), streamEvent(QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN)));
}

TEST_F(Streams, AStreamNotOpenKeepsWhatItReceivesUntilItDelivers) {
  auto client = connectedClient();
  const void* api = nullptr;
  ASSERT_EQ(MsQuicOpenVersion(QUIC_API_VERSION_2, &api), QUIC_STATUS_SUCCESS);
  const HQUIC connection = fake.lastConnection();
  const HQUIC peer = fake.newPeerStream(connection);
  Received sink;
  auto stream =
      std::make_shared<QuicStream>(connection, static_cast<const QUIC_API_TABLE*>(api), peer,
                                   quicclient::client::CallbackMap{{"", sink.sink()}});
  // Before its handler is registered the adopted stream is not open.
  Receive first({"kept "});
  QUIC_STREAM_EVENT event = first.event();
  QuicStream::streamCallback(peer, stream.get(), &event);
  EXPECT_THAT(sink.calls, IsEmpty());
  EXPECT_FALSE(stream->isOpened());

  stream->setCallbackHandler();
  EXPECT_TRUE(stream->isOpened());
  Receive second({"and delivered"});
  ASSERT_TRUE(fake.fire(peer, second.event()));
  EXPECT_THAT(sink.calls, ElementsAre("kept and delivered"));
  stream.reset();
  EXPECT_TRUE(fake.isClosed(peer));
  MsQuicClose(api);
}

TEST(ReceiveBuffer, AppendsInOrderAndRefusesWhatWouldPassItsLimit) {
  TavoQuicBuffer buffer(10);
  const uint8_t six[] = {1, 2, 3, 4, 5, 6};
  const uint8_t five[] = {7, 8, 9, 10, 11};
  EXPECT_TRUE(buffer.append(six, 6));
  EXPECT_FALSE(buffer.append(five, 5));  // 11 > 10: nothing appended
  EXPECT_EQ(buffer.getTotal(), 6u);
  EXPECT_TRUE(buffer.append(five, 4));
  EXPECT_TRUE(buffer.append(nullptr, 0));
  EXPECT_EQ(buffer.getTotal(), 10u);
  EXPECT_THAT(*buffer.getBuffer(), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
  const auto shared = buffer.getBuffer();
  buffer.clear();
  EXPECT_EQ(buffer.getTotal(), 0u);
  EXPECT_TRUE(shared->empty());  // the vector itself is shared

  // At the 32-bit edge the check does not wrap: a count that would pass
  // 4,294,967,295 is refused before anything is copied.
  TavoQuicBuffer edge(std::numeric_limits<uint32_t>::max());
  EXPECT_TRUE(edge.append(six, 6));
  EXPECT_FALSE(edge.append(six, std::numeric_limits<uint32_t>::max()));
  EXPECT_EQ(edge.getTotal(), 6u);
}

}  // namespace
}  // namespace tavo::test
