// A few of the simulator's fault scenarios again over real sockets, through
// the link emulator: the engine's client and the test server on loopback,
// with loss, a path MTU black hole, a flapping path and a dead one between
// them. Each transfer is byte-exact, or both ends are told of the failure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "LinkEmulator.h"

using namespace tavo::test;
using namespace std::chrono_literals;
using tavo::linkemu::LinkEmulator;
using tavo::linkemu::LinkEmulatorConfig;
using tavo::linkemu::LinkProfile;

namespace {

constexpr uint64_t kMs = 1'000'000;

struct RealCase {
  const char* name;
  LinkProfile path;        // both directions
  uint64_t bytes;          // echoed byte-exact; 0: the path dies instead
  uint64_t idleTimeoutMs;  // both ends; 0: the engine's default
  std::chrono::seconds within;
};

void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

LinkProfile path(double mbps, uint64_t oneWayNs) {
  LinkProfile p;
  p.rateMbps = mbps;
  p.delayNs = oneWayNs;
  p.queueBytes = 256 * 1024;
  return p;
}

std::vector<RealCase> cases() {
  std::vector<RealCase> list;
  LinkProfile p = path(50, 5 * kMs);
  p.loss = 0.30;
  list.push_back({"HandshakeWith30PercentLossEachWay", p, 1000, 5000, 20s});

  p = path(20, 5 * kMs);
  p.maxDatagram = 1200;
  p.maxDatagramFromNs = 300 * kMs;
  list.push_back({"PathMtuBlackHoleAfterTheHandshake", p, 2'000'000, 5000, 20s});

  // Dark 3 s, light 2 s, over and over, from half a second in: the
  // transfer needs several light spells (about 9 s in all), and a connection
  // whose probes back off past the light spells would stall until its idle
  // time-out.
  p = path(8, 5 * kMs);
  p.blackhole.startNs = 500 * kMs;
  p.blackhole.darkNs = 3000 * kMs;
  p.blackhole.lightNs = 2000 * kMs;
  list.push_back({"FlappingPathRecoversInEachLightSpell", p, 2'000'000, 8000, 25s});

  p = path(20, 5 * kMs);
  p.blackhole.startNs = 500 * kMs;
  p.blackhole.darkNs = 1;  // dark for good
  list.push_back({"PathDeadLongerThanTheIdleTimeout", p, 0, 2000, 10s});
  return list;
}

class RealLinkScenario : public EngineTest, public ::testing::WithParamInterface<RealCase> {};

TEST_P(RealLinkScenario, TransfersByteExactOrBothEndsAreTold) {
  const RealCase& rc = GetParam();
  TestServer::Options so;
  so.idleTimeoutMs = rc.idleTimeoutMs;
  TestServer& server = startServer(so);
  LinkEmulatorConfig lc;
  lc.serverPort = server.port();
  lc.toServer = lc.toClient = rc.path;
  lc.seed = 9;
  LinkEmulator link(lc);
  std::string error;
  ASSERT_TRUE(link.start(error)) << error;
  const auto started = std::chrono::steady_clock::now();
  ClientOptions co;
  co.alpns = {"player"};
  co.idleTimeoutMs = rc.idleTimeoutMs;
  ClientConn& c = connect(co, "127.0.0.1", link.port());
  ASSERT_TRUE(c.waitFor([&] { return c.connected || c.complete; }, 20000));
  ASSERT_TRUE(c.connected);
  ClientStream& s = openStream(c);
  const uint64_t total = rc.bytes ? rc.bytes : 100'000'000;
  std::vector<uint8_t> data(size_t(std::min<uint64_t>(total, 4 << 20)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 10));
  uint64_t sent = 0;
  constexpr size_t kChunk = 64 * 1024;
  // A dead path takes sends until the engine's buffer cap, then waits.
  while (sent < total && !c.complete) {
    const size_t n = size_t(std::min<uint64_t>(kChunk, total - sent));
    QUIC_BUFFER b{uint32_t(n), data.data() + sent % data.size()};
    const bool fin = sent + n == total;
    if (QUIC_FAILED(api_->StreamSend(
            s.handle, &b, 1, fin ? QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN : QUIC_SEND_FLAG_START,
            nullptr)))
      break;
    sent += n;
    if (rc.bytes == 0 && sent >= (8u << 20)) break;
  }
  if (rc.bytes == 0) {
    // The path died: the client learns of it at its idle time-out.
    ASSERT_TRUE(c.waitFor([&] { return c.complete; }, 15000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, rc.within);
    std::lock_guard<std::mutex> lock(c.m);
    EXPECT_TRUE(c.transportShutdown);
    EXPECT_EQ(c.transportStatus, QUIC_STATUS_CONNECTION_IDLE);
    EXPECT_TRUE(server.waitFor([&] { return server.closedConnections.load() == 1; }, 15000))
        << "the server side ended too";
    return;
  }
  ASSERT_TRUE(s.waitFor([&] { return s.shutdownComplete; }, 60000)) << "the echo never finished";
  EXPECT_LT(std::chrono::steady_clock::now() - started, rc.within);
  std::unique_lock<std::mutex> lock(s.m);
  ASSERT_EQ(s.received.size(), total);
  for (uint64_t i = 0; i < total; ++i)
    ASSERT_EQ(s.received[i], data[i % data.size()]) << "at offset " << i;
  EXPECT_TRUE(s.peerSendShutdown);
  EXPECT_EQ(s.sendCanceled, 0);
  lock.unlock();
  // The server learns of the close while the path is still there.
  api_->ConnectionClose(c.handle);
  c.handle = nullptr;
  EXPECT_TRUE(server.waitFor([&] { return server.closedConnections.load() == 1; }, 15000));
}

INSTANTIATE_TEST_SUITE_P(Emulated, RealLinkScenario, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
