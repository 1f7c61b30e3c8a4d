// Host loops that keep sending while the server ends each connection 100 to
// 150 ms after its handshake, then reconnect: the way a host meets a server
// that closes under it. TAVO_HOST_LOOP_DISCONNECTS sets how many disconnects
// each loop lives through (`./run fuzz` asks for many more).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "LiveServer.h"

namespace tavo::test {
namespace {

using Clock = std::chrono::steady_clock;

enum class HostKind { kUnnamedSends, kOpenAndNamedSend, kFiveStreamsPaced };

const char* kindName(HostKind kind) {
  switch (kind) {
    case HostKind::kUnnamedSends:
      return "UnnamedSendsAsFastAsTheyGo";
    case HostKind::kOpenAndNamedSend:
      return "OpenStreamPlusNamedSendAsFastAsTheyGo";
    case HostKind::kFiveStreamsPaced:
      return "FiveNamedStreamsOf20KBFramesAt2000PerSecond";
  }
  return "?";
}

const std::array<const char*, 5> kNames = {"vid_", "imu_", "colr", "dpth", "occ_"};

// One connection's life as the host sees it: sends until isConnected()
// turns false. False when the server's end did not show within the patience.
bool sendUntilDisconnected(TavoQuicClient& client, HostKind kind) {
  std::vector<unsigned char> small(64, 0x5a);
  std::vector<unsigned char> frame(20 * 1024, 0xa5);
  const auto giveUp = Clock::now() + 30s;
  auto next = Clock::now();
  size_t round = 0;
  if (kind == HostKind::kFiveStreamsPaced) {
    for (const char* name : kNames) (void)client.openStream(name);
  }
  while (client.isConnected()) {
    if (Clock::now() > giveUp) return false;
    switch (kind) {
      case HostKind::kUnnamedSends:
        (void)client.send(small.data(), small.size(), 4);
        break;
      case HostKind::kOpenAndNamedSend:
        (void)client.openStream("vid_");
        (void)client.send(small.data(), small.size(), 4, "vid_");
        break;
      case HostKind::kFiveStreamsPaced:
        (void)client.send(frame.data(), frame.size(), 0, kNames[round++ % kNames.size()]);
        next += std::chrono::microseconds(500);
        std::this_thread::sleep_until(next);
        break;
    }
  }
  return true;
}

class HostLoop : public LiveServer, public ::testing::WithParamInterface<HostKind> {};

TEST_P(HostLoop, KeepsSendingAndReconnectingWhileTheServerEndsEachConnection) {
  startServer(tavo::server::ServerMode::kEcho, 100, 150);
  const uint64_t wanted = countFromEnv("TAVO_HOST_LOOP_DISCONNECTS", 12);
  std::atomic<uint64_t> received{0};  // before the client, whose callbacks use it
  auto client = makeClient();
  client->registerCallback("", [&](unsigned char*, size_t n) { received += n; });
  for (const char* name : kNames) {
    client->registerCallback(name, [&](unsigned char*, size_t n) { received += n; });
  }
  ASSERT_TRUE(client->initialize());
  const auto start = Clock::now();
  uint64_t disconnects = 0;
  // A connection whose whole life (100 ms and more) passed between two looks
  // of a starved host thread is missed, not failed; several in a row are.
  uint64_t missed = 0;
  int missedInARow = 0;
  while (disconnects < wanted) {
    if (!connectAndWait(*client)) {
      ++missed;
      ASSERT_LT(++missedInARow, 5) << "no connection showed, connect " << disconnects + 1;
      continue;
    }
    missedInARow = 0;
    ASSERT_TRUE(sendUntilDisconnected(*client, GetParam()))
        << "the server's close never showed, connection " << disconnects + 1;
    ++disconnects;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s: %llu disconnects in %.1f s (%llu missed), %llu bytes echoed\n",
              kindName(GetParam()), static_cast<unsigned long long>(disconnects), seconds,
              static_cast<unsigned long long>(missed),
              static_cast<unsigned long long>(received.load()));
  client.reset();  // within the test: the destructor is part of what is checked
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostLoop,
                         ::testing::Values(HostKind::kUnnamedSends, HostKind::kOpenAndNamedSend,
                                           HostKind::kFiveStreamsPaced),
                         [](const ::testing::TestParamInfo<HostKind>& info) {
                           return std::string(kindName(info.param));
                         });

}  // namespace
}  // namespace tavo::test
