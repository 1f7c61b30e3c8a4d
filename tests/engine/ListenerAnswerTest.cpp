// What a listener answers without a connection: Version Negotiation to a
// client that offers a version it does not speak, and a stateless reset to a
// packet for a connection it no longer has, so that the client learns at
// once instead of at its idle time-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "EngineFixture.h"

using namespace tavo::test;
using namespace std::chrono_literals;

namespace {

// A plain UDP socket on loopback that talks to the test server.
class RawPeer {
 public:
  explicit RawPeer(uint16_t serverPort) {
    fd_ = socket(AF_INET6, SOCK_DGRAM, 0);
    server_.sin6_family = AF_INET6;
    server_.sin6_port = htons(serverPort);
    server_.sin6_addr = in6addr_loopback;
  }
  ~RawPeer() { close(fd_); }

  void send(const std::vector<uint8_t>& datagram) {
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&server_),
           sizeof(server_));
  }

  // The next datagram within ms; empty when none came.
  std::vector<uint8_t> receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    std::vector<uint8_t> buf(2048);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }

 private:
  int fd_;
  sockaddr_in6 server_{};
};

// A long-header packet of an unknown version, padded to size.
std::vector<uint8_t> unknownVersionPacket(size_t size, const std::vector<uint8_t>& dcid,
                                          const std::vector<uint8_t>& scid) {
  std::vector<uint8_t> p = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a};
  p.push_back(uint8_t(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(uint8_t(scid.size()));
  p.insert(p.end(), scid.begin(), scid.end());
  p.resize(size, 0);
  return p;
}

TEST_F(EngineTest, UnknownVersionIsAnsweredWithVersionNegotiationListingVersionOne) {
  TestServer& server = startServer();
  RawPeer peer(server.port());
  const std::vector<uint8_t> dcid = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> scid = {9, 10, 11, 12};
  peer.send(unknownVersionPacket(1200, dcid, scid));
  const std::vector<uint8_t> answer = peer.receive(5000);
  ASSERT_GE(answer.size(), 7u + dcid.size() + scid.size() + 4);
  EXPECT_TRUE(answer[0] & 0x80) << "a long header";
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 1, answer.begin() + 5),
            (std::vector<uint8_t>{0, 0, 0, 0}))
      << "version 0: Version Negotiation";
  // The ids come back swapped: ours as its destination, and the other way.
  size_t at = 5;
  ASSERT_EQ(answer[at], scid.size());
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + at + 1, answer.begin() + at + 1 + scid.size()),
            scid);
  at += 1 + scid.size();
  ASSERT_EQ(answer[at], dcid.size());
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + at + 1, answer.begin() + at + 1 + dcid.size()),
            dcid);
  at += 1 + dcid.size();
  bool versionOne = false;
  for (; at + 4 <= answer.size(); at += 4)
    versionOne |=
        answer[at] == 0 && answer[at + 1] == 0 && answer[at + 2] == 0 && answer[at + 3] == 1;
  EXPECT_TRUE(versionOne);

  // A datagram smaller than a client's first one gets nothing: the answer
  // must never be larger than what caused it.
  peer.send(unknownVersionPacket(600, dcid, scid));
  EXPECT_TRUE(peer.receive(300).empty());
}

TEST_F(EngineTest, ClientOfAConnectionTheServerForgotIsResetAtOnce) {
  startServer();
  ClientConn& c = connected();
  const HQUIC serverSide = acceptedConnection();
  ASSERT_NE(serverSide, nullptr);
  // Not before the server has the client's Finished: one that came after
  // would open a new connection there, not draw a reset.
  ASSERT_TRUE(server_->waitFor([&] { return server_->connected.load() == 1; }));
  // The server ends its side without telling the client (as a crash or a
  // restart would), so only a stateless reset can tell it.
  api_->ConnectionShutdown(serverSide, QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
  ASSERT_TRUE(server_->waitFor([&] { return server_->closedConnections.load() == 1; }));
  const auto forgotten = std::chrono::steady_clock::now();
  // The client's next packet draws the reset: the data sent here, or an
  // acknowledgement it still owed the server's last packets, in which case
  // the connection may have ended before the stream opens (the open is then
  // refused).
  streams_.push_back(std::make_unique<ClientStream>());
  ClientStream& s = *streams_.back();
  s.api = api_;
  const QUIC_STATUS opened =
      api_->StreamOpen(c.handle, QUIC_STREAM_OPEN_FLAG_NONE, ClientStream::callback, &s, &s.handle);
  // Read in place until acknowledged or canceled: it outlives the connection.
  auto data = bytesOf("anyone there?");
  if (opened == QUIC_STATUS_SUCCESS) {
    QUIC_BUFFER b = buffer(data);
    (void)api_->StreamSend(s.handle, &b, 1, QUIC_SEND_FLAG_START, nullptr);
  } else {
    EXPECT_EQ(opened, QUIC_STATUS_INVALID_STATE);
  }
  // Well before the 30 s idle time-out.
  ASSERT_TRUE(c.waitFor([&] { return c.complete; }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - forgotten, 5s);
  std::lock_guard<std::mutex> lock(c.m);
  EXPECT_TRUE(c.transportShutdown);
  EXPECT_EQ(c.transportStatus, QUIC_STATUS_ABORTED);
}

TEST_F(EngineTest, ShortHeaderPacketForNoConnectionIsResetWithASmallerDatagram) {
  TestServer& server = startServer();
  RawPeer peer(server.port());
  std::vector<uint8_t> packet(100, 0x5a);
  packet[0] = 0x40;  // short header
  peer.send(packet);
  const std::vector<uint8_t> reset = peer.receive(5000);
  ASSERT_FALSE(reset.empty());
  EXPECT_LT(reset.size(), packet.size());
  EXPECT_GE(reset.size(), 22u);
  EXPECT_EQ(reset[0] & 0xc0, 0x40) << "looks like a short-header packet";
  // Too short to be answered by a smaller one: nothing.
  packet.resize(22);
  peer.send(packet);
  EXPECT_TRUE(peer.receive(300).empty());
}

}  // namespace
