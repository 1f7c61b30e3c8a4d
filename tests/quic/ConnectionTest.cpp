// Connections through the client: connect, the connected flag, shutdown and
// close without ever handing the engine a closed handle, replacement by a
// second connect and the reclaiming of replaced connections.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "client/TavoQuicConnection.h"
#include "quic/QuicFixture.h"

namespace tavo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

using Connection = QuicFixture;

// Collects the function names of the fake's recorded calls from index from onward, so a test can
// note calls().size() before an action and compare only the calls that action made. An index at or
// past the end gives an empty list.
std::vector<std::string> callsAfter(const FakeQuic& fake, size_t from) {
  std::vector<std::string> names;
  // Plain auto makes a copy, so the loop reads one fixed list even if the fake records more calls
  // meanwhile.
  const auto calls = fake.calls();
  for (size_t i = from; i < calls.size(); ++i) names.push_back(calls[i].function);
  return names;
}

// Connect prints its lines and hands the fake one start with the name and port given. The
// connected flag stays false until the engine's CONNECTED event arrives.
TEST_F(Connection, ConnectStartsTowardsHostAndPortAndReportsTheHandshakeLater) {
  auto client = makeClient();
  ASSERT_TRUE(init(*client));
  // Capture begins before connect, so the regex sees all four printed lines in their exact order.
  // The stream map's address must print as lowercase hex.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(client->connect("server.test", 4433));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed,
              ::testing::MatchesRegex("Connecting...\nTavoQuicConnection::TavoQuicConnection"
                                      "\\(\\)\nstreamMap: 0x[0-9a-f]+\nConnected to the "
                                      "QUIC server...\n"));
  ASSERT_THAT(fake.starts(), SizeIs(1));
  const auto start = fake.starts()[0];
  EXPECT_EQ(start.connection, fake.lastConnection());
  // The start must use the first Configuration handle the fake handed out, the one initialize()
  // opened.
  EXPECT_EQ(start.configuration, fake.handles(FakeQuic::Kind::Configuration).at(0));
  EXPECT_EQ(start.family, QUIC_ADDRESS_FAMILY_UNSPEC);
  EXPECT_EQ(start.serverName, "server.test");
  EXPECT_EQ(start.port, 4433);
  // In the pattern, "[ N ]" stands for a positive line number, and the status is logged at DEBG
  // even when it is SUCCESS.
  EXPECT_THAT(logMatching("TavoQuicConnection", "DEBG",
                          "Connection Status\\(server.test:4433\\): SUCCESS [ N ]"),
              SizeIs(1));

  // Connected only once the engine reports it.
  EXPECT_FALSE(client->isConnected());
  // Only the event's name line may reach standard output; the regex leaves no room for other text.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(fake.fire(fake.lastConnection(), connectionEvent(QUIC_CONNECTION_EVENT_CONNECTED)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "connection event: QUIC_CONNECTION_EVENT_CONNECTED\n");
  EXPECT_TRUE(client->isConnected());
}

