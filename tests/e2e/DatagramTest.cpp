// Unreliable datagrams (RFC 9221) between the client and the reference
// server, which echoes them: byte-exact on a clean path, refused when the
// server offers no support or one is too large, and over a lossy path never
// twice and never corrupted. The lossy case also prints how late the echoes
// of datagrams and of the same samples on a stream come back.
#include <algorithm>
#include <cstring>
#include <set>

#include "EndToEndFixture.h"
#include "LinkEmulator.h"

namespace tavo::test {
namespace {

using linkemu::LinkEmulatorConfig;
using linkemu::LinkProfile;
using Clock = std::chrono::steady_clock;

// A sample: its number, its length, then bytes that both determine.
std::vector<unsigned char> sample(uint32_t seq, size_t length) {
  std::vector<unsigned char> s(std::max<size_t>(length, 8));
  const uint32_t n = static_cast<uint32_t>(s.size());
  std::memcpy(s.data(), &seq, 4);
  std::memcpy(s.data() + 4, &n, 4);
  for (size_t i = 8; i < s.size(); ++i) s[i] = static_cast<unsigned char>(seq * 31 + i * 7);
  return s;
}

bool intact(const unsigned char* data, size_t length, uint32_t* seq) {
  if (length < 8) return false;
  uint32_t n = 0;
  std::memcpy(seq, data, 4);
  std::memcpy(&n, data + 4, 4);
  if (n != length) return false;
  const auto want = sample(*seq, length);
  return std::equal(want.begin(), want.end(), data);
}

// What came back: each datagram's number and arrival, and the faults.
class Echoes {
 public:
  DataCallback sink() {
    return [this](unsigned char* data, size_t length) {
      uint32_t seq = 0;
      const bool ok = intact(data, length, &seq);
      std::lock_guard<std::mutex> guard(mutex);
      if (!ok) {
        ++corrupted;
      } else if (!arrived.emplace(seq, Clock::now()).second) {
        ++twice;
      }
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(mutex);
    return arrived.size();
  }

  std::mutex mutex;
  std::map<uint32_t, Clock::time_point> arrived;
  int corrupted = 0;
  int twice = 0;
};

class Datagrams : public EndToEnd {
 protected:
  std::unique_ptr<TavoQuicClient> datagramClient(const std::vector<std::string>& names = {}) {
    auto client = std::make_unique<TavoQuicClient>((dir / "log").c_str(), "info", true, 0);
    client->setCaCertificateFile(certs.caFile.c_str());
    client->registerDatagramCallback(echoes.sink());
    for (const auto& name : names) client->registerCallback(name.c_str(), inbox.sink(name));
    EXPECT_TRUE(client->initialize());
    return client;
  }
  bool send(TavoQuicClient& client, uint32_t seq, size_t length) {
    const auto s = sample(seq, length);
    return client.sendDatagram(s.data(), s.size());
  }

