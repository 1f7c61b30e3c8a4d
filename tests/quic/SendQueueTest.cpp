// Send queues: the overflow policies with exact accounting, Wait blocking
// and its ends, sends from inside callbacks, the engine's budget per
// stream, unnamed sends beyond the peer's stream limit, and priorities.
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "quic/QuicFixture.h"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
using quicclient::client::OverflowPolicy;
using quicclient::client::StreamCounters;
using quicclient::client::TavoQuicClient;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr size_t kSize = 100'000;  // below the engine budget alone, not two of them
constexpr auto kPatience = 5s;

// Message index of size bytes: the index in its first four bytes, then a
// pattern of it, so that a message cut or moved shows.
std::string message(uint32_t index, size_t size = kSize) {
  std::string m(size, '\0');
  for (size_t i = 0; i < size; ++i) m[i] = static_cast<char>(index * 31 + i % 251);
  for (int i = 0; i < 4 && static_cast<size_t>(i) < size; ++i) {
    m[i] = static_cast<char>(index >> (8 * i));
  }
  return m;
}

class SendQueues : public QuicFixture {
 protected:
  bool send(TavoQuicClient& client, uint32_t index, const char* name = "vid_") {
    const std::string m = message(index);
    return client.send(reinterpret_cast<const unsigned char*>(m.data()), m.size(), 0, name);
  }
  bool sendUnnamed(TavoQuicClient& client, uint32_t index) {
    std::string m = message(index);
    return client.send(reinterpret_cast<unsigned char*>(m.data()), m.size(), 0);
  }
  // Completes, in order, up to count sends the engine holds on stream (null:
  // on any stream), as the engine does; each completion may hand the engine
  // the next message. Returns how many it completed.
  size_t complete(HQUIC stream, size_t count = std::numeric_limits<size_t>::max()) {
    size_t done = 0;
    while (done < count) {
      // Sends are told apart by their place in the record: a context (the
      // message's address) may come back for a later message.
      const auto sends = fake.sends();
      size_t next = 0;
      while (next < sends.size() &&
             (completed.count(next) != 0 || (stream != nullptr && sends[next].stream != stream))) {
        ++next;
      }
      if (next == sends.size()) break;
      completed.insert(next);
      QUIC_STREAM_EVENT e = streamEvent(QUIC_STREAM_EVENT_SEND_COMPLETE);
      e.SEND_COMPLETE.ClientContext = sends[next].context;
      EXPECT_TRUE(fake.fire(sends[next].stream, e));
      ++done;
    }
    return done;
  }
  std::vector<FakeQuic::Send> sendsOn(HQUIC stream) {
    std::vector<FakeQuic::Send> out;
    for (const auto& s : fake.sends()) {
      if (s.stream == stream) out.push_back(s);
    }
    return out;
  }
  // A connected client with "vid_" open under the given limit, its name
  // already completed by the engine.
  std::unique_ptr<TavoQuicClient> vidClient(uint64_t limit, OverflowPolicy policy) {
    auto client = connectedClient();
    client->setSendQueueLimit("vid_", limit, policy);
    EXPECT_TRUE(client->openStream("vid_"));
    vid = fake.openedStreams().back();
    complete(vid);
    return client;
  }
  // Entries logged since mark (an index into log()) that match pattern.
  size_t logged(size_t mark, const std::string& tag, const std::string& level,
                const std::string& pattern) {
    const auto entries = log();
    const std::regex rx = logPattern(pattern);
    size_t n = 0;
    for (size_t i = mark; i < entries.size(); ++i) {
      if (entries[i].tag == tag && entries[i].level == level &&
          std::regex_match(entries[i].message, rx)) {
        ++n;
      }
    }
    return n;
  }
  StreamCounters counters(TavoQuicClient& client, const char* name = "vid_") {
    StreamCounters c{};
    EXPECT_TRUE(client.getStreamCounters(name, &c)) << name;
    return c;
  }

