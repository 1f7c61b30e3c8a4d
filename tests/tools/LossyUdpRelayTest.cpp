#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "LossyUdpRelay.h"

using tavo::test::LossyUdpRelay;
using tavo::test::RelayProfile;

namespace {

// A client socket and a server socket on loopback with the relay between
// them; datagrams carry a 4-byte sequence number.
class RelayFixture {
 public:
  explicit RelayFixture(RelayProfile profile) : relay_(profile) {
    server_ = bound();
    client_ = bound();
    std::string error;
    EXPECT_TRUE(relay_.start(portOf(server_), error)) << error;
  }
  ~RelayFixture() {
    relay_.stop();
    close(server_);
    close(client_);
  }

  void sendUp(uint32_t count) {
    sockaddr_in to = loopback(relay_.port());
    for (uint32_t i = 0; i < count; ++i) {
      sendto(client_, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (i % 64 == 63) usleep(1000);  // stay within the socket buffers
    }
  }
  // Sequence numbers that reach the server, until 300 ms pass without one.
  std::vector<uint32_t> receivedByServer() { return drain(server_); }
  std::vector<uint32_t> receivedByClient() { return drain(client_); }
  void replyFromServer(uint32_t count) {
    // The server answers to the relay's back socket, the source of what it got.
    sockaddr_in from{};
    socklen_t len = sizeof from;
    uint32_t v;
    ASSERT_GE(recvfrom(server_, &v, sizeof v, 0, reinterpret_cast<sockaddr*>(&from), &len), 0);
    for (uint32_t i = 0; i < count; ++i)
      sendto(server_, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  LossyUdpRelay& relay() { return relay_; }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int bound() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
  }
  static uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  static std::vector<uint32_t> drain(int fd) {
    std::vector<uint32_t> got;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 300) <= 0) return got;
      uint32_t v;
      if (recv(fd, &v, sizeof v, 0) == sizeof v) got.push_back(v);
    }
  }

  LossyUdpRelay relay_;
  int server_ = -1;
  int client_ = -1;
};

TEST(LossyUdpRelay, WithoutImpairmentForwardsEverythingInOrderBothWays) {
  RelayFixture f({});
  f.sendUp(500);
  std::vector<uint32_t> up = f.receivedByServer();
  ASSERT_EQ(up.size(), 500u);
  for (uint32_t i = 0; i < up.size(); ++i) ASSERT_EQ(up[i], i);

  f.sendUp(1);
  f.replyFromServer(200);
  std::vector<uint32_t> down = f.receivedByClient();
  ASSERT_EQ(down.size(), 200u);
  for (uint32_t i = 0; i < down.size(); ++i) ASSERT_EQ(down[i], i);
}

TEST(LossyUdpRelay, DropsAboutTheConfiguredShareAndRepeatsItsDecisionsForASeed) {
  for (double rate : {0.05, 0.20}) {
    std::vector<uint32_t> first, second;
    for (auto* out : {&first, &second}) {
      RelayFixture f({rate, 0, 0, 42});
      f.sendUp(2000);
      *out = f.receivedByServer();
      const auto c = f.relay().counters();
      EXPECT_EQ(c.received, 2000u);
      EXPECT_EQ(c.dropped + out->size(), 2000u);
    }
    EXPECT_EQ(first, second) << "same seed, different losses at rate " << rate;
    const double lost = 1.0 - static_cast<double>(first.size()) / 2000;
    EXPECT_NEAR(lost, rate, rate * 0.3) << "rate " << rate;
  }
  RelayFixture other({0.20, 0, 0, 43});
  other.sendUp(2000);
  RelayFixture base({0.20, 0, 0, 42});
  base.sendUp(2000);
  EXPECT_NE(other.receivedByServer(), base.receivedByServer());
}

TEST(LossyUdpRelay, DuplicatesAndReordersWithoutLosingADatagram) {
  RelayFixture dup({0, 1.0, 0, 7});
  dup.sendUp(100);
  std::vector<uint32_t> twice = dup.receivedByServer();
  ASSERT_EQ(twice.size(), 200u);
  for (uint32_t i = 0; i < 100; ++i) {
    EXPECT_EQ(twice[2 * i], i);
    EXPECT_EQ(twice[2 * i + 1], i);
  }

  // Every datagram that finds the slot free is held behind the next one.
  RelayFixture swap({0, 0, 1.0, 7});
  swap.sendUp(100);
  std::vector<uint32_t> swapped = swap.receivedByServer();
  ASSERT_EQ(swapped.size(), 100u);
  for (uint32_t i = 0; i < 100; i += 2) {
    EXPECT_EQ(swapped[i], i + 1);
    EXPECT_EQ(swapped[i + 1], i);
  }
  EXPECT_EQ(swap.relay().counters().reordered, 50u);

  // A held datagram with nothing behind it still goes out.
  RelayFixture last({0, 0, 1.0, 7});
  last.sendUp(1);
  EXPECT_EQ(last.receivedByServer(), std::vector<uint32_t>{0});
}

}  // namespace
