// The engine's UDP socket on loopback: a GSO run sent in one call arrives as
// the datagrams it was made of, whole and in order, whether the receiver
// reads them coalesced (UDP GRO) or one by one (recvmmsg, where the kernel
// refuses GRO).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "io/UdpSocket.h"

using tavo::engine::UdpSocket;

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t portOf(const UdpSocket& s) {
  sockaddr_storage a{};
  socklen_t len = 0;
  EXPECT_TRUE(s.localAddress(&a, &len));
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

// Datagram i of a run: its length, and bytes that tell it and its offsets
// apart from every other.
std::vector<uint8_t> datagram(size_t i, size_t length) {
  std::vector<uint8_t> d(length);
  for (size_t k = 0; k < length; ++k) d[k] = static_cast<uint8_t>(i * 31 + k * 7);
  return d;
}

struct Received {
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<uint16_t> fromPorts;
};

// Reads until count datagrams arrived or five seconds passed.
Received receiveAll(UdpSocket& s, size_t count) {
  Received r;
  for (int waits = 0; r.datagrams.size() < count && waits < 50;) {
    UdpSocket::Datagram* d = nullptr;
    const int n = s.receive(&d);
    if (n < 0) {
      ADD_FAILURE() << "receive failed: " << std::strerror(-n);
      break;
    }
    if (n == 0) {
      pollfd p{s.fd(), POLLIN, 0};
      poll(&p, 1, 100);
      ++waits;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      r.datagrams.emplace_back(d[i].data, d[i].data + d[i].len);
      r.fromPorts.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(d[i].from)->sin_port));
    }
  }
  return r;
}

class UdpSocketReceive : public ::testing::TestWithParam<UdpSocket::Receive> {};

TEST_P(UdpSocketReceive, AGsoRunArrivesAsItsDatagramsWholeAndInOrder) {
  UdpSocket receiver;
  UdpSocket sender;
  ASSERT_EQ(receiver.open(AF_INET, GetParam()), 0);
  ASSERT_EQ(sender.open(AF_INET), 0);
  const sockaddr_in any = loopback(0);
  ASSERT_EQ(receiver.bind(reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);
  ASSERT_EQ(sender.bind(reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);
  if (GetParam() == UdpSocket::Receive::OneByOne) EXPECT_FALSE(receiver.gro());
  const sockaddr_in to = loopback(portOf(receiver));

  // Two runs of full-sized datagrams with a shorter last one (the second
  // longer than one GSO call takes), then a datagram on its own.
  constexpr size_t kSegment = 1452;
  const std::vector<size_t> runs = {11, 60};
  std::vector<std::vector<uint8_t>> sent;
  for (size_t count : runs) {
    std::vector<uint8_t> run;
    for (size_t i = 0; i < count; ++i) {
      sent.push_back(datagram(sent.size(), i + 1 == count ? 700 : kSegment));
      run.insert(run.end(), sent.back().begin(), sent.back().end());
    }
    size_t took = 0;
    ASSERT_EQ(sender.send(reinterpret_cast<const sockaddr*>(&to), sizeof(to), run.data(),
                          run.size(), kSegment, &took),
              0);
    EXPECT_EQ(took, run.size());
  }
  sent.push_back(datagram(sent.size(), 100));
  size_t took = 0;
  ASSERT_EQ(sender.send(reinterpret_cast<const sockaddr*>(&to), sizeof(to), sent.back().data(),
                        sent.back().size(), kSegment, &took),
            0);

  const Received got = receiveAll(receiver, sent.size());
  ASSERT_EQ(got.datagrams.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got.datagrams[i], sent[i]) << "datagram " << i;
    EXPECT_EQ(got.fromPorts[i], portOf(sender)) << "datagram " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Receive, UdpSocketReceive,
                         ::testing::Values(UdpSocket::Receive::CoalescedWhereOffered,
                                           UdpSocket::Receive::OneByOne),
                         [](const auto& info) {
                           return info.param == UdpSocket::Receive::OneByOne
                                      ? std::string("OneByOne")
                                      : std::string("CoalescedWhereOffered");
                         });

// Where the kernel offers GRO (every kernel this library is built for), a
// socket takes it by default.
TEST(UdpSocket, TakesGroWhereTheKernelOffersIt) {
  UdpSocket probe;
  ASSERT_EQ(probe.open(AF_INET, UdpSocket::Receive::OneByOne), 0);
  int one = 1;
  constexpr int kUdpGro = 104;
  const bool offered = setsockopt(probe.fd(), IPPROTO_UDP, kUdpGro, &one, sizeof(one)) == 0;
  UdpSocket s;
  ASSERT_EQ(s.open(AF_INET), 0);
  EXPECT_EQ(s.gro(), offered);
}

}  // namespace