  std::set<size_t> completed;  // indices into fake.sends()
  HQUIC vid = nullptr;
};

struct Step {
  enum Op { Send, Complete } op;
  uint32_t arg;     // Send: the message index; Complete: how many sends
  bool accepted;    // Send: what send() returns
  uint64_t queued;  // getQueuedBytes afterwards
};

Step sendStep(uint32_t index, bool accepted, uint64_t queued) {
  return {Step::Send, index, accepted, queued};
}
Step completeStep(uint32_t count, uint64_t queued) { return {Step::Complete, count, true, queued}; }

struct PolicyCase {
  const char* name;
  OverflowPolicy policy;
  uint64_t limit;
  std::vector<Step> steps;
  std::vector<uint32_t> delivered;  // what the engine gets, in order
  uint64_t dropped;
  uint64_t refused;
};

TEST_F(SendQueues, EachPolicyAccountsForEveryMessageAndHandsOverOnlyWholeOnesInOrder) {
  // The engine takes one 100 kB message at a time here (its budget), so
  // later ones wait in the queue, where the policies act on them.
  const PolicyCase cases[] = {
      {"Wait with room takes every message",
       OverflowPolicy::Wait,
       8 << 20,
       {sendStep(0, true, kSize), sendStep(1, true, 2 * kSize), sendStep(2, true, 3 * kSize),
        sendStep(3, true, 4 * kSize)},
       {0, 1, 2, 3},
       0,
       0},
      {"Refuse refuses what does not fit and keeps the rest",
       OverflowPolicy::Refuse,
       250'000,
       {sendStep(0, true, kSize), sendStep(1, true, 2 * kSize), sendStep(2, false, 2 * kSize),
        completeStep(1, kSize), sendStep(3, true, 2 * kSize), sendStep(4, false, 2 * kSize)},
       {0, 1, 3},
       0,
       2},
      {"DropOldest drops the oldest waiting messages for the newest",
       OverflowPolicy::DropOldest,
       250'000,
       {sendStep(0, true, kSize), sendStep(1, true, 2 * kSize), sendStep(2, true, 2 * kSize),
        sendStep(3, true, 2 * kSize)},
       {0, 3},
       2,
       0},
      {"DropOldest never drops what the engine holds",
       OverflowPolicy::DropOldest,
       150'000,
       {sendStep(0, true, kSize), sendStep(1, true, 2 * kSize), sendStep(2, true, 2 * kSize)},
       {0, 2},
       1,
       0},
      {"Refuse takes a message over the limit alone",
       OverflowPolicy::Refuse,
       50'000,
       {sendStep(0, true, kSize), sendStep(1, false, kSize), completeStep(1, 0),
        sendStep(2, true, kSize)},
       {0, 2},
       0,
       1},
      {"Wait takes a message over the limit alone without waiting",
       OverflowPolicy::Wait,
       50'000,
       {sendStep(0, true, kSize), completeStep(1, 0), sendStep(1, true, kSize)},
       {0, 1},
       0,
       0},
      {"DropOldest takes a message over the limit and drops for the next",
       OverflowPolicy::DropOldest,
       50'000,
       {sendStep(0, true, kSize), sendStep(1, true, 2 * kSize), sendStep(2, true, 2 * kSize)},
       {0, 2},
       1,
       0},
      // The limit is inclusive: message 2 fills it exactly, message 1 waiting.
      {"Wait takes a message that exactly fills the limit without waiting",
       OverflowPolicy::Wait,
       3 * kSize,
       {sendStep(0, true, kSize), sendStep(1, true, 2 * kSize), sendStep(2, true, 3 * kSize)},
       {0, 1, 2},
       0,
       0},
      {"Refuse takes a message that exactly fills the limit",
       OverflowPolicy::Refuse,
       3 * kSize,
       {sendStep(0, true, kSize), sendStep(1, true, 2 * kSize), sendStep(2, true, 3 * kSize),
        sendStep(3, false, 3 * kSize)},
       {0, 1, 2},
       0,
       1},
      {"DropOldest drops nothing for a message that exactly fills the limit",
       OverflowPolicy::DropOldest,
       3 * kSize,
       {sendStep(0, true, kSize), sendStep(1, true, 2 * kSize), sendStep(2, true, 3 * kSize)},
       {0, 1, 2},
       0,
       0},
  };
  for (const auto& c : cases) {
    FakeCase row(fake, c.name);
    completed.clear();
    const size_t mark = log().size();
    auto client = vidClient(c.limit, c.policy);
    uint64_t accepted = 0;
    for (const Step& step : c.steps) {
      if (step.op == Step::Send) {
        // A send that wrongly waits fails its row instead of hanging the run:
        // the close ends its wait.
        auto sent = std::async(std::launch::async, [&] { return send(*client, step.arg); });
        if (sent.wait_for(kPatience) != std::future_status::ready) {
          ADD_FAILURE() << c.name << ": message " << step.arg << " waited for room";
          client->closeConnections();
        }
        EXPECT_EQ(sent.get(), step.accepted) << c.name << ": message " << step.arg;
        if (step.accepted) ++accepted;
      } else {
        EXPECT_EQ(complete(vid, step.arg), step.arg) << c.name;
      }
      EXPECT_EQ(client->getQueuedBytes("vid_"), step.queued) << c.name << ": step " << step.arg;
    }
    complete(vid);

    // Every send after the name carries one whole message, in order.
    std::vector<std::string> got, want;
    for (const auto& s : sendsOn(vid)) got.push_back(s.bytes);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.front(), "vid_");
    got.erase(got.begin());
    for (uint32_t index : c.delivered) want.push_back(message(index));
    EXPECT_TRUE(got == want) << c.name << ": " << got.size() << " messages, " << want.size()
                             << " expected";

    const StreamCounters n = counters(*client);
    EXPECT_EQ(n.messagesSent, c.delivered.size()) << c.name;
    EXPECT_EQ(n.bytesSent, c.delivered.size() * kSize) << c.name;
    EXPECT_EQ(n.messagesDropped, c.dropped) << c.name;
    EXPECT_EQ(n.bytesDropped, c.dropped * kSize) << c.name;
    EXPECT_EQ(n.messagesRefused, c.refused) << c.name;
    EXPECT_EQ(n.bytesAcked, n.bytesSent) << c.name;
    EXPECT_EQ(n.bytesQueued, 0u) << c.name;
    EXPECT_EQ(accepted, n.messagesSent + n.messagesDropped) << c.name;
    EXPECT_EQ(logged(mark, "QuicStream", "ERR ",
                     "Send queue of stream vid_ full: refused 100000 bytes [ N ]"),
              c.refused)
        << c.name;
    // Drops are logged at most once a second: these all fall in one.
    EXPECT_EQ(logged(mark, "QuicStream", "WARN ",
                     "Send queue of stream vid_ full: dropped the 1 oldest message\\(s\\), "
                     "100000 bytes [ N ]"),
              c.dropped > 0 ? 1u : 0u)
        << c.name;
    client.reset();
    EXPECT_THAT(fake.violations(), IsEmpty()) << c.name;
  }
}

