// Session resumption and 0-RTT through the API table against the reference
// server: the ticket a first connection receives, a second connection that
// sends its stream data before the handshake (in 0-RTT when the server takes
// it, again in 1-RTT when it does not), and tickets that cannot be used.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "EngineFixture.h"
#include "LinkEmulator.h"

namespace tavo::test {
namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}

QUIC_STATISTICS statsOf(const QUIC_API_TABLE* api, HQUIC h) {
  QUIC_STATISTICS st{};
  uint32_t size = sizeof st;
  EXPECT_EQ(api->GetParam(h, QUIC_PARAM_CONN_STATISTICS, &size, &st), QUIC_STATUS_SUCCESS);
  return st;
}

class ResumptionTest : public EngineTest {
 protected:
  // A first, full connection to the server running now; returns the
  // ticket it received and closes the connection.
  std::vector<uint8_t> fetchTicket() {
    const int connectedBefore = server_->connected.load();
    ClientConn& c = connected();
    EXPECT_TRUE(server_->waitFor([&] { return server_->connected.load() > connectedBefore; }));
    EXPECT_TRUE(c.waitFor([&] { return !c.ticket.empty(); }));
    EXPECT_FALSE(c.resumed);
    std::vector<uint8_t> ticket;
    {
      std::lock_guard<std::mutex> lock(c.m);
      ticket = c.ticket;
    }
    api_->ConnectionClose(c.handle);
    c.handle = nullptr;
    acceptedConnection();
    return ticket;
  }

  // Connects with ticket and, before ConnectionStart, starts one stream and
  // queues the sends (the last with FIN); waits for the whole echo.
  struct Early {
    ClientConn* conn;
    ClientStream* stream;
    std::vector<uint8_t> sent;
  };
  Early sendEarly(const std::vector<uint8_t>& ticket, std::vector<std::vector<uint8_t>>& sends) {
    Early e{nullptr, nullptr, {}};
    const int connectedBefore = server_->connected.load();
    for (auto& s : sends) e.sent.insert(e.sent.end(), s.begin(), s.end());
    ClientOptions o;
    o.beforeStart = [&](ClientConn& c) {
      EXPECT_EQ(api_->SetParam(c.handle, QUIC_PARAM_CONN_RESUMPTION_TICKET,
                               static_cast<uint32_t>(ticket.size()), ticket.data()),
                QUIC_STATUS_SUCCESS);
      ClientStream& s = openStream(c);
      for (size_t i = 0; i < sends.size(); ++i) {
        QUIC_BUFFER b = buffer(sends[i]);
        QUIC_SEND_FLAGS flags = QUIC_SEND_FLAG_ALLOW_0_RTT;
        if (i == 0) flags |= QUIC_SEND_FLAG_START;
        if (i + 1 == sends.size()) flags |= QUIC_SEND_FLAG_FIN;
        EXPECT_EQ(api_->StreamSend(s.handle, &b, 1, flags, reinterpret_cast<void*>(i + 1)),
                  QUIC_STATUS_PENDING);
      }
      e.stream = &s;
    };
    e.conn = &connect(o);
    EXPECT_TRUE(e.stream->waitFor([&] { return e.stream->peerSendShutdown; }));
    EXPECT_TRUE(e.stream->waitFor([&] { return e.stream->sendComplete == int(sends.size()); }));
    // The echo may be back before the server has the client's Finished.
    EXPECT_TRUE(server_->waitFor([&] { return server_->connected.load() > connectedBefore; }));
    return e;
  }

  // The echo is every byte sent, in order, and each send completed once,
  // none canceled, in the order of the sends.
  static void expectEchoedWholeEachSendOnce(Early& e, size_t sends) {
    std::lock_guard<std::mutex> lock(e.stream->m);
    EXPECT_EQ(e.stream->received, e.sent);
    EXPECT_EQ(e.stream->sendCanceled, 0);
    ASSERT_EQ(e.stream->completedContexts.size(), sends);
    for (size_t i = 0; i < sends; ++i)
      EXPECT_EQ(e.stream->completedContexts[i], reinterpret_cast<void*>(i + 1));
  }
};