// One row fails ConnectionOpen, so no handle exists and none may be closed. The other fails
// ConnectionStart after the open succeeded, so its handle is closed exactly once. In both rows,
// openStream's refusal is the last entry the connection logs.
TEST_F(Connection, AFailedOpenOrStartIsLoggedAndItsHandleClosedOnce) {
  const struct {
    const char* failing;
    std::vector<std::pair<std::string, std::string>> connectionLog;  // level, pattern
    size_t closes;
  } cases[] = {
      {"ConnectionOpen",
       {{"ERR ", "Failed ConnectionOpen [ N ]"},
        {"ERR ", "Connection is closed, cannot open stream vid_ [ N ]"}},
       0},
      {"ConnectionStart",
       {{"DEBG", "Connection Status\\(server.test:4433\\): UNREACHABLE [ N ]"},
        {"ERR ", "Failed to connect to the server\\(server.test:4433\\): UNREACHABLE [ N ]"},
        {"ERR ", "Connection is closed, cannot open stream vid_ [ N ]"}},
       1},
  };
  for (const auto& c : cases) {
    // The row resets the fake, so the counts checked below cover only this case, including the
    // destructor's calls.
    FakeCase row(fake, c.failing);
    // Each row gets its own directory and client, so its log.log holds only that row's entries and
    // they can be compared one for one.
    TempDir caseDir;
    // The named engine function returns UNREACHABLE, which is the status text the expected log
    // lines carry.
    fake.setResult(c.failing, QUIC_STATUS_UNREACHABLE);
    auto client = std::make_unique<quicclient::client::TavoQuicClient>(caseDir.path().c_str(),
                                                                       "trace", true, 0);
    ASSERT_TRUE(init(*client));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(client->connect("server.test", 4433)) << c.failing;
    // A start that failed closes its handle without the close's line.
    EXPECT_THAT(testing::internal::GetCapturedStdout(), Not(HasSubstr("Connection Closed")))
        << c.failing;
    // The client keeps the failed connection object, so getConnection() is not null, yet nothing
    // may reach its handle.
    EXPECT_NE(client->getConnection(), nullptr);  // the failed connection stays
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->openStream("vid_"));
    // Neither a later closeConnections nor the destructor touches the handle.
    client->closeConnections();
    client.reset();
    // The count covers the whole case, including closeConnections and the destructor, so it proves
    // that neither adds a close.
    EXPECT_EQ(fake.count("ConnectionClose"), c.closes) << c.failing;
    EXPECT_EQ(fake.count("ConnectionShutdown"), 0u) << c.failing;
    EXPECT_EQ(fake.count("StreamOpen"), 0u) << c.failing;

    // Buffered entries are flushed first; otherwise the file could miss the last lines.
    xr::common::util::Logger::getLogger("log", caseDir.path().string())->flush();
    std::vector<std::pair<std::string, std::string>> got;
    bool failedToConnect = false;
    // The connection's entries are compared in order. The client's INFO "Failed to connect" line
    // is only checked for presence.
    for (const auto& e : parseEntries(readFile(caseDir / "log.log"))) {
      if (e.tag == "TavoQuicConnection") got.emplace_back(e.level, e.message);
      if (e.tag == "TavoQuicClient" && e.level == "INFO" &&
          std::regex_match(e.message, logPattern("Failed to connect[ N ]"))) {
        failedToConnect = true;
      }
    }
    // The sizes must match first, so that connectionLog[i] below stays in range for every i below
    // got.size().
    ASSERT_EQ(got.size(), c.connectionLog.size()) << c.failing;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.connectionLog[i].first);
      EXPECT_TRUE(std::regex_match(got[i].second, logPattern(c.connectionLog[i].second)))
          << got[i].second;
    }
    EXPECT_TRUE(failedToConnect) << c.failing;
  }
}

// closeConnections makes exactly three engine calls: shutdown, a statistics read, then close. A
// second call and an openStream on the closed connection add none, and the destructor then closes
// only the configuration, registration and library.
TEST_F(Connection, CloseConnectionsShutsDownThenClosesAndNeverRepeats) {
  auto client = connectedClient();
  const HQUIC handle = fake.lastConnection();
  const size_t before = fake.calls().size();
  testing::internal::CaptureStdout();
  client->closeConnections();
  const std::string printed = testing::internal::GetCapturedStdout();
  // The statistics are read once more before the close, for later queries.
  EXPECT_THAT(callsAfter(fake, before),
              ElementsAre("ConnectionShutdown", "GetParam", "ConnectionClose"));
  // calls()[before] is the first call closeConnections made, so it must be the shutdown of this
  // connection's handle.
  EXPECT_EQ(fake.calls()[before].handle, handle);
  EXPECT_EQ(fake.calls()[before].flags, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE);
  EXPECT_THAT(printed, HasSubstr("Connection shutdown complete\n"));
  EXPECT_THAT(printed, HasSubstr("Connection Closed"));
  // The engine's own SHUTDOWN_COMPLETE came with AppCloseInProgress: no
  // second close from the handler.
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("Connection close complete")));
  EXPECT_FALSE(client->isConnected());

  // The object stays reachable and safe to query.
  EXPECT_NE(client->getConnection(), nullptr);
  EXPECT_EQ(client->getStreamSize(), 0u);
  const size_t afterClose = fake.calls().size();
  client->closeConnections();
  EXPECT_FALSE(client->openStream("vid_"));
  client.reset();
  EXPECT_THAT(callsAfter(fake, afterClose),
              ElementsAre("ConfigurationClose", "RegistrationClose", "MsQuicClose"));
}