// Drops within a second of the last report wait for the next one; the
// end of the connection reports them, so the last drops are never lost.
TEST_F(SendQueues, DropsNotYetReportedAreLoggedWhenTheConnectionEnds) {
  auto client = vidClient(250'000, OverflowPolicy::DropOldest);
  const size_t mark = log().size();
  for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(send(*client, i));
  EXPECT_EQ(counters(*client).messagesDropped, 3u);
  const std::string pattern = "Send queue of stream vid_ full: dropped the [0-9]+ oldest .*";
  EXPECT_EQ(logged(mark, "QuicStream", "WARN ", pattern), 1u);
  client->closeConnections();
  EXPECT_EQ(logged(mark, "QuicStream", "WARN ", pattern), 2u);
  EXPECT_EQ(logged(mark, "QuicStream", "WARN ",
                   "Send queue of stream vid_ full: dropped the 2 oldest message\\(s\\), 200000 "
                   "bytes [ N ]"),
            1u);
}

// setStreamDeadline reaches open streams, by name and by the default;
// what waited past it is dropped and logged as such, while the message in
// the engine's hands goes whole. The deadlines are set after the sends, so
// that only the sleep's lower bound matters, never how fast a send runs.
// (The exact arithmetic of deadlines is tested on a fake clock in
// SendQueueDeadlineTest.)
TEST_F(SendQueues, AStreamDeadlineDropsWhatWaitedPastItAndRefusesNegativeValues) {
  auto client = vidClient(8 << 20, OverflowPolicy::Wait);
  const size_t mark = log().size();
  client->setStreamDeadline("vid_", -1);
  EXPECT_EQ(
      logged(mark, "TavoQuicClient", "ERR ", "Refusing a negative stream deadline: -1 ms [ N ]"),
      1u);
  ASSERT_TRUE(client->openStream("colr"));
  const HQUIC colr = fake.openedStreams().back();
  complete(colr);
  for (const char* name : {"vid_", "colr"}) {
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(send(*client, i, name));
  }
  std::this_thread::sleep_for(5ms);
  client->setStreamDeadline("vid_", 1);
  client->setStreamDeadline("", 1);
  for (HQUIC stream : {vid, colr}) complete(stream);
  for (const char* name : {"vid_", "colr"}) {
    const StreamCounters n = counters(*client, name);
    EXPECT_EQ(n.messagesSent, 1u) << name;
    EXPECT_EQ(n.messagesDropped, 2u) << name;
    EXPECT_EQ(n.bytesQueued, 0u) << name;
  }
  EXPECT_THAT(sendsOn(vid), SizeIs(2));  // its name and message 0
  client->closeConnections();
  EXPECT_EQ(logged(mark, "QuicStream", "WARN ",
                   "Send queue of stream (vid_|colr): dropped 2 message\\(s\\), 200000 bytes, "
                   "past the stream's deadline [ N ]"),
            2u);
  // Huge values count as the longest deadline and drop nothing now.
  client->setStreamDeadline("", INT64_MAX);
  EXPECT_THAT(fake.violations(), IsEmpty());
}

TEST_F(SendQueues, WaitBlocksTheSenderUntilItsMessageFits) {
  auto client = vidClient(250'000, OverflowPolicy::Wait);
  ASSERT_TRUE(send(*client, 0));
  ASSERT_TRUE(send(*client, 1));
  auto blocked = std::async(std::launch::async, [&] { return send(*client, 2); });
  // It cannot fit until the engine is done with message 0.
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(client->getQueuedBytes("vid_"), 2 * kSize);
  complete(vid, 1);
  ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  complete(vid);
  std::vector<std::string> got;
  for (const auto& s : sendsOn(vid)) got.push_back(s.bytes);
  EXPECT_TRUE(got == std::vector<std::string>({"vid_", message(0), message(1), message(2)}));
}

TEST_F(SendQueues, AWaitingSenderGetsFalseWhenItsStreamOrConnectionEnds) {
  const struct {
    const char* name;
    std::function<void(FakeQuic&, HQUIC stream, TavoQuicClient&)> end;
  } cases[] = {
      {"the host closes the connection",
       [](FakeQuic&, HQUIC, TavoQuicClient& client) { client.closeConnections(); }},
      {"the connection shuts down",
       [](FakeQuic& engine, HQUIC, TavoQuicClient&) {
         EXPECT_TRUE(engine.fire(engine.lastConnection(), shutdownComplete(false)));
       }},
      {"the server ends the stream",
       [](FakeQuic& engine, HQUIC stream, TavoQuicClient&) {
         EXPECT_TRUE(engine.fire(stream, streamEvent(QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN)));
       }},
  };
  for (const auto& c : cases) {
    FakeCase row(fake, c.name);
    completed.clear();
    const size_t mark = log().size();
    auto client = vidClient(150'000, OverflowPolicy::Wait);
    ASSERT_TRUE(send(*client, 0));
    auto blocked = std::async(std::launch::async, [&] { return send(*client, 1); });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout) << c.name;
    c.end(fake, vid, *client);
    ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready) << c.name;
    EXPECT_FALSE(blocked.get()) << c.name;
    EXPECT_EQ(logged(mark, "QuicStream", "ERR ",
                     "Send queue of stream vid_ closed while 100000 bytes waited for room [ N ]"),
              1u)
        << c.name;
    EXPECT_EQ(counters(*client).messagesRefused, 1u) << c.name;
    EXPECT_EQ(client->getQueuedBytes("vid_"), 0u) << c.name;
    client.reset();
    EXPECT_THAT(fake.violations(), IsEmpty()) << c.name;
  }
}

TEST_F(SendQueues, AWaitingSenderFollowsALimitOrPolicyChange) {
  const struct {
    const char* name;
    uint64_t limit;
    OverflowPolicy policy;
    bool accepted;
    std::vector<uint32_t> delivered;
  } cases[] = {
      {"a higher limit lets it in", 1 << 20, OverflowPolicy::Wait, true, {0, 1, 2}},
      {"DropOldest drops for it", 250'000, OverflowPolicy::DropOldest, true, {0, 2}},
      {"Refuse refuses it", 250'000, OverflowPolicy::Refuse, false, {0, 1}},
  };
  for (const auto& c : cases) {
    FakeCase row(fake, c.name);
    completed.clear();
    auto client = vidClient(250'000, OverflowPolicy::Wait);
    ASSERT_TRUE(send(*client, 0));
    ASSERT_TRUE(send(*client, 1));
    auto blocked = std::async(std::launch::async, [&] { return send(*client, 2); });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout) << c.name;
    // After connect, on the open stream: the change reaches it at once.
    client->setSendQueueLimit("vid_", c.limit, c.policy);
    ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready) << c.name;
    EXPECT_EQ(blocked.get(), c.accepted) << c.name;
    complete(vid);
    std::vector<std::string> got, want{"vid_"};
    for (const auto& s : sendsOn(vid)) got.push_back(s.bytes);
    for (uint32_t index : c.delivered) want.push_back(message(index));
    EXPECT_TRUE(got == want) << c.name;
    client.reset();
    EXPECT_THAT(fake.violations(), IsEmpty()) << c.name;
  }
}

TEST_F(SendQueues, ASendFromInsideACallbackNeverWaits) {
  auto client = makeClient();
  TavoQuicClient* raw = client.get();
  std::vector<bool> results;
  client->registerCallback("imu_", [&](unsigned char*, size_t count) {
    if (count > 0) results.push_back(send(*raw, static_cast<uint32_t>(10 + results.size())));
  });
  ASSERT_TRUE(init(*client));
  ASSERT_TRUE(client->connect("server.test", 4433));
  client->setSendQueueLimit("vid_", 150'000, OverflowPolicy::Wait);
  ASSERT_TRUE(client->openStream("vid_"));
  vid = fake.openedStreams().back();
  complete(vid);
  ASSERT_TRUE(client->openStream("imu_"));
  const HQUIC imu = fake.openedStreams().back();

  // Room: the callback's send goes through. Full: refused at once, where a
  // host thread would wait.
  Receive sample({"sample"});
  auto event = std::async(std::launch::async, [&] {
    EXPECT_TRUE(fake.fire(imu, sample.event()));
    EXPECT_TRUE(fake.fire(imu, sample.event()));
  });
  ASSERT_EQ(event.wait_for(kPatience), std::future_status::ready);
  EXPECT_THAT(results, ElementsAre(true, false));
  EXPECT_THAT(logMatching("QuicStream", "ERR ",
                          "Send queue of stream vid_ full: refused 100000 bytes inside a "
                          "callback, which never waits [ N ]"),
              SizeIs(1));
  EXPECT_EQ(counters(*client).messagesRefused, 1u);
}

TEST_F(SendQueues, TheEngineHoldsNoMoreThanItsIdealSendBufferOfAStream) {
  auto client = vidClient(8 << 20, OverflowPolicy::Wait);
  for (uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(send(*client, i));
  // Until the engine says more, the floor: one 100 kB message at a time.
  EXPECT_THAT(sendsOn(vid), SizeIs(2));
  QUIC_STREAM_EVENT ideal = streamEvent(QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE);
  ideal.IDEAL_SEND_BUFFER_SIZE.ByteCount = 400'000;
  ASSERT_TRUE(fake.fire(vid, ideal));
  EXPECT_THAT(sendsOn(vid), SizeIs(5));  // four in the engine's hands
  // A smaller size holds the next hand-overs to it, never below the floor.
  ideal.IDEAL_SEND_BUFFER_SIZE.ByteCount = 1000;
  ASSERT_TRUE(fake.fire(vid, ideal));
  EXPECT_EQ(complete(vid, 4), 4u);
  EXPECT_THAT(sendsOn(vid), SizeIs(6));
  complete(vid);
  EXPECT_THAT(sendsOn(vid), SizeIs(9));
  EXPECT_EQ(counters(*client).messagesSent, 8u);
}

struct UnnamedStep {
  enum Op { Send, CompleteAll, Allow } op;
  uint32_t arg;
  bool accepted;
  uint64_t queued;
};

TEST_F(SendQueues, UnnamedSendsBeyondThePeersStreamLimitWaitUnderThePolicy) {
  const struct {
    const char* name;
    OverflowPolicy policy;
    uint64_t limit;
    std::vector<UnnamedStep> steps;
    uint64_t sentBeforeAllowed;
    std::vector<uint32_t> delivered;
    uint64_t dropped;
    uint64_t refused;
  } cases[] = {
      {"Wait with room queues them until the peer allows more",
       OverflowPolicy::Wait,
       1 << 20,
       {{UnnamedStep::Send, 0, true, kSize},
        {UnnamedStep::Send, 1, true, 2 * kSize},
        {UnnamedStep::Send, 2, true, 3 * kSize},
        {UnnamedStep::Send, 3, true, 4 * kSize},
        {UnnamedStep::CompleteAll, 0, true, 2 * kSize},
        {UnnamedStep::Allow, 1, true, 2 * kSize},
        {UnnamedStep::CompleteAll, 0, true, kSize}},
       3,
       {0, 1, 2, 3},
       0,
       0},
      {"Refuse refuses what the queue cannot hold",
       OverflowPolicy::Refuse,
       250'000,
       {{UnnamedStep::Send, 0, true, kSize},
        {UnnamedStep::Send, 1, true, 2 * kSize},
        {UnnamedStep::CompleteAll, 0, true, 0},
        {UnnamedStep::Send, 2, true, kSize},
        {UnnamedStep::Send, 3, true, 2 * kSize},
        {UnnamedStep::Send, 4, false, 2 * kSize}},
       2,
       {0, 1, 2, 3},
       0,
       1},
      {"DropOldest drops the oldest waiting for a stream",
       OverflowPolicy::DropOldest,
       250'000,
       {{UnnamedStep::Send, 0, true, kSize},
        {UnnamedStep::Send, 1, true, 2 * kSize},
        {UnnamedStep::CompleteAll, 0, true, 0},
        {UnnamedStep::Send, 2, true, kSize},
        {UnnamedStep::Send, 3, true, 2 * kSize},
        {UnnamedStep::Send, 4, true, 2 * kSize}},
       2,
       {0, 1, 3, 4},
       1,
       0},
  };
  for (const auto& c : cases) {
    FakeCase row(fake, c.name);
    completed.clear();
    fake.setPeerStreamLimit(2);
    auto client = connectedClient();
    client->setSendQueueLimit("", c.limit, c.policy);
    uint64_t accepted = 0;
    for (const UnnamedStep& step : c.steps) {
      switch (step.op) {
        case UnnamedStep::Send:
          EXPECT_EQ(sendUnnamed(*client, step.arg), step.accepted)
              << c.name << ": message " << step.arg;
          if (step.accepted) ++accepted;
          break;
        case UnnamedStep::CompleteAll:
          complete(nullptr);
          break;
        case UnnamedStep::Allow:
          fake.allowStreams(step.arg);
          break;
      }
      EXPECT_EQ(client->getQueuedBytes(""), step.queued) << c.name << ": step " << step.arg;
    }
    // Beyond the limit: never counted as sent while it cannot be.
    EXPECT_EQ(counters(*client, "").messagesSent, c.sentBeforeAllowed) << c.name;
    fake.allowStreams(100);
    complete(nullptr);

    // Each stream carries one whole message and ends with it.
    std::vector<std::string> got, want;
    for (HQUIC stream : fake.openedStreams()) {
      const auto sends = sendsOn(stream);
      ASSERT_THAT(sends, SizeIs(1)) << c.name;
      EXPECT_EQ(sends[0].flags, QUIC_SEND_FLAG_FIN) << c.name;
      got.push_back(sends[0].bytes);
    }
    for (uint32_t index : c.delivered) want.push_back(message(index));
    EXPECT_TRUE(got == want) << c.name << ": " << got.size() << " messages";
    const StreamCounters n = counters(*client, "");
    EXPECT_EQ(n.messagesSent, c.delivered.size()) << c.name;
    EXPECT_EQ(n.messagesDropped, c.dropped) << c.name;
    EXPECT_EQ(n.messagesRefused, c.refused) << c.name;
    EXPECT_EQ(n.bytesQueued, 0u) << c.name;
    EXPECT_EQ(accepted, n.messagesSent + n.messagesDropped) << c.name;
    client.reset();
    EXPECT_THAT(fake.violations(), IsEmpty()) << c.name;
  }
}

TEST_F(SendQueues, AnUnnamedSendWaitsForTheStreamThePeerHoldsBack) {
  fake.setPeerStreamLimit(1);
  auto client = connectedClient();
  client->setSendQueueLimit("", 150'000, OverflowPolicy::Wait);
  ASSERT_TRUE(sendUnnamed(*client, 0));
  complete(nullptr);
  ASSERT_TRUE(sendUnnamed(*client, 1));  // its stream is held back
  EXPECT_EQ(fake.streamsHeldBack(), 1u);
  auto blocked = std::async(std::launch::async, [&] { return sendUnnamed(*client, 2); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  fake.allowStreams(1);  // message 1 leaves, still 200 kB queued until it is done
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  complete(nullptr);
  ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  fake.allowStreams(1);
  std::vector<std::string> got;
  for (HQUIC stream : fake.openedStreams()) {
    for (const auto& s : sendsOn(stream)) got.push_back(s.bytes);
  }
  EXPECT_TRUE(got == std::vector<std::string>({message(0), message(1), message(2)}));
}

TEST_F(SendQueues, StreamsGetTheirPriorityWhenTheyOpenAndWhenTheHostChangesIt) {
  auto client = connectedClient();
  client->setStreamPriority("occ_", 0x9000);
  const std::map<std::string, uint16_t> expected = {{"imu_", 0xC000}, {"vid_", 0x8000},
                                                    {"colr", 0x8000}, {"dpth", 0x8000},
                                                    {"occ_", 0x9000}, {"misc", 0x7FFF}};
  std::map<std::string, HQUIC> streams;
  for (const auto& [name, priority] : expected) {
    ASSERT_TRUE(client->openStream(name.c_str()));
    streams[name] = fake.openedStreams().back();
    EXPECT_EQ(fake.priorityOf(streams[name]), priority) << name;
  }
  unsigned char request[] = "q";
  ASSERT_TRUE(client->send(request, 1, 0));
  EXPECT_EQ(fake.priorityOf(fake.openedStreams().back()), 0x7FFF);

  // Changes reach open streams at once; the empty name moves every stream
  // without a priority by name outside the five, unnamed sends included.
  client->setStreamPriority("vid_", 0xF000)->setStreamPriority("", 7);
  EXPECT_EQ(fake.priorityOf(streams["vid_"]), 0xF000);
  EXPECT_EQ(fake.priorityOf(streams["misc"]), 7);
  EXPECT_EQ(fake.priorityOf(streams["imu_"]), 0xC000);
  ASSERT_TRUE(client->send(request, 1, 0));
  EXPECT_EQ(fake.priorityOf(fake.openedStreams().back()), 7);
}

TEST_F(SendQueues, AnEngineWithoutPrioritiesLeavesStreamsWorking) {
  auto client = connectedClient();
  fake.setResult("SetParam", QUIC_STATUS_NOT_SUPPORTED);
  ASSERT_TRUE(client->openStream("imu_"));
  ASSERT_TRUE(send(*client, 0, "imu_"));
  EXPECT_THAT(logMatching("QuicStream", "WARN ",
                          "Priority 49152 not set on stream imu_: NOT_SUPPORTED [ N ]"),
              SizeIs(1));
}

TEST_F(SendQueues, CountersAndQueuedBytesNeedAConnectionAndAStream) {
  auto client = makeClient();
  ASSERT_TRUE(init(*client));
  StreamCounters out{};
  out.messagesSent = 42;
  EXPECT_FALSE(client->getStreamCounters("vid_", &out));  // no connection
  EXPECT_EQ(client->getQueuedBytes("vid_"), 0u);
  // Settings made before connect() reach the streams opened later.
  client->setSendQueueLimit("", 1000, OverflowPolicy::Refuse);
  ASSERT_TRUE(client->connect("server.test", 4433));
  EXPECT_FALSE(client->getStreamCounters("vid_", &out));  // not opened
  EXPECT_FALSE(client->getStreamCounters("vid_", nullptr));
  EXPECT_EQ(out.messagesSent, 42u);
  ASSERT_TRUE(client->openStream("vid_"));
  ASSERT_TRUE(send(*client, 0));
  EXPECT_FALSE(send(*client, 1));  // the default limit of 1000, Refuse
  ASSERT_TRUE(client->getStreamCounters("vid_", &out));
  EXPECT_EQ(out.messagesSent, 1u);
  EXPECT_EQ(out.messagesRefused, 1u);
  EXPECT_EQ(out.bytesQueued, kSize);
  EXPECT_EQ(client->getQueuedBytes("vid_"), kSize);
}

// A message the engine refuses as it is handed over (the connection is
// ending) was never sent: it counts as refused, not as sent, and leaves
// nothing queued.
TEST_F(SendQueues, AMessageTheEngineRefusesCountsAsRefusedNotSent) {
  auto client = connectedClient();
  ASSERT_TRUE(client->openStream("vid_"));
  unsigned char taken[300] = {};
  ASSERT_TRUE(client->send(taken, sizeof taken, 0, "vid_"));
  fake.setResult("StreamSend", QUIC_STATUS_ABORTED);
  unsigned char refused[100] = {};
  EXPECT_FALSE(client->send(refused, sizeof refused, 0, "vid_"));
  const StreamCounters c = counters(*client);
  EXPECT_EQ(c.messagesSent, 1u);
  EXPECT_EQ(c.bytesSent, sizeof taken);
  EXPECT_EQ(c.messagesRefused, 1u);
  EXPECT_EQ(c.bytesQueued, sizeof taken);
}

}  // namespace
}  // namespace tavo::test
