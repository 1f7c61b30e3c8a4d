// Reconnect against the recording fake: which messages go again after a
// drop and in which order, the states the host is told, when no reconnect
// may happen, and the waits between attempts. The waits themselves are
// checked without the clock through Backoff; the client's own waits only
// against lower bounds, which a slow machine cannot break.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QuicFixture.h"
#include "TavoQuicClient.h"
#include "client/Backoff.h"
#include "support/Eventually.h"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
using quicclient::client::Backoff;
using quicclient::client::ConnectionState;
using quicclient::client::TavoQuicClient;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// What the state callback was told, with when.
class StateLog {
 public:
  quicclient::client::ConnectionStateCallback sink() {
    return [this](ConnectionState state, const char* reason) {
      {
        std::lock_guard<std::mutex> guard(mutex);
        entries.push_back({state, reason, Clock::now()});
      }
      if (state == ConnectionState::Reconnecting && onReconnecting) onReconnecting();
    };
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex);
    entries.clear();
    onReconnecting = nullptr;
  }
  // Runs on the reporting thread, as a host's callback would.
  std::function<void()> onReconnecting;
  std::vector<ConnectionState> states() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<ConnectionState> out;
    for (const auto& e : entries) out.push_back(e.state);
    return out;
  }
  std::string lastReason() {
    std::lock_guard<std::mutex> guard(mutex);
    return entries.empty() ? "" : entries.back().reason;
  }
  // The reasons each state of that kind was told with, in order.
  std::vector<std::string> reasonsOf(ConnectionState state) {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (e.state == state) out.push_back(e.reason);
    }
    return out;
  }
  // When each state of that kind was told, in order.
  std::vector<Clock::time_point> timesOf(ConnectionState state) {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<Clock::time_point> out;
    for (const auto& e : entries) {
      if (e.state == state) out.push_back(e.at);
    }
    return out;
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(mutex);
    return entries.size();
  }

 private:
  struct Entry {
    ConnectionState state;
    std::string reason;
    Clock::time_point at;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
};

class Reconnect : public QuicFixture {
 protected:
  // An initialised client with reconnect on (cap maxMs), connected to the
  // fake with the handshake done.
  std::unique_ptr<TavoQuicClient> reconnectingClient(uint32_t maxMs, bool reconnect = true) {
    auto client = makeClient("info");
    client->setReconnect(reconnect, maxMs)->setConnectionStateCallback(states.sink());
    EXPECT_TRUE(init(*client));
    EXPECT_TRUE(client->connect("server.test", 4433));
    EXPECT_TRUE(fake.fire(fake.lastConnection(), connectionEvent(QUIC_CONNECTION_EVENT_CONNECTED)));
    return client;
  }
  // The engine's way to end a connection by itself: the reason, then the
  // last event; the client closes the handle from there.
  void dropConnection(HQUIC connection) {
    EXPECT_TRUE(fake.fire(connection, transportShutdown(QUIC_STATUS_CONNECTION_IDLE)));
    EXPECT_TRUE(fake.fire(connection, shutdownComplete(false)));
  }
  void complete(const FakeQuic::Send& send, bool canceled) {
    QUIC_STREAM_EVENT e = streamEvent(QUIC_STREAM_EVENT_SEND_COMPLETE);
    e.SEND_COMPLETE.ClientContext = send.context;
    e.SEND_COMPLETE.Canceled = canceled ? 1 : 0;
    EXPECT_TRUE(fake.fire(send.stream, e));
  }
  std::vector<std::string> bytesSentOn(HQUIC stream) {
    std::vector<std::string> out;
    for (const auto& s : fake.sends()) {
      if (s.stream == stream) out.push_back(s.bytes);
    }
    return out;
  }
  bool send(TavoQuicClient& client, const std::string& text, const char* name) {
    return client.send(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0, name);
  }
  size_t startCount() { return fake.starts().size(); }

  StateLog states;
};

