#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "LinkEmulator.h"
#include "LoopbackPorts.h"

namespace tavo::linkemu {
namespace {

using Clock = std::chrono::steady_clock;
using tavo::test::LoopbackPorts;
using namespace std::chrono_literals;
constexpr uint64_t kMs = 1'000'000;

struct Arrival {
  uint32_t sequence;
  Clock::time_point at;
  bool intact;  // every byte as the sender wrote it
};

// A datagram: its sequence number, then bytes that follow from it.
void fill(std::vector<uint8_t>& datagram, uint32_t sequence) {
  std::memcpy(datagram.data(), &sequence, 4);
  for (size_t k = 4; k < datagram.size(); ++k)
    datagram[k] = static_cast<uint8_t>(sequence * 31 + k);
}

bool intact(const uint8_t* data, size_t size) {
  uint32_t sequence;
  std::memcpy(&sequence, data, 4);
  for (size_t k = 4; k < size; ++k) {
    if (data[k] != static_cast<uint8_t>(sequence * 31 + k)) return false;
  }
  return true;
}

// A client socket and a server socket on loopback with the emulator between
// them; each datagram starts with a 4-byte sequence number.
class EmulatedPath {
 public:
  EmulatedPath(LinkProfile toServer, LinkProfile toClient = {}, uint64_t seed = 1) {
    server_ = LoopbackPorts::openUdp();
    client_ = LoopbackPorts::openUdp();
    LinkEmulatorConfig config;
    config.serverPort = LoopbackPorts::portOf(server_);
    config.toServer = toServer;
    config.toClient = toClient;
    config.seed = seed;
    emulator_ = std::make_unique<LinkEmulator>(config);
    std::string error;
    EXPECT_TRUE(emulator_->start(error)) << error;
  }
  ~EmulatedPath() {
    emulator_.reset();
    close(server_);
    close(client_);
    if (stranger_ >= 0) close(stranger_);
  }

  // Sends count datagrams of size bytes (at least 4) numbered from first.
  void sendUp(uint32_t count, size_t size = 4, uint32_t first = 0) {
    sendFrom(client_, count, size, first);
  }
  void sendUpFromAnotherAddress(uint32_t count) {
    stranger_ = LoopbackPorts::openUdp();
    sendFrom(stranger_, count, 4, 0);
  }
  // Answers to the emulator's back socket, the source of what the server got.
  void sendDown(uint32_t count) {
    std::vector<uint8_t> datagram(100);
    for (uint32_t i = 0; i < count; ++i) {
      fill(datagram, i);
      sendto(server_, datagram.data(), datagram.size(), 0,
             reinterpret_cast<sockaddr*>(&emulatorBack_), sizeof emulatorBack_);
    }
  }
  void send(Direction d, uint32_t count) {
    d == Direction::kToServer ? sendUp(count) : sendDown(count);
  }
  std::vector<Arrival> arrivals(Direction d) {
    return d == Direction::kToServer ? arrivalsAtServer() : arrivalsAtClient();
  }
  // What reaches each side, until quietMs pass without a datagram.
  std::vector<Arrival> arrivalsAtServer(int quietMs = 300) { return drain(server_, true, quietMs); }
  std::vector<Arrival> arrivalsAtClient() { return drain(client_, false, 300); }
  std::vector<uint32_t> receivedByServer() { return sequences(arrivalsAtServer()); }
  std::vector<uint32_t> receivedByClient() { return sequences(arrivalsAtClient()); }
  LinkEmulator& emulator() { return *emulator_; }

  static std::vector<uint32_t> sequences(const std::vector<Arrival>& arrivals) {
    std::vector<uint32_t> out;
    for (const Arrival& a : arrivals) out.push_back(a.sequence);
    return out;
  }

 private:
  void sendFrom(int fd, uint32_t count, size_t size, uint32_t first) {
    sockaddr_in to = LoopbackPorts::address(emulator_->port());
    std::vector<uint8_t> datagram(std::max<size_t>(size, 4));
    for (uint32_t i = first; i < first + count; ++i) {
      fill(datagram, i);
      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (i % 64 == 63) std::this_thread::sleep_for(1ms);  // stay within the socket buffers
    }
  }
  std::vector<Arrival> drain(int fd, bool learnSource, int quietMs) {
    std::vector<Arrival> got;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, quietMs) <= 0) return got;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 4) continue;
      if (learnSource) emulatorBack_ = from;
      uint32_t sequence;
      std::memcpy(&sequence, buf.data(), 4);
      got.push_back({sequence, Clock::now(), intact(buf.data(), static_cast<size_t>(n))});
    }
  }

  std::unique_ptr<LinkEmulator> emulator_;
  int server_ = -1;
  int client_ = -1;
  int stranger_ = -1;
  sockaddr_in emulatorBack_{};
};

