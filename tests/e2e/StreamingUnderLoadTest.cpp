// A host that produces faster than the path, against the reference server:
// a stream's queue keeps to its limit over a slow emulated path and the
// server still sees whole messages in order; a sender waiting for room
// learns when the server ends the connection; unnamed sends beyond the
// server's stream limit all get their answer; replies past the receive limit
// are stopped and never delivered cut.
//
// Today's engine reports a send done once it holds the bytes (up to 4 MiB a
// stream) rather than when the server acknowledged them, so the limits here
// bound what the library holds, and the bytes the engine holds come on top.
#include <atomic>
#include <cstring>
#include <future>

#include "EndToEndFixture.h"
#include "LinkEmulator.h"
#include "common/util/Logger.h"
#include "support/LogEntries.h"

namespace tavo::test {
namespace {

using linkemu::LinkEmulator;
using linkemu::LinkEmulatorConfig;
using quicclient::client::OverflowPolicy;
using quicclient::client::StreamCounters;

constexpr size_t kFrame = 64 * 1024;

// Frame seq: its number in the first four bytes, then a pattern of it.
std::vector<unsigned char> frame(uint32_t seq) {
  std::vector<unsigned char> f(kFrame);
  for (size_t i = 0; i < kFrame; ++i) f[i] = static_cast<unsigned char>(seq * 7 + i % 253);
  std::memcpy(f.data(), &seq, sizeof seq);
  return f;
}

// The echo of a frame stream, checked as it arrives: the name, then whole
// frames with rising numbers (gaps are dropped frames), each intact.
class FrameEcho {
 public:
  quicclient::client::DataCallback sink() {
    return [this](unsigned char* data, size_t count) {
      std::lock_guard<std::mutex> guard(mutex);
      pending.insert(pending.end(), data, data + count);
      if (!named && pending.size() >= 4) {
        named = true;
        if (std::memcmp(pending.data(), "vid_", 4) != 0) ++faults;
        pending.erase(pending.begin(), pending.begin() + 4);
      }
      while (named && pending.size() >= kFrame) {
        uint32_t seq = 0;
        std::memcpy(&seq, pending.data(), sizeof seq);
        const auto want = frame(seq);
        if (frames > 0 && seq <= last) ++faults;
        if (!std::equal(want.begin(), want.end(), pending.begin())) ++faults;
        last = seq;
        ++frames;
        pending.erase(pending.begin(), pending.begin() + kFrame);
      }
    };
  }
  uint64_t framesSeen() {
    std::lock_guard<std::mutex> guard(mutex);
    return frames;
  }
  uint64_t faultsSeen() {
    std::lock_guard<std::mutex> guard(mutex);
    return faults + (pending.empty() ? 0 : 1);
  }