TEST_F(Reconnect, MessagesNotAcknowledgedGoAgainWholeAndInOrderOnTheNewConnection) {
  auto client = reconnectingClient(50);
  ASSERT_TRUE(client->openStream("vid_"));
  const HQUIC first = fake.openedStreams().back();
  for (const char* m : {"m1", "m2", "m3"}) ASSERT_TRUE(send(*client, m, "vid_"));
  const auto sends = fake.sends();
  ASSERT_THAT(bytesSentOn(first), ElementsAre("vid_", "m1", "m2", "m3"));
  complete(sends[0], false);  // the name
  complete(sends[1], false);  // m1: acknowledged, never again
  const HQUIC connection = fake.lastConnection();
  ASSERT_TRUE(fake.fire(connection, transportShutdown(QUIC_STATUS_CONNECTION_IDLE)));
  complete(sends[2], true);  // m2 canceled by the drop; m3 goes with the handle
  ASSERT_TRUE(fake.fire(connection, shutdownComplete(false)));
  EXPECT_FALSE(client->isConnected());
  // Sent in the gap: queued behind the kept ones.
  EXPECT_TRUE(send(*client, "m4", "vid_"));

  ASSERT_TRUE(eventually([&] { return fake.openedStreams().size() == 2; }));
  const HQUIC second = fake.openedStreams().back();
  ASSERT_TRUE(eventually([&] { return bytesSentOn(second).size() == 4; }));
  EXPECT_THAT(bytesSentOn(second), ElementsAre("vid_", "m2", "m3", "m4"));
  EXPECT_EQ(startCount(), 2u);
  EXPECT_EQ(fake.starts().back().serverName, "server.test");
  EXPECT_EQ(fake.starts().back().port, 4433);
  EXPECT_FALSE(client->isConnected());
  ASSERT_TRUE(fake.fire(fake.lastConnection(), connectionEvent(QUIC_CONNECTION_EVENT_CONNECTED)));
  EXPECT_TRUE(client->isConnected());
  EXPECT_TRUE(send(*client, "m5", "vid_"));
  EXPECT_EQ(bytesSentOn(second).back(), "m5");
  // m2 and m3 went twice and count once: five sends, five messages.
  quicclient::client::StreamCounters counters{};
  ASSERT_TRUE(client->getStreamCounters("vid_", &counters));
  EXPECT_EQ(counters.messagesSent, 5u);
  EXPECT_EQ(counters.bytesSent, 10u);

  client->closeConnections();
  ASSERT_TRUE(eventually([&] { return states.size() == 6; }));
  EXPECT_THAT(states.states(),
              ElementsAre(ConnectionState::Connecting, ConnectionState::Connected,
                          ConnectionState::Reconnecting, ConnectionState::Connecting,
                          ConnectionState::Connected, ConnectionState::Closed));
  const auto entries = logMatching("TavoQuicClient", "INFO", "Connection state: Reconnecting .*");
  ASSERT_THAT(entries, ::testing::SizeIs(1));
  EXPECT_THAT(entries[0].message, ::testing::HasSubstr("QUIC_STATUS_CONNECTION_IDLE"));
}