// There are six sends in all. The name send and the first frame complete normally, three frames
// are canceled and the fifth frame stays pending. Three canceled plus one unsent gives the logged
// count of 4.
TEST_F(Connection, CloseLogsHowManySendsEndedCanceledOrUnsent) {
  auto client = connectedClient();
  ASSERT_TRUE(client->openStream("vid_"));
  const std::string bytes = "frame";
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client->send(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0,
                             "vid_"));
  }
  const auto sends = fake.sends();  // the name, then the five frames
  ASSERT_THAT(sends, SizeIs(6));
  // Each completion carries back the context the client attached to that send and fires on the
  // send's own stream. A failed ASSERT inside this lambda ends only the lambda, not the test.
  auto complete = [&](const FakeQuic::Send& send, bool canceled) {
    QUIC_STREAM_EVENT e = streamEvent(QUIC_STREAM_EVENT_SEND_COMPLETE);
    e.SEND_COMPLETE.Canceled = canceled ? 1 : 0;
    e.SEND_COMPLETE.ClientContext = send.context;
    ASSERT_TRUE(fake.fire(send.stream, e));
  };
  complete(sends[0], false);
  complete(sends[1], false);
  for (int i = 2; i < 5; ++i) complete(sends[i], true);
  // The last is still the engine's when the connection closes.
  client->closeConnections();
  EXPECT_THAT(logMatching("TavoQuicConnection", "INFO",
                          "Connection closed with 4 send\\(s\\) canceled [ N ]"),
              SizeIs(1));

  // A connection whose sends all went out logs no such line.
  client.reset();
  // reset clears the fake's record, so sends()[0] below is the second client's name send. Whatever
  // reset reports from the first client must be empty.
  EXPECT_THAT(fake.reset(), IsEmpty()) << "the first connection";
  auto quiet = connectedClient();
  ASSERT_TRUE(quiet->openStream("vid_"));
  // Only the name send exists and it completes normally, so nothing is canceled or unsent.
  complete(fake.sends()[0], false);
  quiet->closeConnections();
  // Both clients write to the same log.log, so the single match is the first client's line; the
  // second added none.
  EXPECT_THAT(logMatching("TavoQuicConnection", "INFO", "Connection closed with .*"), SizeIs(1));
}

// With AppCloseInProgress the handler leaves the handle open and the flag set, and the destructor
// closes it. Without it, the handler closes the handle itself and later calls must not touch it.
// Both rows end with one close and no live handle.
TEST_F(Connection, ShutdownCompleteClosesTheHandleOnlyWithoutAppCloseInProgress) {
  for (bool appCloseInProgress : {false, true}) {
    FakeCase row(fake, appCloseInProgress ? "AppCloseInProgress" : "closed by the host");
    auto client = connectedClient();
    const HQUIC handle = fake.lastConnection();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(fake.fire(handle, shutdownComplete(appCloseInProgress)));
    const std::string printed = testing::internal::GetCapturedStdout();
    if (appCloseInProgress) {
      EXPECT_EQ(fake.count("ConnectionClose"), 0u);
      EXPECT_TRUE(client->isConnected());
      // The single close counted below is then the destructor's.
      client.reset();  // the destructor closes it
    } else {
      EXPECT_EQ(fake.count("ConnectionClose"), 1u);
      EXPECT_TRUE(fake.isClosed(handle));
      EXPECT_THAT(printed, HasSubstr("Connection Closed"));
      EXPECT_THAT(printed, HasSubstr("Connection close complete\n"));
      EXPECT_FALSE(client->isConnected());
      // Nothing more reaches the closed handle.
      client->closeConnections();
      client.reset();
      EXPECT_EQ(fake.count("ConnectionShutdown"), 0u);
    }
    EXPECT_EQ(fake.count("ConnectionClose"), 1u) << appCloseInProgress;
    EXPECT_EQ(fake.liveHandles(), 0u);
  }
}

