// Lifetimes of engine objects under calls that race their end: work queued
// for a stream or connection that the peer or a handler ends first, closes
// from handlers on two loops at once, a close behind a large backlog of
// sends, handles used after their close, and the calls a handler may not
// make.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "LoopbackPorts.h"
#include "QuicApi.h"

using namespace tavo::test;
using namespace std::chrono_literals;

namespace {

// A test whose failure mode is a deadlock cannot unwind: report and stop the
// process instead of hanging the suite.
void failOnDeadlock(bool done, const char* what) {
  if (done) return;
  std::fprintf(stderr, "deadlock: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Waits until count reaches n, for up to patience.
bool waitCount(const std::atomic<int>& count, int n, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (count.load() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// How a stream is started once its connection has ended.
enum class LateStart { kStreamStart, kSendWithStartFlag };

class EngineLateStartTest : public EngineTest, public ::testing::WithParamInterface<LateStart> {};

// A stream opened and started while the connection lives, whose queued open
// and start reach the loop only after the peer's close: its last event comes
// from that start, and its handler closes it there.
TEST_P(EngineLateStartTest, StreamStartedAfterItsConnectionEndedMayCloseInItsLastEvent) {
  startServer();
  ClientConn& c = connected();
  const HQUIC serverSide = acceptedConnection();
  ASSERT_NE(serverSide, nullptr);
  // Holds the client's loop inside a task's event while the rest is set up.
  std::atomic<bool> held{false}, release{false};
  ClientStream& holder = openStream(c);
  holder.extra = [&](ClientStream*, QUIC_STREAM_EVENT* ev) {
    if (ev->Type != QUIC_STREAM_EVENT_START_COMPLETE) return;
    held.store(true);
    for (int i = 0; i < 10000 && !release.load(); ++i) std::this_thread::sleep_for(1ms);
  };
  ASSERT_EQ(api_->StreamStart(holder.handle, QUIC_STREAM_START_FLAG_NONE), QUIC_STATUS_PENDING);
  for (int i = 0; i < 10000 && !held.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(held.load());
  ClientStream& s = openStream(c);
  s.closeOn = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
  auto data = bytesOf("late");
  QUIC_BUFFER b = buffer(data);
  if (GetParam() == LateStart::kStreamStart) {
    EXPECT_EQ(api_->StreamStart(s.handle, QUIC_STREAM_START_FLAG_NONE), QUIC_STATUS_PENDING);
  } else {
    EXPECT_TRUE(QUIC_SUCCEEDED(api_->StreamSend(s.handle, &b, 1, QUIC_SEND_FLAG_START, nullptr)));
  }
  // The peer's close is on its way (sent once its connection completed).
  api_->ConnectionShutdown(serverSide, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
  ASSERT_TRUE(server_->waitFor([&] { return server_->closedConnections.load() == 1; }));
  std::this_thread::sleep_for(20ms);
  release.store(true);
  ASSERT_TRUE(c.waitFor([&] { return c.complete; }));
  ASSERT_TRUE(s.waitFor([&] { return s.closeReturned; }));
  std::lock_guard<std::mutex> lock(s.m);
  EXPECT_TRUE(s.shutdownComplete);
  EXPECT_EQ(s.eventsAfterClose, 0);
  EXPECT_EQ(s.sendComplete, s.sendCanceled);
  EXPECT_EQ(s.sendComplete, GetParam() == LateStart::kStreamStart ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Starts, EngineLateStartTest,
                         ::testing::Values(LateStart::kStreamStart, LateStart::kSendWithStartFlag),
                         [](const ::testing::TestParamInfo<LateStart>& info) {
                           return std::string(info.param == LateStart::kStreamStart
                                                  ? "StreamStart"
                                                  : "SendWithStartFlag");
                         });

// The close of a connection that never started is its streams' end: each
// gets START_COMPLETE (aborted) with its sends still queued, and this one's
// handler closes it right there. The close must still complete every send.
TEST_F(EngineTest, StreamClosedInItsLastEventsStillCompletesEverySend) {
  conns_.push_back(std::make_unique<ClientConn>());
  ClientConn& c = *conns_.back();
  ASSERT_EQ(api_->ConnectionOpen(reg_, ClientConn::callback, &c, &c.handle), QUIC_STATUS_SUCCESS);
  ClientStream& s = openStream(c);
  s.closeOn = QUIC_STREAM_EVENT_START_COMPLETE;
  auto data = bytesOf("queued");
  QUIC_BUFFER b = buffer(data);
  int first = 0, second = 0;
  ASSERT_TRUE(QUIC_SUCCEEDED(api_->StreamSend(s.handle, &b, 1, QUIC_SEND_FLAG_START, &first)));
  ASSERT_TRUE(QUIC_SUCCEEDED(api_->StreamSend(s.handle, &b, 1, QUIC_SEND_FLAG_NONE, &second)));
  api_->ConnectionClose(c.handle);
  c.handle = nullptr;
  std::lock_guard<std::mutex> lock(s.m);
  EXPECT_TRUE(s.closedInHandler);
  // Canceled, or (when the loop took them before the close) completed as
  // buffered; either way each once, in order.
  EXPECT_EQ(s.completedContexts, (std::vector<void*>{&first, &second}));
  EXPECT_TRUE(s.shutdownComplete);
  EXPECT_EQ(s.eventsAfterClose, 0);
}

// How a connection ends while its streams still wait for their ids.
enum class Ending { kShutdown, kUnreachable };

struct LastEventsCase {
  const char* name;
  QUIC_STREAM_EVENT_TYPE closeOn;
  Ending ending;
  bool closesItsStreamFirst;  // the handler closes its own stream, then the connection
};

class EngineCloseInLastEventsTest : public EngineTest,
                                    public ::testing::WithParamInterface<LastEventsCase> {};

// Streams still waiting for their ids when the connection ends (shut down,
// or its path refused by ICMP) get their last events from that end:
// START_COMPLETE (aborted), their sends canceled, SEND_SHUTDOWN_COMPLETE and
// SHUTDOWN_COMPLETE. A handler of one of the first stream's events closes
// the whole connection (perhaps its own stream first), which lets go of
// every stream right there. The rest of the events must still come to both
// streams, each send completed once, and no stream may be freed while the
// end still goes through them.
TEST_P(EngineCloseInLastEventsTest, ConnectionClosedInAStreamsLastEventsStillEndsEveryStream) {
  SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  const uint16_t port =
      GetParam().ending == Ending::kShutdown ? peer.port() : LoopbackPorts::freeUdpPort();
  std::array<ClientStream*, 2> streams{};
  std::array<std::array<int, 2>, 2> contexts{};
  auto data = bytesOf("queued");
  QUIC_BUFFER b = buffer(data);
  std::atomic<bool> closing{false};
  std::atomic<int> closed{0};
  ClientOptions o;
  // Opened and sent on before the start: on the way to the connection's
  // loop when an ICMP error ends it.
  o.beforeStart = [&](ClientConn& c) {
    for (size_t i = 0; i < streams.size(); ++i) {
      streams[i] = &openStream(c);
      ASSERT_EQ(api_->StreamSend(streams[i]->handle, &b, 1, QUIC_SEND_FLAG_START, &contexts[i][0]),
                QUIC_STATUS_PENDING);
      ASSERT_EQ(api_->StreamSend(streams[i]->handle, &b, 1, QUIC_SEND_FLAG_NONE, &contexts[i][1]),
                QUIC_STATUS_PENDING);
    }
    const HQUIC connection = c.handle;
    streams[0]->extra = [&, connection](ClientStream* self, QUIC_STREAM_EVENT* ev) {
      if (ev->Type != GetParam().closeOn || closing.exchange(true)) return;
      if (GetParam().closesItsStreamFirst) api_->StreamClose(self->handle);
      api_->ConnectionClose(connection);
      closed.fetch_add(1);
    };
  };
  ClientConn& c = connect(o, "127.0.0.1", port);
  const HQUIC connection = c.handle;
  if (GetParam().ending == Ending::kShutdown)
    api_->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
  // The close delivers what is left before it returns.
  ASSERT_TRUE(waitCount(closed, 1, 10s));
  c.handle = nullptr;
  for (size_t i = 0; i < streams.size(); ++i) {
    ClientStream& s = *streams[i];
    std::lock_guard<std::mutex> lock(s.m);
    EXPECT_TRUE(s.shutdownComplete) << "stream " << i;
    // Recorded after the events its close delivered, so in any order.
    std::vector<void*> completed = s.completedContexts;
    std::sort(completed.begin(), completed.end());
    std::vector<void*> sends{&contexts[i][0], &contexts[i][1]};
    std::sort(sends.begin(), sends.end());
    EXPECT_EQ(completed, sends) << "stream " << i;
    EXPECT_EQ(s.sendCanceled, 2) << "stream " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Events, EngineCloseInLastEventsTest,
    ::testing::Values(
        LastEventsCase{"StartComplete", QUIC_STREAM_EVENT_START_COMPLETE, Ending::kShutdown, false},
        LastEventsCase{"FirstSendComplete", QUIC_STREAM_EVENT_SEND_COMPLETE, Ending::kShutdown,
                       false},
        LastEventsCase{"SendShutdownComplete", QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE,
                       Ending::kShutdown, false},
        LastEventsCase{"StreamAndConnectionInStartCompleteOfAShutdown",
                       QUIC_STREAM_EVENT_START_COMPLETE, Ending::kShutdown, true},
        LastEventsCase{"SendShutdownCompleteOfAnUnreachablePath",
                       QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE, Ending::kUnreachable, false},
        LastEventsCase{"StreamAndConnectionInStartCompleteOfAnUnreachablePath",
                       QUIC_STREAM_EVENT_START_COMPLETE, Ending::kUnreachable, true},
        LastEventsCase{"StreamAndConnectionInFirstSendCompleteOfAnUnreachablePath",
                       QUIC_STREAM_EVENT_SEND_COMPLETE, Ending::kUnreachable, true}),
    [](const ::testing::TestParamInfo<LastEventsCase>& info) {
      return std::string(info.param.name);
    });

// StreamClose on a live stream tells it SHUTDOWN_COMPLETE, its last event,
// and that handler closes the whole connection, which ends the stream again.
TEST_F(EngineTest, ConnectionClosedInTheShutdownCompleteOfAStreamCloseTellsTheStreamNothingMore) {
  startServer();
  ClientConn& c = connected();
  ClientStream& s = openStream(c);
  const HQUIC connection = c.handle;
  std::atomic<int> shutdowns{0}, eventsAfter{0};
  s.extra = [&](ClientStream*, QUIC_STREAM_EVENT* ev) {
    if (shutdowns.load() > 0) eventsAfter.fetch_add(1);
    if (ev->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE && shutdowns.fetch_add(1) == 0)
      api_->ConnectionClose(connection);
  };
  auto data = bytesOf("open");
  QUIC_BUFFER b = buffer(data);
  ASSERT_EQ(api_->StreamSend(s.handle, &b, 1, QUIC_SEND_FLAG_START, nullptr), QUIC_STATUS_PENDING);
  ASSERT_TRUE(s.waitFor([&] { return s.sendComplete == 1; }));
  api_->StreamClose(s.handle);
  c.handle = nullptr;
  EXPECT_EQ(shutdowns.load(), 1);
  EXPECT_EQ(eventsAfter.load(), 0);
}

const QUIC_API_TABLE* gApi = nullptr;

// Closes its stream at the stream's last event, as the library does.
QUIC_STATUS QUIC_API closeAtShutdownComplete(HQUIC s, void*, QUIC_STREAM_EVENT* ev) {
  if (ev->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE && !ev->SHUTDOWN_COMPLETE.AppCloseInProgress)
    gApi->StreamClose(s);
  return QUIC_STATUS_SUCCESS;
}

TEST_F(EngineTest, CallsRacingClosesFromHandlersAndOtherThreadsStaySafe) {
  gApi = api_;
  startServer();
  for (int round = 0; round < 12; ++round) {
    ClientConn& c = connected();
    const HQUIC serverSide = acceptedConnection();
    ASSERT_NE(serverSide, nullptr);
    c.closeInShutdownComplete = true;
    const HQUIC connection = c.handle;
    constexpr size_t kSlots = 8;
    std::array<std::atomic<HQUIC>, kSlots> slots{};
    std::atomic<bool> stop{false};
    auto host = [&](uint32_t seed) {
      std::mt19937 random(seed);
      uint8_t byte = 'x';
      QUIC_BUFFER b{1, &byte};
      while (!stop.load()) {
        std::atomic<HQUIC>& slot = slots[random() % kSlots];
        HQUIC s = slot.load();
        switch (random() % 7) {
          case 0:
            if (s == nullptr &&
                QUIC_SUCCEEDED(api_->StreamOpen(connection, QUIC_STREAM_OPEN_FLAG_NONE,
                                                closeAtShutdownComplete, nullptr, &s)))
              slot.store(s);
            break;
          case 1:
            (void)api_->StreamSend(s, &b, 1, QUIC_SEND_FLAG_START, nullptr);
            break;
          case 2:
            (void)api_->StreamSend(s, &b, 1, QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN, nullptr);
            break;
          case 3:
            (void)api_->StreamShutdown(s, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, 1);
            break;
          case 4:
            // Whoever takes the slot closes; the handler may close it too.
            if (slot.compare_exchange_strong(s, nullptr)) api_->StreamClose(s);
            break;
          case 5:
            (void)api_->StreamStart(s, QUIC_STREAM_START_FLAG_NONE);
            break;
          default:
            (void)api_->GetContext(s);
            break;
        }
      }
    };
    std::vector<std::thread> hosts;
    for (uint32_t t = 0; t < 3; ++t) hosts.emplace_back(host, round * 3 + t);
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + 5 * (round % 4)));
    // Round by round, the end comes from the peer or from this side.
    if (round % 2 == 0) {
      api_->ConnectionShutdown(serverSide, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
    } else {
      api_->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
    }
    ASSERT_TRUE(c.waitFor([&] { return c.complete && c.handle == nullptr; }));
    std::this_thread::sleep_for(5ms);  // the hosts go on with handles that are gone
    stop.store(true);
    for (auto& t : hosts) t.join();
    for (auto& slot : slots) {
      if (HQUIC s = slot.exchange(nullptr)) api_->StreamClose(s);
    }
  }
}

TEST_F(EngineTest, ClosedHandlesAreNeverHandedOutAgainNorReachANewObject) {
  gApi = api_;
  startServer();
  ClientConn& c = connected();
  std::set<HQUIC> seen;
  std::vector<HQUIC> stale;
  for (int i = 0; i < 300; ++i) {
    HQUIC h = nullptr;
    ASSERT_EQ(api_->StreamOpen(c.handle, QUIC_STREAM_OPEN_FLAG_NONE, closeAtShutdownComplete,
                               nullptr, &h),
              QUIC_STATUS_SUCCESS);
    ASSERT_TRUE(seen.insert(h).second) << "a handle value was handed out twice, stream " << i;
    api_->StreamClose(h);
    stale.push_back(h);
  }
  ClientStream& live = openStream(c);
  ASSERT_EQ(seen.count(live.handle), 0u);
  auto data = bytesOf("ping");
  QUIC_BUFFER b = buffer(data);
  for (HQUIC h : stale) {
    EXPECT_EQ(api_->StreamSend(h, &b, 1, QUIC_SEND_FLAG_START, nullptr),
              QUIC_STATUS_INVALID_PARAMETER);
    api_->StreamClose(h);
  }
  ASSERT_TRUE(QUIC_SUCCEEDED(
      api_->StreamSend(live.handle, &b, 1, QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN, nullptr)));
  ASSERT_TRUE(live.waitFor([&] { return live.shutdownComplete; }));
  EXPECT_EQ(std::string(live.received.begin(), live.received.end()), "ping");
  api_->StreamClose(live.handle);
}

TEST_F(EngineTest, ConnectionCloseReturnsPromptlyWith100000SendsQueued) {
  TestServer::Options o;
  o.mode = TestServer::Mode::Sink;
  startServer(o);
  ClientConn& c = connected();
  ClientStream& s = openStream(c);
  std::vector<uint8_t> data(64, 0x21);
  QUIC_BUFFER b = buffer(data);
  constexpr int kSends = 100000;
  for (int i = 0; i < kSends; ++i)
    ASSERT_TRUE(QUIC_SUCCEEDED(api_->StreamSend(s.handle, &b, 1, QUIC_SEND_FLAG_START, nullptr)));
  const auto start = std::chrono::steady_clock::now();
  api_->ConnectionClose(c.handle);
  c.handle = nullptr;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s) << std::chrono::duration<double>(took).count() << " s";
  // Every send was completed once before the close returned; those the peer
  // had not taken are canceled.
  std::lock_guard<std::mutex> lock(s.m);
  EXPECT_EQ(s.sendComplete, kSends);
  EXPECT_TRUE(s.shutdownComplete);
  std::printf("%d of %d sends canceled by the close\n", s.sendCanceled, kSends);
}

// Two handlers, each on its own loop, close each other's connection at the
// same moment.
TEST_F(EngineTest, HandlersOnTwoLoopsMayCloseEachOthersConnection) {
  startServer();
  // The listener's loop carries the accepted connection; the client's lands
  // on another one (the least loaded).
  ClientConn& c = connected();
  const HQUIC serverConnection = acceptedConnection();
  ASSERT_NE(serverConnection, nullptr);
  ASSERT_TRUE(server_->waitFor([&] { return server_->connected.load() == 1; }));

  struct Side {
    const QUIC_API_TABLE* api;
    std::atomic<int>* arrived;
    std::atomic<int>* returned;
    HQUIC other;
    std::atomic<bool> done{false};
    std::thread::id thread;
  };
  std::atomic<int> arrived{0}, returned{0};
  Side client{api_, &arrived, &returned, serverConnection, {false}, {}};
  Side server{api_, &arrived, &returned, c.handle, {false}, {}};
  auto onStart = [](HQUIC, void* ctx, QUIC_STREAM_EVENT* ev) -> QUIC_STATUS {
    auto* side = static_cast<Side*>(ctx);
    if (ev->Type != QUIC_STREAM_EVENT_START_COMPLETE || side->done.exchange(true))
      return QUIC_STATUS_SUCCESS;
    side->thread = std::this_thread::get_id();
    side->arrived->fetch_add(1);
    // Both handlers are inside their loops before either closes.
    if (waitCount(*side->arrived, 2, 5s)) side->api->ConnectionClose(side->other);
    side->returned->fetch_add(1);
    return QUIC_STATUS_SUCCESS;
  };
  HQUIC cs = nullptr, ss = nullptr;
  ASSERT_EQ(api_->StreamOpen(c.handle, QUIC_STREAM_OPEN_FLAG_NONE, onStart, &client, &cs),
            QUIC_STATUS_SUCCESS);
  ASSERT_EQ(api_->StreamOpen(serverConnection, QUIC_STREAM_OPEN_FLAG_NONE, onStart, &server, &ss),
            QUIC_STATUS_SUCCESS);
  ASSERT_EQ(api_->StreamStart(cs, QUIC_STREAM_START_FLAG_NONE), QUIC_STATUS_PENDING);
  ASSERT_EQ(api_->StreamStart(ss, QUIC_STREAM_START_FLAG_NONE), QUIC_STATUS_PENDING);
  failOnDeadlock(waitCount(returned, 2, 20s), "two loops closing each other's connection");
  c.handle = nullptr;  // closed by the server's handler
  EXPECT_NE(client.thread, server.thread) << "both connections were on one loop";
  // Ended by the close, or just before it by the peer's close.
  std::lock_guard<std::mutex> lock(c.m);
  EXPECT_TRUE(c.complete);
}

TEST_F(EngineTest, RegistrationCloseInsideAHandlerIsRefusedWithALine) {
  startServer();
  struct Probe {
    const QUIC_API_TABLE* api;
    HQUIC registration;
    std::atomic<int> returned{0};
  } probe{api_, reg_};
  auto onEvent = [](HQUIC, void* ctx, QUIC_CONNECTION_EVENT* ev) -> QUIC_STATUS {
    auto* p = static_cast<Probe*>(ctx);
    if (ev->Type == QUIC_CONNECTION_EVENT_CONNECTED) {
      p->api->RegistrationClose(p->registration);
      p->returned.fetch_add(1);
    }
    return QUIC_STATUS_SUCCESS;
  };
  HQUIC cfg = clientConfig(ClientOptions());
  HQUIC h = nullptr;
  ASSERT_EQ(api_->ConnectionOpen(reg_, onEvent, &probe, &h), QUIC_STATUS_SUCCESS);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(api_->ConnectionStart(h, cfg, QUIC_ADDRESS_FAMILY_UNSPEC, "127.0.0.1", server_->port()),
            QUIC_STATUS_SUCCESS);
  const bool returned = waitCount(probe.returned, 1, 10s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  failOnDeadlock(returned, "RegistrationClose inside a handler");
  EXPECT_NE(err.find("RegistrationClose"), std::string::npos) << err;
  // Refused, not done: the registration still opens connections.
  HQUIC again = nullptr;
  EXPECT_EQ(api_->ConnectionOpen(reg_, onEvent, &probe, &again), QUIC_STATUS_SUCCESS);
  api_->ConnectionClose(again);
  api_->ConnectionClose(h);
}

}  // namespace