  Echoes echoes;
};

TEST_F(Datagrams, AreEchoedByteExactOnACleanPathUpToTheLargestSize) {
  startServer(ServerMode::kEcho);
  auto client = datagramClient();
  ASSERT_TRUE(connect(*client));
  ASSERT_TRUE(eventually([&] { return client->getMaxDatagramSize() > 0; }));
  const size_t most = client->getMaxDatagramSize();
  EXPECT_GE(most, 1100u);
  EXPECT_LE(most, 1200u);
  constexpr uint32_t kCount = 60;
  for (uint32_t seq = 0; seq < kCount; ++seq) {
    // Sizes from the smallest to the largest, spaced so that none waits on
    // a congestion window that a burst could fill.
    ASSERT_TRUE(send(*client, seq, 8 + (most - 8) * seq / (kCount - 1))) << seq;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(eventually([&] { return echoes.count() == kCount; }, 10s)) << echoes.count();
  EXPECT_EQ(echoes.corrupted, 0);
  EXPECT_EQ(echoes.twice, 0);
}

TEST_F(Datagrams, AreRefusedWithoutSupportWhenTooLargeAndWithoutAConnection) {
  auto unconnected = datagramClient();
  EXPECT_FALSE(send(*unconnected, 1, 100));
  EXPECT_EQ(unconnected->getMaxDatagramSize(), 0u);

  ServerConfig without;
  without.datagrams = false;
  startServer(without);
  auto client = datagramClient();
  ASSERT_TRUE(connect(*client));
  // The handshake is done: the server's transport parameters are known.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client->getMaxDatagramSize(), 0u);
  EXPECT_FALSE(send(*client, 1, 100));
  client.reset();
  server->stop();

  startServer(ServerMode::kEcho);
  client = datagramClient();
  ASSERT_TRUE(connect(*client));
  ASSERT_TRUE(eventually([&] { return client->getMaxDatagramSize() > 0; }));
  const size_t most = client->getMaxDatagramSize();
  EXPECT_FALSE(send(*client, 2, most + 1));
  EXPECT_FALSE(client->sendDatagram(nullptr, 10));
  // Empty ones used to reach ngtcp2, which aborted the process.
  const auto s = sample(5, 8);
  EXPECT_FALSE(client->sendDatagram(s.data(), 0));
  EXPECT_FALSE(client->sendDatagram(nullptr, 0));
  EXPECT_TRUE(send(*client, 3, most));
  ASSERT_TRUE(eventually([&] { return echoes.count() == 1; }));
  client->closeConnections();
  EXPECT_FALSE(send(*client, 4, 100));
  EXPECT_EQ(echoes.corrupted, 0);
}

// 5 % loss each way, 10 ms each way: some datagrams are lost, none comes
// twice or damaged. The same samples go on "imu_" as well, to compare
// how late each way's echoes are (printed, not asserted: the machine is
// shared).
TEST_F(Datagrams, UnderLossNoneArrivesTwiceOrCorrupted) {
  startServer(ServerMode::kEcho);
  LinkProfile profile;
  profile.loss = 0.05;
  profile.delayNs = 10'000'000;
  LinkEmulatorConfig config;
  config.toServer = config.toClient = profile;
  config.seed = 41;
  startLinkWith(config);

  constexpr size_t kSample = 200;
  std::vector<Clock::time_point> streamArrivals;
  std::mutex streamMutex;
  std::string streamBytes;
  auto client = std::make_unique<TavoQuicClient>((dir / "log").c_str(), "info", true, 0);
  client->setCaCertificateFile(certs.caFile.c_str());
  client->registerDatagramCallback(echoes.sink());
  client->registerCallback("imu_", [&](unsigned char* data, size_t length) {
    std::lock_guard<std::mutex> guard(streamMutex);
    streamBytes.append(reinterpret_cast<const char*>(data), length);
    while (streamBytes.size() >= 4 + (streamArrivals.size() + 1) * kSample)
      streamArrivals.push_back(Clock::now());
  });
  ASSERT_TRUE(client->initialize());
  ASSERT_TRUE(client->connect("127.0.0.1", link->port()));
  ASSERT_TRUE(eventually([&] { return client->getMaxDatagramSize() > 0; }));
  ASSERT_TRUE(client->openStream("imu_"));

  constexpr uint32_t kCount = 300;
  std::vector<Clock::time_point> sentAt;
  uint32_t refused = 0;
  for (uint32_t seq = 0; seq < kCount; ++seq) {
    sentAt.push_back(Clock::now());
    if (!send(*client, seq, kSample)) ++refused;
    const auto s = sample(seq, kSample);
    ASSERT_TRUE(client->send(s.data(), s.size(), 0, "imu_"));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> guard(streamMutex);
        return streamArrivals.size() == kCount;
      },
      30s));
  std::this_thread::sleep_for(200ms);  // the last datagrams' echoes
  // No callback runs after this: the echoes below are read unlocked.
  client->closeConnections();
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(echoes.corrupted, 0);
  EXPECT_EQ(echoes.twice, 0);
  const size_t back = echoes.count();
  EXPECT_GT(back, kCount / 2);
  EXPECT_LT(back, kCount) << "5 % loss each way lost none of 300";
  // The stream's copy of the samples arrived whole and in order.
  {
    std::lock_guard<std::mutex> guard(streamMutex);
    ASSERT_EQ(streamBytes.size(), 4 + kCount * kSample);
    for (uint32_t seq = 0; seq < kCount; ++seq) {
      uint32_t got = 0;
      EXPECT_TRUE(
          intact(reinterpret_cast<const unsigned char*>(streamBytes.data()) + 4 + seq * kSample,
                 kSample, &got) &&
          got == seq)
          << seq;
    }
  }

  auto percentiles = [](std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    char text[96];
    std::snprintf(text, sizeof text, "p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu)",
                  ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), ms.size());
    return std::string(text);
  };
  std::vector<double> datagramMs, streamMs;
  for (const auto& [seq, at] : echoes.arrived)
    datagramMs.push_back(std::chrono::duration<double, std::milli>(at - sentAt[seq]).count());
  for (uint32_t seq = 0; seq < kCount; ++seq)
    streamMs.push_back(
        std::chrono::duration<double, std::milli>(streamArrivals[seq] - sentAt[seq]).count());
  std::printf("echo latency over 10 ms + 10 ms with 5 %% loss each way:\n");
  std::printf("  datagrams %s, %zu of %u back\n", percentiles(datagramMs).c_str(), back, kCount);
  std::printf("  stream    %s\n", percentiles(streamMs).c_str());
}

}  // namespace
}  // namespace tavo::test
