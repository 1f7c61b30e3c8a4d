// Closing under load: closeConnections() from inside each kind of callback
// while another thread sends, connect() on one thread while three others
// send and open streams, and closing (or destroying the client) with a large
// backlog of sends still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LiveServer.h"

namespace tavo::test {
namespace {

using Clock = std::chrono::steady_clock;
using quicclient::client::DataCallback;
using tavo::server::ServerMode;

// A host thread that sends on the named stream (and unnamed) until stopped.
class Sender {
 public:
  Sender(TavoQuicClient& client, const char* name) {
    thread = std::thread([this, &client, name] {
      std::vector<unsigned char> data(512, 0x42);
      while (!stop.load()) {
        (void)client.send(data.data(), data.size(), 0, name);
        (void)client.send(data.data(), 64, 0);
        std::this_thread::sleep_for(100us);
      }
    });
  }
  ~Sender() {
    stop.store(true);
    thread.join();
  }

 private:
  std::atomic<bool> stop{false};
  std::thread thread;
};

struct CallbackCase {
  const char* name;
  ServerMode mode;
  bool vvMode;
  const char* callbackName;  // the callback that closes; nullptr: the test callback
};

class CloseInsideCallback : public LiveServer,
                            public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(CloseInsideCallback, ReturnsAndLeavesTheClientUsableWhileAnotherThreadSends) {
  const CallbackCase& c = GetParam();
  startServer(c.mode);
  // Declared before the client: its callbacks may run until it is gone.
  std::atomic<int> closesInside{0};
  std::atomic<int> closesReturned{0};
  std::atomic<uint64_t> echoed{0};
  std::atomic<bool> sending{false};
  auto client = makeClient(c.vvMode);
  TavoQuicClient* raw = client.get();
  auto counting = [&](unsigned char*, size_t n) { echoed += n; };
  // Closes on its first call, once the other thread sends (pushed streams
  // come with the handshake); counts like the others afterwards.
  auto closing = [&, raw](unsigned char*, size_t n) {
    if (closesInside.fetch_add(1) > 0) {
      echoed += n;
      return;
    }
    (void)eventually([&] { return sending.load(); }, 5s);
    raw->closeConnections();
    closesReturned.fetch_add(1);
  };
  for (const char* name : {"", "vid_"}) {
    const bool closes = c.callbackName != nullptr && std::string(c.callbackName) == name;
    client->registerCallback(name, closes ? DataCallback(closing) : DataCallback(counting));
  }
  client->setTestCallback(c.callbackName == nullptr ? DataCallback(closing)
                                                    : DataCallback(counting));
  ASSERT_TRUE(client->initialize());
  ASSERT_TRUE(connectAndWait(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  {
    Sender sender(*client, "vid_");
    sending.store(true);
    if (c.vvMode) {
      std::string request = "vv__";
      for (int i = 0; i < 4; ++i) request.push_back(static_cast<char>(i == 0 ? 100 : 0));
      ASSERT_TRUE(
          client->send(reinterpret_cast<unsigned char*>(request.data()), request.size(), 0));
    }
    ASSERT_TRUE(eventually([&] { return closesReturned.load() == 1; }))
        << "closeConnections() inside the callback did not return";
    std::this_thread::sleep_for(50ms);  // the sender keeps at it on the closed connection
  }
  EXPECT_FALSE(client->isConnected());
  // Still usable: a new connection echoes.
  ASSERT_TRUE(connectAndWait(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  const uint64_t before = echoed.load();
  const std::string message = "after the close";
  ASSERT_TRUE(client->send(reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           0, "vid_"));
  EXPECT_TRUE(eventually([&] { return echoed.load() > before; }));
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, CloseInsideCallback,
    ::testing::Values(CallbackCase{"NamedStream", ServerMode::kEcho, false, "vid_"},
                      CallbackCase{"UnnamedSendReply", ServerMode::kEcho, false, ""},
                      CallbackCase{"VVModeTestCallback", ServerMode::kEcho, true, nullptr},
                      CallbackCase{"ServerPushedStream", ServerMode::kPush, false, ""}),
    [](const ::testing::TestParamInfo<CallbackCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(LiveServer, ConnectOnOneThreadWhileThreeOthersSendAndOpenStreams) {
  startServer(ServerMode::kEcho);
  std::atomic<uint64_t> echoed{0};  // before the client, whose callbacks use it
  auto client = makeClient();
  for (const char* name : {"", "vid_", "imu_", "colr"}) {
    client->registerCallback(name, [&](unsigned char*, size_t n) { echoed += n; });
  }
  ASSERT_TRUE(client->initialize());
  ASSERT_TRUE(connectAndWait(*client));
  std::atomic<bool> stop{false};
  std::vector<std::thread> hosts;
  for (const char* name : {"vid_", "imu_", "colr"}) {
    hosts.emplace_back([&, name] {
      std::vector<unsigned char> data(256, static_cast<unsigned char>(name[0]));
      while (!stop.load()) {
        (void)client->openStream(name);
        (void)client->send(data.data(), data.size(), 0, name);
        (void)client->send(data.data(), 32, 0);
        (void)client->isConnected();
        (void)client->getStreamSize();
      }
    });
  }
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(client->connect("127.0.0.1", server->port())) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (i % 4)));
  }
  stop.store(true);
  for (auto& t : hosts) t.join();
  // The last connection serves as any other: open, send, echo.
  ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
  (void)client->openStream("vid_");  // false when a host thread opened it already
  const uint64_t before = echoed.load();
  const std::string message = "last";
  ASSERT_TRUE(client->send(reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           0, "vid_"));
  EXPECT_TRUE(eventually([&] { return echoed.load() > before; }));
}

// Closing must not wait for the backlog: the engine ends the connection at
// once and completes what is still queued as canceled.
class CloseWithBacklog : public LiveServer, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseWithBacklog, ReturnsWithinSecondsWith100000SmallSendsQueued) {
  const bool destroy = GetParam();
  startServer(ServerMode::kSink);
  auto client = makeClient();
  ASSERT_TRUE(client->initialize());
  ASSERT_TRUE(connectAndWait(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  std::vector<unsigned char> data(64, 0x17);
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(client->send(data.data(), data.size(), 0, "vid_"));
  const auto start = Clock::now();
  if (destroy) {
    client.reset();
  } else {
    client->closeConnections();
  }
  const auto took = Clock::now() - start;
  EXPECT_LT(took, 5s) << std::chrono::duration<double>(took).count() << " s";
  if (!destroy) {
    EXPECT_FALSE(client->isConnected());
  }
}

INSTANTIATE_TEST_SUITE_P(Close, CloseWithBacklog, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Destructor" : "CloseConnections");
                         });

}  // namespace
}  // namespace tavo::test