TEST_F(ResumptionTest, EarlyDataGoesIn0RttWhenTheServerTakesIt) {
  startServer();
  const std::vector<uint8_t> ticket = fetchTicket();
  ASSERT_FALSE(ticket.empty());

  std::vector<std::vector<uint8_t>> sends{pattern(3000, 1), pattern(5000, 2)};
  Early e = sendEarly(ticket, sends);
  HQUIC serverSide = acceptedConnection();
  ASSERT_NE(serverSide, nullptr);
  expectEchoedWholeEachSendOnce(e, sends.size());
  EXPECT_TRUE(e.conn->resumed);
  const QUIC_STATISTICS client = statsOf(api_, e.conn->handle);
  EXPECT_EQ(client.ResumptionAttempted, 1);
  EXPECT_EQ(client.ResumptionSucceeded, 1);
  EXPECT_EQ(client.EarlyDataAccepted, 1);
  EXPECT_EQ(client.EarlyDataRejected, 0);
  // The server's view: the bytes came in 0-RTT packets (the first flight
  // holds about 1,100 of them in each packet it can fill; every one was
  // sent before the handshake).
  const QUIC_STATISTICS server = statsOf(api_, serverSide);
  EXPECT_EQ(server.ResumptionSucceeded, 1);
  EXPECT_EQ(server.EarlyDataAccepted, 1);
  EXPECT_EQ(server.EarlyStreamBytesReceived, e.sent.size());
}

// Refused early data goes again in 1-RTT: the echo is whole and in order,
// each send completes once, and the server saw nothing in 0-RTT.
struct RefusalCase {
  const char* name;
  bool serverTakesEarlyData;
  bool serverRestarts;  // new ticket keys: the ticket itself is refused
  bool resumes;
};