// A second connect shuts down the first connection, opens a new handle and drops the streams. The
// replaced connection object lives until the engine's SHUTDOWN_COMPLETE for its handle.
TEST_F(Connection, ASecondConnectReplacesTheFirstWhichIsReclaimedAfterItsShutdown) {
  auto client = connectedClient();
  ASSERT_TRUE(client->openStream("vid_"));
  const HQUIC firstHandle = fake.lastConnection();
  const HQUIC firstStream = fake.openedStreams().at(0);
  // A weak_ptr observes the object without owning it, so expired() shows when its last owner lets
  // go.
  std::weak_ptr<quicclient::client::TavoQuicConnection> first =
      client->getConnection()->weak_from_this();

  testing::internal::CaptureStdout();
  ASSERT_TRUE(client->connect("server.test", 4434));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, HasSubstr("Connection shutdown complete\n"));
  EXPECT_THAT(
      logMatching("TavoQuicClient", "INFO", "Closing current streams and connection... [ N ]"),
      SizeIs(1));
  // The shutdown sits third from the end, so exactly two engine calls follow it in this connect.
  EXPECT_EQ(fake.calls()[fake.calls().size() - 3].function, "ConnectionShutdown");
  EXPECT_NE(fake.lastConnection(), firstHandle);
  EXPECT_EQ(client->getStreamSize(), 0u);
  EXPECT_FALSE(client->isConnected());

  // Alive until the engine is done with it.
  EXPECT_FALSE(first.expired());
  // Without AppCloseInProgress, the handler closes the first handle and releases the object.
  ASSERT_TRUE(fake.fire(firstHandle, shutdownComplete(false)));
  EXPECT_TRUE(fake.isClosed(firstHandle));
  EXPECT_TRUE(fake.isClosed(firstStream));  // closed at its own SHUTDOWN_COMPLETE
  EXPECT_TRUE(first.expired());
  // Reclaiming the old connection leaves the new handle open.
  EXPECT_FALSE(fake.isClosed(fake.lastConnection()));
}

// A connection replaced but never shut down by the engine must still be closed by the destructor,
// before RegistrationClose.
TEST_F(Connection, TheDestructorClosesAReplacedConnectionBeforeTheEngine) {
  auto client = connectedClient();
  const HQUIC firstHandle = fake.lastConnection();
  ASSERT_TRUE(client->connect("server.test", 4433));
  client.reset();
  const auto calls = fake.calls();
  // Both indices start at calls.size() and keep the last match. If the first handle is never
  // closed, firstClose stays at the end and EXPECT_LT fails.
  size_t firstClose = calls.size(), registrationClose = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].function == "ConnectionClose" && calls[i].handle == firstHandle) firstClose = i;
    if (calls[i].function == "RegistrationClose") registrationClose = i;
  }
  EXPECT_LT(firstClose, registrationClose);
  EXPECT_EQ(fake.liveHandles(), 0u);
}