// A stream's queue is held from the drop until the new connection's stream
// takes it: nothing is handed to the dropped connection, nor to the new
// stream before its name and the messages kept from the drop. Messages of
// 100 kB, so that the engine's budget takes one at a time and the rest wait.
TEST_F(Reconnect, AHeldQueueGivesNothingOutUntilTheNewStreamTakesItInOrder) {
  const auto message = [](int n) { return std::string(100'000, char('a' + n)); };
  auto client = reconnectingClient(50);
  ASSERT_TRUE(client->openStream("vid_"));
  const HQUIC first = fake.openedStreams().back();
  // The host sends in the gap (from the state callback, which runs before the
  // attempt), and while the new stream announces itself (its first send).
  std::atomic<bool> sentInGap{false}, sentDuringReopen{false};
  states.onReconnecting = [&] { sentInGap = send(*client, message(4), "vid_"); };
  fake.onStreamSend([&](HQUIC stream) {
    if (stream != first && !sentDuringReopen.exchange(true)) {
      EXPECT_TRUE(send(*client, message(5), "vid_"));
    }
  });
  for (int n : {0, 1, 2}) ASSERT_TRUE(send(*client, message(n), "vid_"));
  const auto sends = fake.sends();
  ASSERT_EQ(bytesSentOn(first).size(), 2u);  // the name and message 0
  complete(sends[0], false);
  const HQUIC connection = fake.lastConnection();
  ASSERT_TRUE(fake.fire(connection, transportShutdown(QUIC_STATUS_CONNECTION_IDLE)));
  complete(sends[1], true);  // canceled by the drop: room for message 1, on a dying connection
  EXPECT_TRUE(send(*client, message(3), "vid_"));
  ASSERT_TRUE(fake.fire(connection, shutdownComplete(false)));
  EXPECT_EQ(bytesSentOn(first).size(), 2u) << "handed to the dropped connection";

  ASSERT_TRUE(eventually([&] { return fake.openedStreams().size() == 2; }));
  const HQUIC second = fake.openedStreams().back();
  // The engine completes each send in turn, which lets the next one in.
  std::vector<std::string> got;
  while (got.size() < 7) {
    ASSERT_TRUE(eventually([&] { return bytesSentOn(second).size() > got.size(); }))
        << got.size() << " sends on the new stream";
    FakeQuic::Send next{};
    size_t seen = 0;
    for (const auto& s : fake.sends()) {
      if (s.stream != second) continue;
      if (seen++ == got.size()) next = s;
    }
    got.push_back(next.bytes);
    complete(next, false);
  }
  fake.onStreamSend(nullptr);
  EXPECT_TRUE(sentInGap.load());
  EXPECT_TRUE(sentDuringReopen.load());
  std::vector<std::string> want{"vid_"};
  for (int n = 0; n <= 5; ++n) want.push_back(message(n));
  EXPECT_TRUE(got == want) << "the new stream got the messages out of order or not whole";
  quicclient::client::StreamCounters counters{};
  ASSERT_TRUE(client->getStreamCounters("vid_", &counters));
  EXPECT_EQ(counters.messagesRefused, 0u);
  EXPECT_EQ(counters.messagesDropped, 0u);
}

TEST_F(Reconnect, EveryStreamOpenAtTheDropOpensAgainWithItsPriority) {
  auto client = makeClient("info");
  client->setReconnect(true, 50)->setStreamPriority("colr", 0x1234);
  ASSERT_TRUE(init(*client));
  ASSERT_TRUE(client->connect("server.test", 4433));
  for (const char* name : {"vid_", "imu_", "colr"}) ASSERT_TRUE(client->openStream(name));
  dropConnection(fake.lastConnection());
  ASSERT_TRUE(eventually([&] { return fake.openedStreams().size() == 6; }));
  std::vector<std::string> names;
  for (size_t i = 3; i < 6; ++i) {
    const HQUIC stream = fake.openedStreams()[i];
    names.push_back(bytesSentOn(stream).at(0));
    if (names.back() == "colr") {
      EXPECT_EQ(fake.priorityOf(stream), 0x1234);
    }
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("vid_", "imu_", "colr"));
  EXPECT_EQ(client->getStreamSize(), 3u);
  EXPECT_FALSE(client->openStream("vid_"));  // already open again
}

TEST_F(Reconnect, AnUnnamedSendNotCompletedGoesAgainOnAStreamOfItsOwn) {
  auto client = reconnectingClient(50);
  std::string message = "unnamed";
  ASSERT_TRUE(client->send(reinterpret_cast<unsigned char*>(message.data()), message.size(), 0));
  ASSERT_THAT(fake.sends(), ::testing::SizeIs(1));
  EXPECT_EQ(fake.sends()[0].flags & QUIC_SEND_FLAG_FIN, QUIC_SEND_FLAG_FIN);
  dropConnection(fake.lastConnection());
  ASSERT_TRUE(eventually([&] { return fake.sends().size() == 2; }));
  const auto again = fake.sends()[1];
  EXPECT_EQ(again.bytes, "unnamed");
  EXPECT_EQ(again.flags & QUIC_SEND_FLAG_FIN, QUIC_SEND_FLAG_FIN);
  EXPECT_NE(again.stream, fake.sends()[0].stream);
  quicclient::client::StreamCounters counters{};
  ASSERT_TRUE(client->getStreamCounters("", &counters));
  EXPECT_EQ(counters.messagesSent, 1u);  // sent again: counted once, when first sent
  EXPECT_EQ(counters.bytesQueued, message.size());
}

// Each way the host ends a connection: no attempt may follow, and the last
// state told is Closed.
TEST_F(Reconnect, NothingTheHostEndsIsReconnected) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<TavoQuicClient>&)> end;
    size_t startsAfter;
  };
  const std::vector<Case> cases = {
      {"closeConnections while connected", [](auto& client) { client->closeConnections(); }, 1},
      {"closeConnections during the wait after a drop",
       [this](auto& client) {
         dropConnection(fake.lastConnection());
         client->closeConnections();
       },
       1},
      {"closeConnections from the state callback while reconnecting",
       [this](auto& client) {
         TavoQuicClient* raw = client.get();
         states.onReconnecting = [raw] { raw->closeConnections(); };
         dropConnection(fake.lastConnection());
       },
       1},
      {"a second connect() replaces the first",
       [](auto& client) {
         ASSERT_TRUE(client->connect("server.test", 4433));
         client->closeConnections();
       },
       2},
      {"the destructor", [](auto& client) { client.reset(); }, 1},
  };
  for (const auto& c : cases) {
    FakeCase fakeCase(fake, c.name);
    states.clear();
    auto client = reconnectingClient(20);
    c.end(client);
    // Long past the cap: an attempt would have started by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(startCount(), c.startsAfter) << c.name;
    ASSERT_TRUE(eventually([&] { return !states.states().empty(); }));
    EXPECT_EQ(states.states().back(), ConnectionState::Closed) << c.name;
    const auto told = states.states();
    EXPECT_EQ(std::count(told.begin(), told.end(), ConnectionState::Connecting),
              static_cast<long>(c.startsAfter))
        << c.name;
  }
}