class RefusedEarlyData : public ResumptionTest,
                         public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedEarlyData, IsSentAgainIn1RttAndEachSendCompletesOnce) {
  const RefusalCase& c = GetParam();
  TestServer::Options options;
  options.earlyData = c.serverTakesEarlyData;
  startServer(options);
  const std::vector<uint8_t> ticket = fetchTicket();
  ASSERT_FALSE(ticket.empty());
  if (c.serverRestarts) startServer(options);

  std::vector<std::vector<uint8_t>> sends{pattern(1500, 3), pattern(9000, 4), pattern(10, 5)};
  Early e = sendEarly(ticket, sends);
  HQUIC serverSide = acceptedConnection();
  ASSERT_NE(serverSide, nullptr);
  expectEchoedWholeEachSendOnce(e, sends.size());
  EXPECT_EQ(e.conn->resumed, c.resumes);
  const QUIC_STATISTICS client = statsOf(api_, e.conn->handle);
  EXPECT_EQ(client.EarlyDataAccepted, 0);
  // A server without early data says so in its ticket: nothing is offered.
  EXPECT_EQ(client.EarlyDataRejected, c.serverTakesEarlyData ? 1 : 0);
  EXPECT_EQ(client.ResumptionSucceeded, c.resumes ? 1 : 0);
  const QUIC_STATISTICS server = statsOf(api_, serverSide);
  EXPECT_EQ(server.EarlyDataAccepted, 0);
  EXPECT_EQ(server.EarlyStreamBytesReceived, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Server, RefusedEarlyData,
    ::testing::Values(RefusalCase{"TakesNoEarlyData", false, false, true},
                      RefusalCase{"RestartedWithNewTicketKeys", true, true, false}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(ResumptionTest, TicketsThatAreNoTicketAreRefusedAndTheConnectionStartsInFull) {
  startServer();
  const std::vector<uint8_t> good = fetchTicket();
  ASSERT_GT(good.size(), 16u);
  auto with = [&](auto change) {
    std::vector<uint8_t> t = good;
    change(t);
    return t;
  };
  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Bad> table{
      {"one byte", {0x54}},
      {"garbage", pattern(200, 9)},
      {"truncated", with([](auto& t) { t.resize(t.size() / 2); })},
      {"one byte short", with([](auto& t) { t.pop_back(); })},
      {"trailing byte", with([](auto& t) { t.push_back(0); })},
      {"other version", with([](auto& t) { t[4] = 3; })},
      {"version 1", with([](auto& t) { t[4] = 1; })},
      {"other magic", with([](auto& t) { t[0] = 'X'; })},
      {"length past the end", with([](auto& t) { t[7 + t[6]] = 0x7f; })},
      {"empty alpn", with([](auto& t) { t[6] = 0; })},
      {"transport parameters garbled",
       with([](auto& t) { std::memset(t.data() + t.size() - 20, 0xff, 20); })},
  };
  for (const Bad& bad : table) {
    SCOPED_TRACE(bad.name);
    ClientOptions o;
    o.beforeStart = [&](ClientConn& conn) {
      EXPECT_EQ(api_->SetParam(conn.handle, QUIC_PARAM_CONN_RESUMPTION_TICKET,
                               static_cast<uint32_t>(bad.bytes.size()), bad.bytes.data()),
                QUIC_STATUS_INVALID_PARAMETER);
    };
    ClientConn& conn = connect(o);
    ASSERT_TRUE(conn.waitFor([&] { return conn.connected || conn.complete; }));
    EXPECT_TRUE(conn.connected);
    EXPECT_FALSE(conn.resumed);
    api_->ConnectionClose(conn.handle);
    conn.handle = nullptr;
    acceptedConnection();
  }
}

TEST_F(ResumptionTest, AWellFormedTicketWithSpoiledSessionDataConnectsInFull) {
  startServer();
  std::vector<uint8_t> ticket = fetchTicket();
  ASSERT_GT(ticket.size(), 64u);
  // The TLS session data starts behind magic, version, flags, ALPN and its
  // length.
  const size_t tls = 7 + ticket[6] + 4;
  for (size_t i = tls; i < tls + 40; ++i) ticket[i] ^= 0x5a;
  std::vector<std::vector<uint8_t>> sends{pattern(2000, 6)};
  Early e = sendEarly(ticket, sends);
  expectEchoedWholeEachSendOnce(e, sends.size());
  EXPECT_FALSE(e.conn->resumed);
}

TEST_F(ResumptionTest, TicketIsRefusedOnceTheConnectionStarted) {
  startServer();
  const std::vector<uint8_t> ticket = fetchTicket();
  ClientConn& c = connected();
  EXPECT_EQ(api_->SetParam(c.handle, QUIC_PARAM_CONN_RESUMPTION_TICKET,
                           static_cast<uint32_t>(ticket.size()), ticket.data()),
            QUIC_STATUS_INVALID_STATE);
  EXPECT_EQ(api_->SetParam(c.handle, QUIC_PARAM_CONN_RESUMPTION_TICKET, 0, nullptr),
            QUIC_STATUS_INVALID_PARAMETER);
}

TEST_F(ResumptionTest, ATicketForAnotherAlpnIsNotUsed) {
  startServer();
  const std::vector<uint8_t> ticket = fetchTicket();  // issued for "player"
  ClientOptions o;
  o.alpns = {"kinect"};
  o.beforeStart = [&](ClientConn& c) {
    EXPECT_EQ(api_->SetParam(c.handle, QUIC_PARAM_CONN_RESUMPTION_TICKET,
                             static_cast<uint32_t>(ticket.size()), ticket.data()),
              QUIC_STATUS_SUCCESS);
  };
  ClientConn& c = connect(o);
  ASSERT_TRUE(c.waitFor([&] { return c.connected || c.complete; }));
  EXPECT_TRUE(c.connected);
  EXPECT_EQ(c.alpn, "kinect");
  EXPECT_FALSE(c.resumed);
}

// A resumed client whose server does not answer (it is down, say, while the
// client reconnects) keeps probing with its early data outstanding until
// its handshake time-out, keep-alive set or not.
TEST_F(ResumptionTest, AResumedClientOutlastsAServerThatDoesNotAnswer) {
  startServer();
  const std::vector<uint8_t> ticket = fetchTicket();
  SilentPeer silent;
  ASSERT_NE(silent.port(), 0);
  std::vector<uint8_t> early = pattern(3000, 7);
  ClientOptions o;
  o.keepAliveMs = 300;
  o.beforeStart = [&](ClientConn& c) {
    EXPECT_EQ(api_->SetParam(c.handle, QUIC_PARAM_CONN_RESUMPTION_TICKET,
                             static_cast<uint32_t>(ticket.size()), ticket.data()),
              QUIC_STATUS_SUCCESS);
    ClientStream& s = openStream(c);
    QUIC_BUFFER b = buffer(early);
    EXPECT_EQ(api_->StreamSend(s.handle, &b, 1, QUIC_SEND_FLAG_START, nullptr),
              QUIC_STATUS_PENDING);
  };
  ClientConn& c = connect(o, "127.0.0.1", silent.port());
  // Several keep-alive intervals and probe time-outs go by, well within the
  // 10 s handshake time-out: the connection is still trying, not ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  {
    std::lock_guard<std::mutex> lock(c.m);
    EXPECT_FALSE(c.connected);
    EXPECT_FALSE(c.complete) << "ended before its handshake time-out";
  }
  api_->ConnectionClose(c.handle);
  c.handle = nullptr;
}

}  // namespace
}  // namespace tavo::test