std::vector<uint32_t> upTo(uint32_t count) {
  std::vector<uint32_t> v(count);
  for (uint32_t i = 0; i < count; ++i) v[i] = i;
  return v;
}

// Everything the emulator read is accounted for: dropped, sent, refused or
// still waiting.
void expectCountersAddUp(const EmulatorCounters& c) {
  for (Direction d : {Direction::kToServer, Direction::kToClient}) {
    const EmulatorCounters::Side& s = c.side(d);
    EXPECT_EQ(s.received, s.link.offered) << directionName(d);
    EXPECT_EQ(s.link.offered, s.link.delivered + s.link.totalDropped()) << directionName(d);
    EXPECT_EQ(s.link.delivered + s.link.duplicated, s.sent + s.sendErrors + s.waiting)
        << directionName(d);
  }
}

TEST(LinkEmulator, WithoutImpairmentForwardsEverythingUntouchedInOrderBothWays) {
  EmulatedPath path({});
  path.sendUp(500, 1200);
  const std::vector<Arrival> up = path.arrivalsAtServer();
  EXPECT_EQ(EmulatedPath::sequences(up), upTo(500));
  EXPECT_TRUE(std::all_of(up.begin(), up.end(), [](const Arrival& a) { return a.intact; }));
  path.sendDown(200);
  const std::vector<Arrival> down = path.arrivalsAtClient();
  EXPECT_EQ(EmulatedPath::sequences(down), upTo(200));
  EXPECT_TRUE(std::all_of(down.begin(), down.end(), [](const Arrival& a) { return a.intact; }));
  const EmulatorCounters c = path.emulator().counters();
  EXPECT_EQ(c.toServer.sent, 500u);
  EXPECT_EQ(c.toServer.link.deliveredBytes, 500u * 1200);
  EXPECT_EQ(c.toClient.sent, 200u);
  EXPECT_EQ(c.toServer.socketDrops + c.toClient.socketDrops, 0u);
  expectCountersAddUp(c);
}

TEST(LinkEmulator, DropsAboutTheConfiguredShareAndRepeatsItsDecisionsForASeed) {
  for (double share : {0.05, 0.20}) {
    LinkProfile lossy;
    lossy.loss = share;
    std::vector<uint32_t> first, second;
    for (auto* out : {&first, &second}) {
      EmulatedPath path(lossy, {}, 42);
      path.sendUp(2000);
      *out = path.receivedByServer();
      const EmulatorCounters c = path.emulator().counters();
      EXPECT_EQ(c.toServer.received, 2000u);
      EXPECT_EQ(c.toServer.link.droppedBy(Fate::kRandomLoss) + out->size(), 2000u);
      expectCountersAddUp(c);
    }
    EXPECT_EQ(first, second) << "same seed, different losses at " << share;
    const double lost = 1.0 - static_cast<double>(first.size()) / 2000;
    EXPECT_NEAR(lost, share, share * 0.3) << "share " << share;
  }
  LinkProfile lossy;
  lossy.loss = 0.2;
  EmulatedPath other(lossy, {}, 43), base(lossy, {}, 42);
  other.sendUp(2000);
  base.sendUp(2000);
  EXPECT_NE(other.receivedByServer(), base.receivedByServer());
}

