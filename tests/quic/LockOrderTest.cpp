// The client's lock order (src/client/THREADING.md), checked by taking every
// nesting it lists on one client while a host thread takes the same locks
// one at a time beside it: under ThreadSanitizer (./run test tsan), a path
// that takes two of them the other way round is reported as a lock-order
// inversion and fails the run. Without the sanitizer the test still checks
// that the run ends with every stream carried over each reconnect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QuicFixture.h"
#include "TavoQuicClient.h"
#include "support/Eventually.h"

namespace tavo::test {
namespace {

using quicclient::client::ConnectionState;
using quicclient::client::OverflowPolicy;
using quicclient::client::StreamCounters;
using quicclient::client::TavoQuicClient;

class LockOrder : public QuicFixture {
 protected:
  bool send(TavoQuicClient& client, const std::string& text, const char* name) {
    return client.send(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0, name);
  }
  // The stream that was last started with name.
  HQUIC lastStreamNamed(const std::string& name) {
    HQUIC stream = nullptr;
    for (const auto& s : fake.sends()) {
      if (s.bytes == name) stream = s.stream;
    }
    return stream;
  }
  size_t streamsNamed(const std::string& name) {
    size_t n = 0;
    for (const auto& s : fake.sends()) n += s.bytes == name ? 1 : 0;
    return n;
  }
};

// Each reconnect takes connectMutex -> connectionLock -> the reconnector's
// lock (publish), connectMutex -> both connections' map locks -> a queue's
// (inherit), and connectMutex -> a stream's open lock -> its self lock -> its
// lease (the streams open again). openStream() takes a map lock -> a
// stream's bind lock, open() a stream's open lock -> settings, queue and
// lease. The host thread and the data callback take each of them alone.
TEST_F(LockOrder, EveryDocumentedNestingWithHostThreadsBeside) {
  constexpr int kReconnects = 3;
  auto client = makeClient("info");
  std::atomic<int> connectedStates{0};
  TavoQuicClient* raw = client.get();
  client->setReconnect(true, 20)->setConnectionStateCallback(
      [&connectedStates, raw](ConnectionState state, const char*) {
        if (state == ConnectionState::Connected) connectedStates.fetch_add(1);
        // The reconnector's thread beside the attempt it makes next.
        (void)raw->getStreamSize();
      });
  // The data callback calls back in from the thread that fires the events.
  client->registerCallback("vid_", [raw](unsigned char*, size_t) {
    (void)raw->openStream("imu_");
    (void)raw->send(reinterpret_cast<const unsigned char*>("cb"), 2, 0, "vid_");
  });
  ASSERT_TRUE(init(*client));
  ASSERT_TRUE(client->connect("server.test", 4433));
  ASSERT_TRUE(fake.fire(fake.lastConnection(), connectionEvent(QUIC_CONNECTION_EVENT_CONNECTED)));
  ASSERT_TRUE(client->openStream("vid_"));
  ASSERT_TRUE(client->openStream("misc"));

  std::atomic<bool> done{false};
  // The fake engine completes a stream's start inline, so a host that sends
  // one-message streams without pause keeps the reconnector's hand-over of
  // them busy for as long as it runs: the host paces its sends, as a real
  // engine's asynchronous starts would.
  std::thread host([&] {
    unsigned char byte = 'h';
    StreamCounters counters{};
    while (!done.load()) {
      (void)raw->send(&byte, 1, 0, "vid_");
      (void)raw->send(&byte, 1, 0, "misc");
      (void)raw->send(&byte, 1, 4);
      (void)raw->openStream("colr");
      (void)raw->getStreamCounters("vid_", &counters);
      raw->setStreamPriority("misc", 3)->setSendQueueLimit("vid_", 1 << 20, OverflowPolicy::Wait);
      (void)raw->isConnected();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // A failed assertion below returns early: the host thread still ends.
  struct Joiner {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joiner() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{done, host};

  for (int i = 0; i < kReconnects; ++i) {
    const HQUIC connection = fake.lastConnection();
    const HQUIC stream = lastStreamNamed("vid_");
    Receive received({"data"});
    (void)fake.fire(stream, received.event());
    ASSERT_TRUE(fake.fire(connection, transportShutdown(QUIC_STATUS_CONNECTION_IDLE)));
    ASSERT_TRUE(fake.fire(connection, shutdownComplete(false)));
    ASSERT_TRUE(eventually([&] { return fake.lastConnection() != connection; }));
    ASSERT_TRUE(fake.fire(fake.lastConnection(), connectionEvent(QUIC_CONNECTION_EVENT_CONNECTED)));
    ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
  }
  done = true;
  host.join();

  ASSERT_TRUE(eventually([&] { return connectedStates.load() == kReconnects + 1; }));
  // Each named stream opened on the first connection and again on each new
  // one: its name starts it every time.
  EXPECT_EQ(streamsNamed("vid_"), static_cast<size_t>(kReconnects + 1));
  EXPECT_EQ(streamsNamed("misc"), static_cast<size_t>(kReconnects + 1));
  client->closeConnections();
}

}  // namespace
}  // namespace tavo::test