// A send under Wait on a full queue from the state callback refuses instead
// of blocking the thread that makes the next attempt.
TEST_F(Reconnect, ASendFromTheStateCallbackNeverHoldsUpTheNextAttempt) {
  auto client = reconnectingClient(50);
  client->setSendQueueLimit("vid_", 4, quicclient::client::OverflowPolicy::Wait);
  ASSERT_TRUE(client->openStream("vid_"));
  ASSERT_TRUE(send(*client, "full", "vid_"));  // never completed: the queue stays full
  std::atomic<int> sentFromCallback{-1};
  TavoQuicClient* raw = client.get();
  states.onReconnecting = [&, raw] { sentFromCallback = send(*raw, "more", "vid_") ? 1 : 0; };
  dropConnection(fake.lastConnection());
  EXPECT_TRUE(eventually([&] { return startCount() == 2; }));
  EXPECT_EQ(sentFromCallback.load(), 0);
  EXPECT_THAT(logMatching("QuicStream", "ERR ", "Send queue of stream vid_ .*"),
              ::testing::SizeIs(1));
  client->closeConnections();
}

TEST_F(Reconnect, WithoutReconnectADropIsToldClosedWithItsReason) {
  auto client = reconnectingClient(20, false);
  ASSERT_TRUE(client->openStream("vid_"));
  dropConnection(fake.lastConnection());
  ASSERT_TRUE(eventually([&] { return states.size() == 3; }));
  EXPECT_THAT(states.states(), ElementsAre(ConnectionState::Connecting, ConnectionState::Connected,
                                           ConnectionState::Closed));
  EXPECT_THAT(states.lastReason(), ::testing::HasSubstr("QUIC_STATUS_CONNECTION_IDLE"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(startCount(), 1u);
  EXPECT_FALSE(send(*client, "late", "vid_"));  // nothing keeps it
}

TEST_F(Reconnect, AStateCallbackThatThrowsDoesNotStopReconnecting) {
  auto client = makeClient("info");
  client->setReconnect(true, 20)->setConnectionStateCallback(
      [](ConnectionState, const char*) { throw std::runtime_error("host fault"); });
  ASSERT_TRUE(init(*client));
  ASSERT_TRUE(client->connect("server.test", 4433));
  dropConnection(fake.lastConnection());
  EXPECT_TRUE(eventually([&] { return startCount() == 2; }));
}

TEST_F(Reconnect, WaitsBetweenFailedAttemptsGrowAndStayUnderTheCap) {
  constexpr uint32_t kCap = 400;
  auto client = reconnectingClient(kCap);
  // Every attempt from now on fails to start.
  fake.setResult("ConnectionStart", QUIC_STATUS_UNREACHABLE);
  dropConnection(fake.lastConnection());
  ASSERT_TRUE(
      eventually([&] { return states.timesOf(ConnectionState::Connecting).size() >= 6; }, 20s));
  client->closeConnections();
  const auto starts = states.timesOf(ConnectionState::Connecting);
  // starts[0] is connect(); attempt n (from 0) waited at least half its
  // ceiling min(cap, 100 ms * 2^n) after the attempt before it.
  const std::vector<int> lowest = {50, 100, 200, 200};
  for (size_t n = 0; n < lowest.size(); ++n) {
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(starts[n + 2] - starts[n + 1]);
    EXPECT_GE(gap.count(), lowest[n]) << "attempt " << n + 1;
    EXPECT_LE(gap.count(), kCap + 5000) << "attempt " << n + 1;
  }
}

// The waits start again after a connection that finished its handshake: the
// drop that follows waits no longer than a first wait, however long the
// failed attempts before that connection waited. The client tells each wait
// in the reason of Reconnecting.
TEST_F(Reconnect, AHandshakeBetweenTwoDropsStartsTheWaitsAgain) {
  auto client = reconnectingClient(60'000);
  // The first two attempts fail to start; the third gets through. Set from
  // the state callback, which runs before the attempt it announces.
  std::atomic<int> reconnecting{0};
  states.onReconnecting = [&] {
    if (++reconnecting == 3) fake.setResult("ConnectionStart", QUIC_STATUS_SUCCESS);
  };
  fake.setResult("ConnectionStart", QUIC_STATUS_UNREACHABLE);
  dropConnection(fake.lastConnection());
  ASSERT_TRUE(eventually([&] { return startCount() == 4; }));
  ASSERT_TRUE(fake.fire(fake.lastConnection(), connectionEvent(QUIC_CONNECTION_EVENT_CONNECTED)));
  ASSERT_TRUE(eventually([&] { return states.timesOf(ConnectionState::Connected).size() == 2; }));
  dropConnection(fake.lastConnection());
  ASSERT_TRUE(
      eventually([&] { return states.reasonsOf(ConnectionState::Reconnecting).size() == 4; }));
  client->closeConnections();

  std::vector<uint32_t> waits;
  const std::regex told(".*; next attempt in ([0-9]+) ms");
  for (const std::string& reason : states.reasonsOf(ConnectionState::Reconnecting)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reason, m, told)) << reason;
    waits.push_back(static_cast<uint32_t>(std::stoul(m[1].str())));
  }
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_GE(waits[2], 2 * Backoff::kFirstMs) << "the failed attempts' waits grew";
  EXPECT_LE(waits[3], Backoff::kFirstMs) << "the drop after the handshake";
}

TEST(Backoff, DoublesFromAHundredMillisecondsUpToTheCapWithEqualJitter) {
  struct Case {
    uint32_t cap;
    double draw;
    std::vector<uint32_t> waits;
  };
  const std::vector<Case> cases = {
      {1000, 1.0, {100, 200, 400, 800, 1000, 1000}},
      {1000, 0.0, {50, 100, 200, 400, 500, 500}},
      {1000, 0.5, {75, 150, 300, 600, 750, 750}},
      {250, 1.0, {100, 200, 250, 250}},
      {60, 0.0, {50, 50}},
      {0, 1.0, {Backoff::kSmallestCapMs, Backoff::kSmallestCapMs}},
      {UINT32_MAX, 0.0, {50, 100, 200}},
  };
  for (const auto& c : cases) {
    Backoff backoff(c.cap, [&] { return c.draw; });
    std::vector<uint32_t> waits;
    for (size_t i = 0; i < c.waits.size(); ++i) waits.push_back(backoff.next());
    EXPECT_EQ(waits, c.waits) << "cap " << c.cap << " draw " << c.draw;
  }
}

TEST(Backoff, StartsAgainAfterASuccessAndNeverPassesTheCapHoweverLong) {
  Backoff backoff(5000);
  for (int i = 0; i < 200; ++i) {
    const uint32_t wait = backoff.next();
    EXPECT_LE(wait, 5000u);
    EXPECT_GE(wait, std::min<uint32_t>(5000, 100u << std::min(i, 20)) / 2);
  }
  backoff.reset();
  EXPECT_LE(backoff.next(), 100u);
}

}  // namespace
}  // namespace tavo::test