TEST(LinkEmulator, DuplicatesReordersAndCorruptsWithoutLosingADatagram) {
  LinkProfile twice;
  twice.duplicate = 1;
  EmulatedPath dup(twice);
  dup.sendUp(100);
  const std::vector<uint32_t> got = dup.receivedByServer();
  ASSERT_EQ(got.size(), 200u);
  for (uint32_t i = 0; i < 100; ++i) {
    EXPECT_EQ(got[2 * i], i);
    EXPECT_EQ(got[2 * i + 1], i);
  }

  // A third of the datagrams are held back 20 ms, so later ones overtake
  // them; the rest keep their order among themselves.
  LinkProfile shuffled;
  shuffled.reorder = 0.3;
  shuffled.reorderDelayNs = 20 * kMs;
  EmulatedPath swap(shuffled, {}, 9);
  swap.sendUp(300);
  const std::vector<uint32_t> order = swap.receivedByServer();
  std::vector<uint32_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, upTo(300));
  EXPECT_NE(order, upTo(300));
  LinkModel replay(shuffled, 9);
  std::vector<uint32_t> onTime;
  for (uint32_t i = 0; i < 300; ++i) {
    std::vector<uint8_t> bytes(4);
    if (!replay.offer(0, bytes).reordered) onTime.push_back(i);
  }
  std::vector<uint32_t> onTimeArrivals;
  for (uint32_t s : order) {
    if (std::binary_search(onTime.begin(), onTime.end(), s)) onTimeArrivals.push_back(s);
  }
  EXPECT_EQ(onTimeArrivals, onTime);
  EXPECT_EQ(swap.emulator().counters().toServer.link.reordered, 300 - onTime.size());

  LinkProfile flipping;
  flipping.corrupt = 1;
  EmulatedPath noisy(flipping);
  noisy.sendUp(100, 500);
  const std::vector<Arrival> damaged = noisy.arrivalsAtServer();
  EXPECT_EQ(damaged.size(), 100u);
  EXPECT_TRUE(
      std::none_of(damaged.begin(), damaged.end(), [](const Arrival& a) { return a.intact; }));
  EXPECT_EQ(noisy.emulator().counters().toServer.link.corrupted, 100u);
}

TEST(LinkEmulator, DelaysEachDirectionByItsOwnProfile) {
  LinkProfile up, down;
  up.delayNs = 30 * kMs;
  down.delayNs = 60 * kMs;
  EmulatedPath path(up, down);
  // Up first: the server answers to where the first datagram came from.
  for (auto [d, delay] : {std::pair{Direction::kToServer, 30ms}, {Direction::kToClient, 60ms}}) {
    const auto sent = Clock::now();
    path.send(d, 1);
    const std::vector<Arrival> got = path.arrivals(d);
    ASSERT_EQ(got.size(), 1u) << directionName(d);
    EXPECT_GE(got[0].at - sent, delay) << directionName(d);
    EXPECT_LT(got[0].at - sent, 1s) << directionName(d);
  }
}