 private:
  std::mutex mutex;
  std::vector<unsigned char> pending;
  bool named = false;
  uint64_t frames = 0;
  uint32_t last = 0;
  uint64_t faults = 0;
};

class StreamingUnderLoad : public EndToEnd {
 protected:
  // The emulated path between the client and the server: rate each way, a
  // few milliseconds of delay and, when given, a drop-tail queue.
  void startLink(double rateMbps, uint64_t queueBytes = 0) {
    LinkEmulatorConfig config;
    config.toServer.rateMbps = config.toClient.rateMbps = rateMbps;
    config.toServer.delayNs = config.toClient.delayNs = 5'000'000;
    config.toServer.queueBytes = config.toClient.queueBytes = queueBytes;
    startLinkWith(config);
  }
  std::vector<Entry> logEntries() {
    xr::common::util::Logger::getLogger("log", (dir / "log").string())->flush();
    return parseEntries(readFile(dir / "log" / "log.log"));
  }
  size_t errorsMatching(const std::string& pattern) {
    const std::regex rx(pattern);
    size_t n = 0;
    for (const auto& e : logEntries()) n += e.level == "ERR " && std::regex_search(e.message, rx);
    return n;
  }
  StreamCounters countersOf(TavoQuicClient& client, const char* name) {
    StreamCounters c{};
    EXPECT_TRUE(client.getStreamCounters(name, &c)) << name;
    return c;
  }
};

class QueueOverASlowPath : public StreamingUnderLoad,
                           public ::testing::WithParamInterface<OverflowPolicy> {};

TEST_P(QueueOverASlowPath, KeepsToItsLimitAndTheServerSeesWholeMessagesInOrder) {
  const OverflowPolicy policy = GetParam();
  constexpr uint64_t kLimit = 512 * 1024;
  constexpr uint32_t kFrames = 96;  // 6 MiB, about 2.5 s at 20 Mbit/s
  startServer(ServerMode::kEcho);
  startLink(20);
  auto client = makeClient({});
  FrameEcho echo;
  client->registerCallback("vid_", echo.sink());
  client->setSendQueueLimit("vid_", kLimit, policy);
  ASSERT_TRUE(connectThroughLink(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  uint64_t peak = 0;
  for (uint32_t seq = 0; seq < kFrames; ++seq) {
    const auto f = frame(seq);
    ASSERT_TRUE(client->send(f.data(), f.size(), 0, "vid_")) << seq;
    peak = std::max(peak, client->getQueuedBytes("vid_"));
  }
  ASSERT_TRUE(eventually(
      [&] {
        const StreamCounters n = countersOf(*client, "vid_");
        return n.bytesQueued == 0 && echo.framesSeen() == n.messagesSent;
      },
      90s))
      << echo.framesSeen() << " frames echoed";
  const StreamCounters n = countersOf(*client, "vid_");
  EXPECT_EQ(echo.faultsSeen(), 0u);
  EXPECT_EQ(n.messagesSent + n.messagesDropped, kFrames);
  EXPECT_EQ(n.bytesSent, n.messagesSent * kFrame);
  EXPECT_EQ(n.bytesAcked, n.bytesSent);
  EXPECT_EQ(n.messagesRefused, 0u);
  if (policy == OverflowPolicy::Wait) {
    EXPECT_EQ(n.messagesDropped, 0u);
    EXPECT_LE(peak, kLimit);
  } else {
    EXPECT_GT(n.messagesDropped, 0u);
    // What the engine holds is never dropped: at most its budget and one
    // frame come on top of the limit.
    EXPECT_LE(peak, kLimit + 128 * 1024 + kFrame);
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, QueueOverASlowPath,
                         ::testing::Values(OverflowPolicy::Wait, OverflowPolicy::DropOldest),
                         [](const ::testing::TestParamInfo<OverflowPolicy>& info) {
                           return std::string(info.param == OverflowPolicy::Wait ? "Wait"
                                                                                 : "DropOldest");
                         });

// Priority on the wire: "imu_" (first by default) overtakes the "vid_" bytes
// queued before it while "vid_" saturates a slow path, there and back (the
// echo keeps the order by name).
TEST_F(StreamingUnderLoad, ImuSamplesOvertakeTheVideoBytesQueuedBeforeThem) {
  ServerConfig config;
  config.mode = ServerMode::kEcho;
  startServer(config);
  startLink(8, 64 * 1024);  // 1 MB/s with a 64 KB drop-tail queue
  auto client = makeClient({"vid_", "imu_"});
  ASSERT_TRUE(connectThroughLink(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  ASSERT_TRUE(client->openStream("imu_"));
  constexpr uint32_t kFrames = 32;  // 2 MiB: two seconds of the path
  for (uint32_t i = 0; i < kFrames; ++i) {
    const auto f = frame(i);
    ASSERT_TRUE(client->send(f.data(), f.size(), 0, "vid_"));
  }
  // Once the video has the path to itself.
  ASSERT_TRUE(eventually([&] { return inbox.size("vid_") > 64 * 1024; }));
  const unsigned char sample[64] = {'s'};
  ASSERT_TRUE(client->send(sample, sizeof sample, 0, "imu_"));
  ASSERT_TRUE(eventually([&] { return inbox.size("imu_") == 4 + sizeof sample; }));
  const size_t videoBack = inbox.size("vid_");
  EXPECT_LT(videoBack, kFrames * kFrame / 2)
      << "the sample came back behind most of the video queued before it";
  // The video still arrives whole.
  ASSERT_TRUE(eventually([&] { return inbox.size("vid_") == 4 + kFrames * kFrame; }));
}

TEST_F(StreamingUnderLoad, ASenderWaitingForRoomGetsFalseWhenTheServerEndsTheConnection) {
  ServerConfig config;
  config.mode = ServerMode::kSink;
  config.closeAfterMinMs = config.closeAfterMaxMs = 1000;
  startServer(config);
  startLink(8);  // 1 MB/s: the sender fills its queue long before the close
  auto client = makeClient({});
  client->setSendQueueLimit("vid_", 256 * 1024, OverflowPolicy::Wait);
  ASSERT_TRUE(connectThroughLink(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  // One frame sent again and again: the sender is nearly always inside
  // send(), waiting, when the close comes.
  const auto f = frame(0);
  auto sender = std::async(std::launch::async, [&] {
    for (uint32_t sent = 0; sent < 100000; ++sent) {
      if (!client->send(f.data(), f.size(), 0, "vid_")) return sent;
    }
    return uint32_t{0};
  });
  ASSERT_EQ(sender.wait_for(20s), std::future_status::ready);
  EXPECT_GT(sender.get(), 0u);
  // The stream's end reaches send() a moment before the connection's own
  // SHUTDOWN_COMPLETE reaches the client on the engine's thread.
  EXPECT_TRUE(eventually([&] { return !client->isConnected(); }));
  // Woken by the close itself, or by the engine canceling what it held,
  // after which the engine refuses the message or the stream is closed.
  EXPECT_GE(errorsMatching("Send queue of stream vid_ closed while 65536 bytes waited for room|"
                           "Failed to send stream|Stream not opened yet"),
            1u);
}

TEST_F(StreamingUnderLoad, UnnamedSendsBeyondTheServersStreamLimitAreAllAnswered) {
  constexpr uint32_t kSends = 300;
  ServerConfig config;
  config.mode = ServerMode::kSink;
  config.peerBidiStreams = 8;
  startServer(config);
  auto client = makeClient({""});
  ASSERT_TRUE(connect(*client));
  std::string message = text(100, 'u');
  for (uint32_t i = 0; i < kSends; ++i) {
    ASSERT_TRUE(client->send(reinterpret_cast<unsigned char*>(message.data()), message.size(), 0));
  }
  // Each stream ends with its message; the server answers each with the
  // 8-byte count of what it received and its own end.
  auto ends = [&] {
    const auto calls = inbox.calls("");
    return std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.empty(); });
  };
  ASSERT_TRUE(eventually([&] { return ends() == kSends; }, 60s)) << ends() << " answered";
  const std::string replies = inbox.bytes("");
  ASSERT_EQ(replies.size(), 8u * kSends);
  for (uint32_t i = 0; i < kSends; ++i) {
    uint64_t count = 0;
    std::memcpy(&count, replies.data() + 8 * i, sizeof count);
    EXPECT_EQ(count, message.size()) << i;
  }
  const StreamCounters n = countersOf(*client, "");
  EXPECT_EQ(n.messagesSent, kSends);
  EXPECT_EQ(n.bytesQueued, 0u);
}

TEST_F(StreamingUnderLoad, RepliesPastTheReceiveLimitAreStoppedAndNeverDeliveredCut) {
  startServer(ServerMode::kEcho);
  auto client = makeClient({""}, /*vvMode=*/true);
  client->setReceiveLimit(256 * 1024);
  ASSERT_TRUE(connect(*client));
  std::string big = vvRequest(1 << 20), small = vvRequest(100'000);
  ASSERT_TRUE(client->send(reinterpret_cast<unsigned char*>(big.data()), big.size(), 0));
  ASSERT_TRUE(eventually([&] {
    return errorsMatching(
               "Receive on stream \\(unnamed send\\) aborted at \\d+ bytes: past the "
               "receive limit of 262144 bytes") == 1;
  }));
  ASSERT_TRUE(client->send(reinterpret_cast<unsigned char*>(small.data()), small.size(), 0));
  ASSERT_TRUE(eventually([&] { return inbox.calls("test").size() == 1; }));
  EXPECT_EQ(inbox.calls("test")[0].size(), 100'000u);
  EXPECT_TRUE(isPattern(inbox.calls("test")[0]));
  EXPECT_TRUE(client->isConnected());
}

TEST_F(StreamingUnderLoad, PushedStreamsPastTheReceiveLimitAreStoppedAndNeverDelivered) {
  startServer(ServerMode::kPush, 2, 600'000);
  auto client = makeClient({""}, /*vvMode=*/true);
  client->setReceiveLimit(256 * 1024);
  ASSERT_TRUE(connect(*client));
  ASSERT_TRUE(eventually([&] {
    return errorsMatching(
               "Receive on stream \\(server's\\) aborted at \\d+ bytes: past the "
               "receive limit of 262144 bytes") == 2;
  }));
  std::this_thread::sleep_for(200ms);  // anything still on its way is let go
  EXPECT_THAT(inbox.calls("test"), ::testing::IsEmpty());
  EXPECT_TRUE(client->isConnected());
}

}  // namespace
}  // namespace tavo::test
