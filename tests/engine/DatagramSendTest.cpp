// The engine's DATAGRAM frames through the API table: the state the client
// learns after the handshake, the reference server's echo, the refusals of
// DatagramSend, and one final DATAGRAM_SEND_STATE_CHANGED for every datagram
// accepted, whether acknowledged or canceled by the close.
#include <map>

#include "EngineFixture.h"

namespace tavo::test {
namespace {

using DatagramSend = EngineTest;

QUIC_STATUS sendOne(const QUIC_API_TABLE* api, HQUIC connection, std::vector<uint8_t>& bytes,
                    uintptr_t context) {
  QUIC_BUFFER buffer{static_cast<uint32_t>(bytes.size()), bytes.data()};
  return api->DatagramSend(connection, &buffer, 1, QUIC_SEND_FLAG_NONE,
                           reinterpret_cast<void*>(context));
}

bool isFinal(QUIC_DATAGRAM_SEND_STATE s) {
  return s == QUIC_DATAGRAM_SEND_ACKNOWLEDGED || s == QUIC_DATAGRAM_SEND_LOST_DISCARDED ||
         s == QUIC_DATAGRAM_SEND_CANCELED;
}

TEST_F(DatagramSend, EverySendEndsInOneFinalStateAckedOrCanceledByTheClose) {
  startServer();
  ClientOptions options;
  options.datagrams = true;
  ClientConn& c = connected(options);
  ASSERT_TRUE(c.waitFor([&] { return c.datagramStateSeen; }));
  uint16_t most = 0;
  {
    std::lock_guard<std::mutex> lock(c.m);
    most = c.datagramMax;
  }
  ASSERT_GT(most, 1000u);

  std::vector<uint8_t> big(most + 1u, 0x5a);
  EXPECT_EQ(sendOne(api_, c.handle, big, 999), QUIC_STATUS_INVALID_PARAMETER);
  // Empty: ngtcp2 would abort the process framing it.
  std::vector<uint8_t> empty;
  EXPECT_EQ(sendOne(api_, c.handle, empty, 999), QUIC_STATUS_INVALID_PARAMETER);
  QUIC_BUFFER none[2] = {{0, nullptr}, {0, big.data()}};
  EXPECT_EQ(api_->DatagramSend(c.handle, none, 2, QUIC_SEND_FLAG_NONE, nullptr),
            QUIC_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(api_->DatagramSend(c.handle, nullptr, 0, QUIC_SEND_FLAG_NONE, nullptr),
            QUIC_STATUS_INVALID_PARAMETER);
  big.pop_back();
  EXPECT_EQ(sendOne(api_, c.handle, big, 1), QUIC_STATUS_PENDING);
  std::vector<uint8_t> small{'p', 'i', 'n', 'g'};
  for (uintptr_t ctx = 2; ctx <= 10; ++ctx)
    EXPECT_EQ(sendOne(api_, c.handle, small, ctx), QUIC_STATUS_PENDING);
  ASSERT_TRUE(c.waitFor([&] { return c.datagramsReceived.size() == 10; }))
      << c.datagramsReceived.size();
  EXPECT_EQ(c.datagramsReceived[0], std::string(big.begin(), big.end()));
  EXPECT_EQ(c.datagramsReceived[9], "ping");
  ASSERT_TRUE(c.waitFor([&] {
    size_t finals = 0;
    for (const auto& [ctx, s] : c.datagramStates) finals += isFinal(s);
    return finals == 10;
  }));

  // Queued right before the close: canceled by it, before it returns.
  for (uintptr_t ctx = 11; ctx <= 40; ++ctx) sendOne(api_, c.handle, small, ctx);
  api_->ConnectionClose(c.handle);
  const HQUIC closed = c.handle;
  c.handle = nullptr;
  std::map<uintptr_t, std::vector<QUIC_DATAGRAM_SEND_STATE>> byContext;
  {
    std::lock_guard<std::mutex> lock(c.m);
    for (const auto& [ctx, s] : c.datagramStates) byContext[ctx].push_back(s);
    EXPECT_FALSE(c.eventAfterComplete);
  }
  EXPECT_EQ(byContext.count(999), 0u);
  for (uintptr_t ctx = 1; ctx <= 40; ++ctx) {
    const auto& states = byContext[ctx];
    ASSERT_FALSE(states.empty()) << ctx;
    EXPECT_TRUE(isFinal(states.back())) << ctx;
    size_t finals = 0;
    for (auto s : states) finals += isFinal(s);
    EXPECT_EQ(finals, 1u) << ctx;
    if (ctx <= 10) {
      EXPECT_EQ(states.front(), QUIC_DATAGRAM_SEND_SENT) << ctx;
      EXPECT_EQ(states.back(), QUIC_DATAGRAM_SEND_ACKNOWLEDGED) << ctx;
    }
  }
  EXPECT_EQ(sendOne(api_, closed, small, 41), QUIC_STATUS_INVALID_PARAMETER);
}

// Support is per direction: a client that takes none may still send to a
// server that takes them, and the echo is not sent back to it.
TEST_F(DatagramSend, ASideThatTakesNoneMaySendToAPeerThatTakesThem) {
  startServer();
  ClientConn& c = connected();
  ASSERT_TRUE(c.waitFor([&] { return c.datagramStateSeen; }));
  std::vector<uint8_t> bytes{1, 2, 3};
  EXPECT_EQ(sendOne(api_, c.handle, bytes, 1), QUIC_STATUS_PENDING);
  ASSERT_TRUE(c.waitFor(
      [&] { return !c.datagramStates.empty() && isFinal(c.datagramStates.back().second); }));
  EXPECT_TRUE(c.datagramsReceived.empty());
}

}  // namespace
}  // namespace tavo::test