// Transport shutdowns log the status name with its hex value, or "unknown status" for a value not
// in the list. Peer shutdowns log the error code in decimal, up to 0x3fffffffffffffff, the largest
// value a QUIC variable-length integer holds.
TEST_F(Connection, AShutdownByTheTransportOrThePeerIsLoggedWithItsReason) {
  auto byTransport = [](QUIC_STATUS status) {
    QUIC_CONNECTION_EVENT e =
        connectionEvent(QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT);
    e.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = status;
    return e;
  };
  auto byPeer = [](uint64_t code) {
    QUIC_CONNECTION_EVENT e = connectionEvent(QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER);
    e.SHUTDOWN_INITIATED_BY_PEER.ErrorCode = code;
    return e;
  };
  const struct {
    QUIC_CONNECTION_EVENT event;
    const char* message;
  } cases[] = {
      {byTransport(QUIC_STATUS_BAD_CERTIFICATE),
       "Connection shut down by transport: QUIC_STATUS_BAD_CERTIFICATE \\(0x8041012A\\) [ N ]"},
      {byTransport(QUIC_STATUS_ALPN_NEG_FAILURE),
       "Connection shut down by transport: QUIC_STATUS_ALPN_NEG_FAILURE \\(0x80410007\\) [ N ]"},
      {byTransport(QUIC_STATUS_CONNECTION_TIMEOUT),
       "Connection shut down by transport: QUIC_STATUS_CONNECTION_TIMEOUT \\(0x80410006\\) [ N ]"},
      {byTransport(QUIC_STATUS_CONNECTION_IDLE),
       "Connection shut down by transport: QUIC_STATUS_CONNECTION_IDLE \\(0x80410005\\) [ N ]"},
      {byTransport(QUIC_STATUS_UNREACHABLE),
       "Connection shut down by transport: QUIC_STATUS_UNREACHABLE \\(0x800704D0\\) [ N ]"},
      {byTransport(static_cast<QUIC_STATUS>(0x80410fff)),
       "Connection shut down by transport: unknown status \\(0x80410FFF\\) [ N ]"},
      {byPeer(0), "Connection shut down by peer: application error code 0 [ N ]"},
      {byPeer(0x3fffffffffffffffull),
       "Connection shut down by peer: application error code 4611686018427387903 [ N ]"},
  };
  for (const auto& c : cases) {
    FakeCase row(fake, c.message);
    TempDir caseDir;
    // The "error" level keeps lower levels out of the log, so only the shutdown's ERR line is
    // written.
    auto client = std::make_unique<quicclient::client::TavoQuicClient>(caseDir.path().c_str(),
                                                                       "error", true, 0);
    ASSERT_TRUE(init(*client));
    ASSERT_TRUE(client->connect("server.test", 4433));
    const HQUIC handle = fake.lastConnection();
    ASSERT_TRUE(fake.fire(handle, c.event));
    // Without AppCloseInProgress the handler closes the handle, so the flag is false and the
    // client is destroyed with nothing left to close.
    ASSERT_TRUE(fake.fire(handle, shutdownComplete(false)));
    EXPECT_FALSE(client->isConnected());
    xr::common::util::Logger::getLogger("log", caseDir.path().string())->flush();
    const auto entries = parseEntries(readFile(caseDir / "log.log"));
    // Exactly one entry is allowed: the shutdown reason, and nothing else at ERR.
    ASSERT_EQ(entries.size(), 1u) << c.message;
    EXPECT_EQ(entries[0].tag, "TavoQuicConnection");
    EXPECT_EQ(entries[0].level, "ERR ");
    EXPECT_TRUE(std::regex_match(entries[0].message, logPattern(c.message))) << entries[0].message;
  }
}

// Events the handler does not act on are logged at VERB. STREAMS_AVAILABLE and
// IDEAL_PROCESSOR_CHANGED log no such line, and a peer shutdown instead clears the connected flag.
// That row comes last, so every earlier row runs on a live connection.
TEST_F(Connection, EventsOutsideTheHandledSetAreLoggedVerbose) {
  auto client = connectedClient();
  const struct {
    QUIC_CONNECTION_EVENT_TYPE type;
    bool logged;
  } cases[] = {
      {QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED, true},
      {QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED, true},
      {QUIC_CONNECTION_EVENT_PEER_CERTIFICATE_RECEIVED, true},
      {QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE, false},
      {QUIC_CONNECTION_EVENT_IDEAL_PROCESSOR_CHANGED, false},
      {QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED, true},
      // Last: the server begins to end the connection.
      {QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER, false},
  };
  quicclient::quic::quicutils::Helpers helpers;
  for (const auto& c : cases) {
    // The expected text uses the same event names the client logs.
    const std::string name = helpers.connectionEventName(c.type);
    ASSERT_TRUE(fake.fire(fake.lastConnection(), connectionEvent(c.type)));
    // The log grows across rows, but each name appears once, so the count reflects only this row.
    EXPECT_THAT(logMatching("TavoQuicConnection", "VERB", "Unhandled event: " + name + " [ N ]"),
                SizeIs(c.logged ? 1 : 0))
        << name;
    EXPECT_EQ(client->isConnected(), c.type != QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER)
        << name;
  }
}