TEST(LinkEmulator, RateLimitHoldsWithinALooseBound) {
  // 8 Mbit/s: 200 datagrams of 1000 bytes take 200 ms on the link. Every
  // bound here holds however loaded the machine is: load only delays.
  LinkProfile slow;
  slow.rateMbps = 8;
  EmulatedPath path(slow);
  const auto start = Clock::now();
  path.sendUp(200, 1000);
  // A datagram meant for an earlier owner of a loopback port (another test's
  // client) may come through too: only this test's own are counted.
  std::vector<Arrival> ours;
  for (const Arrival& a : path.arrivalsAtServer(1000))
    if (a.intact && a.sequence < 200) ours.push_back(a);
  ASSERT_EQ(ours.size(), 200u);
  // The last cannot arrive sooner than the link takes to carry them all...
  EXPECT_GE(ours.back().at - start, 200ms);
  // ...nor be held back forever.
  EXPECT_LT(ours.back().at - start, 20s);
  const EmulatorCounters::Side side = path.emulator().counters().toServer;
  // The model's clock: 1 us per byte at 8 Mbit/s for what it carried, and no
  // datagram waited longer than the whole burst (199 ahead of it, 1 ms each;
  // a stray adds its own size).
  EXPECT_EQ(side.link.busyNs, side.link.deliveredBytes * 1000);
  EXPECT_GE(side.link.deliveredBytes, 200'000u);
  EXPECT_GT(side.link.queued, 0u);
  EXPECT_LE(side.link.queueDelayMaxNs, 210 * kMs);
  // Datagrams leave about a wake-up gap after their time; a mean of half a
  // second would take a timer that waits for traffic, not the scheduler.
  EXPECT_LT(side.lateTotalNs / side.sent, 500 * kMs);
}

TEST(LinkEmulator, QueueLimitDropsWhatDoesNotFit) {
  // 10 datagrams of 1000 bytes fit; a burst of 200 at 8 Mbit/s overflows.
  LinkProfile small;
  small.rateMbps = 8;
  small.queueBytes = 10'000;
  EmulatedPath path(small);
  path.sendUp(200, 1000);
  const std::vector<uint32_t> got = path.receivedByServer();
  const EmulatorCounters c = path.emulator().counters();
  EXPECT_LT(got.size(), 200u);
  EXPECT_EQ(c.toServer.link.droppedBy(Fate::kQueueFull), 200 - got.size());
  EXPECT_LE(c.toServer.link.peakBacklogBytes, 10'000u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  expectCountersAddUp(c);
}

TEST(LinkEmulator, ProfileSwitchedAtRunTimeTakesEffect) {
  EmulatedPath path({});
  path.sendUp(50);
  EXPECT_EQ(path.receivedByServer().size(), 50u);

  LinkProfile dark;
  dark.blackhole.darkNs = 1;  // no light phase: dark until switched off
  ASSERT_TRUE(path.emulator().setProfile(Direction::kToServer, dark));
  path.sendUp(50, 4, 50);
  EXPECT_TRUE(path.receivedByServer().empty());
  path.sendDown(20);  // the other direction still carries
  EXPECT_EQ(path.receivedByClient().size(), 20u);

  LinkProfile lossy;
  lossy.loss = 1;
  ASSERT_TRUE(path.emulator().setProfile(Direction::kToServer, lossy));
  path.sendUp(30, 4, 100);
  EXPECT_TRUE(path.receivedByServer().empty());

  ASSERT_TRUE(path.emulator().setProfile(Direction::kToServer, {}));
  path.sendUp(10, 4, 130);
  std::vector<uint32_t> expected(10);
  for (uint32_t i = 0; i < 10; ++i) expected[i] = 130 + i;
  EXPECT_EQ(path.receivedByServer(), expected);

  LinkProfile bad;
  bad.loss = 2;
  EXPECT_FALSE(path.emulator().setProfile(Direction::kToServer, bad));
  EXPECT_EQ(path.emulator().profile(Direction::kToServer).loss, 0);

  const EmulatorCounters c = path.emulator().counters();
  EXPECT_EQ(c.toServer.link.droppedBy(Fate::kBlackhole), 50u);
  EXPECT_EQ(c.toServer.link.droppedBy(Fate::kRandomLoss), 30u);
  EXPECT_EQ(c.toServer.sent, 60u);
  expectCountersAddUp(c);
}

TEST(LinkEmulator, ServesOnlyTheFirstClientAddress) {
  EmulatedPath path({});
  path.sendUp(5);
  path.sendUpFromAnotherAddress(7);
  EXPECT_EQ(path.receivedByServer(), upTo(5));
  EXPECT_EQ(path.emulator().counters().foreign, 7u);
}

// A client that reconnects from a new socket is served on, even when
// datagrams of its old socket reach the emulator after the switch (a
// reconnecting client's last packets): they must not name the client again.
TEST(LinkEmulator, AfterANewClientIsAcceptedTheOldAddressNeverNamesItAgain) {
  EmulatedPath path({});
  path.sendUp(3);
  ASSERT_EQ(path.receivedByServer(), upTo(3));
  path.emulator().acceptNewClient();
  path.sendUp(2, 4, 100);
  path.sendUpFromAnotherAddress(4);
  EXPECT_EQ(path.receivedByServer(), upTo(4));
  EXPECT_EQ(path.emulator().counters().foreign, 2u);
}

TEST(LinkEmulator, RefusesUnusableSettingsAndASecondStart) {
  std::string error;
  LinkEmulatorConfig badProfile;
  badProfile.serverPort = 9;
  badProfile.toClient.duplicate = 3;
  EXPECT_FALSE(LinkEmulator(badProfile).start(error));
  EXPECT_NE(error.find("to client"), std::string::npos) << error;

  LinkEmulatorConfig badAddress;
  badAddress.serverAddress = "no such host.invalid";
  EXPECT_FALSE(LinkEmulator(badAddress).start(error));
  EXPECT_NE(error.find("no such host"), std::string::npos) << error;

  LinkEmulatorConfig fine;
  fine.serverPort = 9;
  LinkEmulator emulator(fine);
  ASSERT_TRUE(emulator.start(error)) << error;
  EXPECT_NE(emulator.port(), 0);
  EXPECT_FALSE(emulator.start(error));
  emulator.stop();
  emulator.stop();
  EXPECT_FALSE(emulator.start(error));
}

}  // namespace
}  // namespace tavo::linkemu