// Datagrams are refused with no connection, before the server enables them, when null, when empty
// or when larger than the offered length. The allowed size returns to 0 when sending is disabled,
// on closeConnections or on a peer shutdown.
TEST_F(Connection, DatagramsGoOutOnlyOnceTheServerOfferedThemAndWithinItsSize) {
  std::vector<std::string> received;
  auto client = makeClient();
  // The callback throws, yet the fire below still returns true and the data is recorded, so the
  // exception does not escape to the engine.
  client->registerDatagramCallback([&](unsigned char* data, size_t length) {
    received.emplace_back(reinterpret_cast<const char*>(data), length);
    throw std::runtime_error("a host callback that throws");
  });
  ASSERT_TRUE(init(*client));
  const std::string payload(100, 'd');
  const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
  EXPECT_FALSE(client->sendDatagram(bytes, 10));  // no connection
  ASSERT_TRUE(client->connect("server.test", 4433));
  ASSERT_TRUE(fake.fire(fake.lastConnection(), connectionEvent(QUIC_CONNECTION_EVENT_CONNECTED)));
  EXPECT_EQ(client->getMaxDatagramSize(), 0u);
  EXPECT_FALSE(client->sendDatagram(bytes, 10));  // the server said nothing yet
  QUIC_CONNECTION_EVENT state = connectionEvent(QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED);
  state.DATAGRAM_STATE_CHANGED.SendEnabled = 1;
  state.DATAGRAM_STATE_CHANGED.MaxSendLength = 100;
  ASSERT_TRUE(fake.fire(fake.lastConnection(), state));
  EXPECT_EQ(client->getMaxDatagramSize(), 100u);
  // Exactly MaxSendLength bytes, 100 here, goes out; 101 is refused.
  EXPECT_TRUE(client->sendDatagram(bytes, 100));
  EXPECT_FALSE(client->sendDatagram(bytes, 101));
  EXPECT_FALSE(client->sendDatagram(nullptr, 5));
  // Only the one 100-byte datagram reached the engine.
  EXPECT_THAT(fake.datagrams(), ElementsAre(payload));
  // Empty ones never reach the engine (ngtcp2 aborts the process on them).
  EXPECT_FALSE(client->sendDatagram(bytes, 0));
  EXPECT_FALSE(client->sendDatagram(nullptr, 0));
  // Both empty attempts, with data and with null, log the refusal.
  EXPECT_THAT(logMatching("TavoQuicClient", "ERR ", "Refusing to send an empty datagram [ N ]"),
              SizeIs(2));

  // The three raw bytes must reach the host callback as a three-byte string.
  uint8_t raw[] = {1, 2, 3};
  QUIC_BUFFER buffer{3, raw};
  QUIC_CONNECTION_EVENT in = connectionEvent(QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED);
  in.DATAGRAM_RECEIVED.Buffer = &buffer;
  // Per-datagram events go to the log at VERB, never to standard output.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(fake.fire(fake.lastConnection(), in));
  ASSERT_TRUE(fake.fire(fake.lastConnection(),
                        connectionEvent(QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(received, ElementsAre(std::string("\x01\x02\x03")));
  EXPECT_THAT(logMatching("TavoQuicConnection", "VERB",
                          "connection event: QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED [ N ]"),
              SizeIs(1));

  // Disabling sends drops the size to 0, and the engine's DatagramSend count stays at the single
  // datagram sent earlier.
  state.DATAGRAM_STATE_CHANGED.SendEnabled = 0;
  ASSERT_TRUE(fake.fire(fake.lastConnection(), state));
  EXPECT_EQ(client->getMaxDatagramSize(), 0u);
  EXPECT_FALSE(client->sendDatagram(bytes, 10));
  EXPECT_EQ(fake.count("DatagramSend"), 1u);

  // Once the connection ends, by the host or otherwise, nothing can go.
  state.DATAGRAM_STATE_CHANGED.SendEnabled = 1;
  ASSERT_TRUE(fake.fire(fake.lastConnection(), state));
  ASSERT_EQ(client->getMaxDatagramSize(), 100u);
  client->closeConnections();
  EXPECT_EQ(client->getMaxDatagramSize(), 0u);
  // A new connection starts at 0 until the state event enables sends again.
  ASSERT_TRUE(client->connect("server.test", 4433));
  ASSERT_TRUE(fake.fire(fake.lastConnection(), state));
  ASSERT_EQ(client->getMaxDatagramSize(), 100u);
  QUIC_CONNECTION_EVENT byPeer = connectionEvent(QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER);
  ASSERT_TRUE(fake.fire(fake.lastConnection(), byPeer));
  EXPECT_EQ(client->getMaxDatagramSize(), 0u);
}

// The caller names its layout; nothing past it is written, whatever the
// library's own layout. Bytes past the layout hold a canary.
TEST_F(Connection, StatisticsFillOnlyTheLayoutTheCallerNames) {
  using quicclient::client::ConnectionStatistics;
  // These planted engine values must come back as the caller's fields: Rtt as smoothedRttUs,
  // TotalPackets as packetsSent, CongestionCount as congestionEvents.
  QUIC_STATISTICS engine{};
  engine.Rtt = 1234;
  engine.Send.TotalPackets = 77;
  engine.Send.CongestionCount = 5;
  engine.ResumptionSucceeded = 1;
  engine.EarlyDataAccepted = 1;
  // The byte size of the version 1 layout; version 2 writes the whole struct.
  constexpr size_t kVersion1Bytes = 96;
  const struct {
    uint32_t version;
    bool accepted;
    size_t written;  // bytes that may change
  } cases[] = {
      {1, true, kVersion1Bytes},
      {2, true, sizeof(ConnectionStatistics)},
      {0, false, 0},
      {3, false, 0},
      {UINT32_MAX, false, 0},
  };
  auto client = connectedClient();
  fake.setStatistics(engine);
  constexpr unsigned char kCanary = 0xA5;
  for (const auto& c : cases) {
    // The storage runs 32 bytes past the struct and is filled with the canary, with the version in
    // its first four bytes. Every byte from max(written, 4) onward must stay untouched; for
    // version 1 that means bytes 96 and up, and for a rejected version every byte after the
    // version.
    alignas(ConnectionStatistics) unsigned char storage[sizeof(ConnectionStatistics) + 32];
    std::memset(storage, kCanary, sizeof storage);
    std::memcpy(storage, &c.version, sizeof c.version);
    auto* out = reinterpret_cast<ConnectionStatistics*>(storage);
    EXPECT_EQ(client->getConnectionStatistics(out), c.accepted) << c.version;
    // The version field itself is never rewritten, whether accepted or not.
    EXPECT_EQ(out->version, c.version);
    for (size_t i = std::max(c.written, sizeof(uint32_t)); i < sizeof storage; ++i) {
      ASSERT_EQ(storage[i], kCanary) << "version " << c.version << " wrote byte " << i;
    }
    if (!c.accepted) continue;
    EXPECT_EQ(out->smoothedRttUs, 1234u);
    EXPECT_EQ(out->packetsSent, 77u);
    EXPECT_EQ(out->congestionEvents, 5u);
    // The resumption fields exist only in the version 2 layout.
    if (c.version >= 2) {
      EXPECT_TRUE(out->sessionResumed);
      EXPECT_TRUE(out->earlyDataAccepted);
    }
  }
  // Versions 0, 3 and UINT32_MAX each log one error naming the accepted range.
  EXPECT_THAT(logMatching("TavoQuicClient", "ERR ",
                          "Unknown ConnectionStatistics version [0-9]+ \\(1 to 2\\) [ N ]"),
              SizeIs(3));
  // A default-constructed struct names this header's layout.
  ConnectionStatistics plain;
  EXPECT_EQ(plain.version, ConnectionStatistics::kVersion);
  EXPECT_TRUE(client->getConnectionStatistics(&plain));
}

// A resumption ticket sets the connected flag even without a CONNECTED event.
TEST_F(Connection, AResumptionTicketAlsoMarksTheConnectionConnected) {
  auto client = makeClient();
  ASSERT_TRUE(init(*client));
  ASSERT_TRUE(client->connect("server.test", 4433));
  ASSERT_TRUE(fake.fire(fake.lastConnection(),
                        connectionEvent(QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED)));
  EXPECT_TRUE(client->isConnected());
}

// CONNECTED is fired from a second thread while this thread spins on isConnected(). The loop ends
// only once the worker's write is visible here, and the join makes the final check run after the
// worker has finished.
TEST_F(Connection, TheConnectedFlagIsWrittenByTheWorkerAndReadByTheHost) {
  auto client = makeClient();
  ASSERT_TRUE(init(*client));
  ASSERT_TRUE(client->connect("server.test", 4433));
  std::thread worker(
      [&] { fake.fire(fake.lastConnection(), connectionEvent(QUIC_CONNECTION_EVENT_CONNECTED)); });
  while (!client->isConnected()) std::this_thread::yield();
  worker.join();
  EXPECT_TRUE(client->isConnected());
}

}  // namespace
}  // namespace tavo::test
