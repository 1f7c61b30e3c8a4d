// Session resumption through the public header against the reference server:
// a ticket file that carries the session from one client object to the
// next (whose first messages of type 1 then reach the server in 0-RTT, by
// the server's own account, and those of type 0 after the handshake), a
// ticket without early data, early data refused by a restarted server that
// still arrives whole, no ticket past a certificate check, and ticket files
// that are not usable, which are ignored with a warning.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "EndToEndFixture.h"
#include "LinkEmulator.h"

namespace tavo::test {
namespace {

namespace fs = std::filesystem;
using quicclient::client::ConnectionStatistics;

void writeAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class SessionResumption : public EndToEnd {
 protected:
  // The server's summary line of each connection it closed, in order.
  void startRecordingServer(bool earlyData) {
    ServerConfig config;
    config.mode = ServerMode::kEcho;
    config.port = 0;
    config.earlyData = earlyData;
    server = std::make_unique<ReferenceServer>(config, certs, [this](const std::string& line) {
      std::lock_guard<std::mutex> guard(summaryMutex);
      summaries.push_back(line);
    });
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    freshLink();
  }
  // 20 ms round trips: what the host hands over right after connect()
  // surely precedes the handshake's end. The emulator serves the first
  // client address it hears from, so each connection gets one of its own,
  // on the same port (the server's key for its tickets).
  void freshLink() {
    linkemu::LinkEmulatorConfig config;
    config.toServer.delayNs = config.toClient.delayNs = 50'000'000;
    if (darkAtStartNs > 0) config.toServer.blackhole.windows = {{0, darkAtStartNs}};
    if (link) {
      config.listenPort = link->port();
      link.reset();
    }
    startLinkWith(config);
  }
  std::vector<std::string> closedSummaries() {
    std::lock_guard<std::mutex> guard(summaryMutex);
    return summaries;
  }

  // A client with its own log directory and, when ticketFile is set, that
  // ticket file.
  std::unique_ptr<TavoQuicClient> client(const std::string& logName, const fs::path& ticketFile,
                                         const std::string& caFile = "", bool validate = true) {
    auto c = std::make_unique<TavoQuicClient>((dir / logName).c_str(), "info", true, 0);
    c->setClientAsKinect()->setCaCertificateFile(caFile.empty() ? certs.caFile.c_str()
                                                                : caFile.c_str());
    c->setCertificateValidation(validate);
    if (!ticketFile.empty()) c->setSessionTicketFile(ticketFile.c_str());
    c->registerCallback("imu_", inbox.sink("imu_"));
    EXPECT_TRUE(c->initialize());
    return c;
  }

  // connect(), then at once (before the handshake can be done) the stream
  // and its messages; waits for the whole echo. Returns what the client's
  // statistics say of the connection then.
  // Messages of type 1 may go in 0-RTT; of type 0, not.
  ConnectionStatistics sendRightAway(TavoQuicClient& c, const std::vector<std::string>& messages,
                                     int type = 1) {
    ConnectionStatistics stats{};
    inbox.clear();
    // A named stream starts with its name.
    std::string all = "imu_";
    for (const auto& m : messages) all += m;
    freshLink();
    EXPECT_TRUE(c.connect("127.0.0.1", link->port()));
    EXPECT_TRUE(c.openStream("imu_"));
    for (const auto& m : messages)
      EXPECT_TRUE(c.send(reinterpret_cast<const unsigned char*>(m.data()), m.size(), type, "imu_"));
    EXPECT_TRUE(eventually([&] { return inbox.size("imu_") >= all.size(); }));
    EXPECT_EQ(inbox.bytes("imu_"), all);
    EXPECT_TRUE(c.getConnectionStatistics(&stats));
    EXPECT_EQ(stats.version, ConnectionStatistics::kVersion);
    return stats;
  }

  // A first connection of c that fills the ticket file and is closed (the
  // close crosses the old link before the next connection replaces it).
  bool fetchTicket(TavoQuicClient& c, const fs::path& tickets) {
    const size_t closed = closedSummaries().size();
    sendRightAway(c, {"first"});
    const bool filled =
        eventually([&] { return fs::exists(tickets) && fs::file_size(tickets) > 0; });
    c.closeConnections();
    return filled && eventually([&] { return closedSummaries().size() == closed + 1; });
  }

  // The early_bytes=N of a summary line; 0 when it has none.
  static uint64_t earlyBytes(const std::string& summary) {
    const size_t at = summary.find(" early_bytes=");
    return at == std::string::npos ? 0 : std::stoull(summary.substr(at + 13));
  }
  // The key under which a client like client() keeps this server's ticket,
  // read from the file a first connection writes.
  std::string keyOfThisServer() {
    const fs::path scratch = dir / "scratch-tickets";
    {
      auto c = client("scratch", scratch);
      sendRightAway(*c, {"x"});
      EXPECT_TRUE(eventually([&] { return fs::exists(scratch) && fs::file_size(scratch) > 0; }));
    }
    // "TQTS", version, count (4), then the first key's 2-byte length.
    const std::string file = readFile(scratch);
    if (file.size() < 11) return "";
    const size_t length = (size_t(uint8_t(file[9])) << 8) | uint8_t(file[10]);
    return file.substr(11, length);
  }

  std::mutex summaryMutex;
  std::vector<std::string> summaries;
  // Each fresh link drops everything towards the server for this long.
  uint64_t darkAtStartNs = 0;
};

TEST_F(SessionResumption,
       TicketFileCarriesTheSessionToTheNextClientObjectWhoseFirstDataGoesIn0Rtt) {
  startRecordingServer(true);
  const fs::path tickets = dir / "tickets";
  {
    auto first = client("log1", tickets);
    const ConnectionStatistics full = sendRightAway(*first, {"hello"});
    EXPECT_FALSE(full.sessionResumed);
    EXPECT_FALSE(full.earlyDataAccepted);
    // The ticket comes after the handshake, on its own.
    ASSERT_TRUE(eventually([&] { return fs::exists(tickets) && fs::file_size(tickets) > 0; }));
    first->closeConnections();
    ASSERT_TRUE(eventually([&] { return closedSummaries().size() == 1; }));
  }
  struct stat st {};
  ASSERT_EQ(lstat(tickets.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = client("log2", tickets);
  const std::vector<std::string> messages{text(700, 'a'), text(2500, 'b'), text(90, 'c')};
  const ConnectionStatistics resumed = sendRightAway(*second, messages);
  EXPECT_TRUE(resumed.sessionResumed);
  EXPECT_TRUE(resumed.earlyDataAccepted);
  second->closeConnections();
  ASSERT_TRUE(eventually([&] { return closedSummaries().size() == 2; }));
  const std::vector<std::string> lines = closedSummaries();
  EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("resumed")));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(" resumed"));
  // What the second client sent first went in 0-RTT.
  EXPECT_THAT(lines[1], ::testing::HasSubstr(" early_bytes="));
  EXPECT_THAT(lines[1], ::testing::Not(::testing::HasSubstr(" early_bytes=0 ")));
  // No secret in either log.
  const std::string ticketBytes = readFile(tickets);
  ASSERT_GT(ticketBytes.size(), 64u);
  for (const char* log : {"log1", "log2"}) {
    const std::string written = readFile(dir / log / "log.log");
    EXPECT_EQ(written.find(ticketBytes.substr(ticketBytes.size() - 32)), std::string::npos);
  }
}

TEST_F(SessionResumption, ATicketWithoutEarlyDataResumesAndSendsNothingBeforeTheHandshake) {
  startRecordingServer(false);
  // The file only tells when the ticket has come; the second connection
  // takes it from the client's memory.
  const fs::path tickets = dir / "tickets";
  auto c = client("log", tickets);
  ASSERT_TRUE(fetchTicket(*c, tickets));
  const std::vector<std::string> messages{text(1200, 'x'), text(30000, 'y'), text(5, 'z')};
  const ConnectionStatistics resumed = sendRightAway(*c, messages);
  EXPECT_TRUE(resumed.sessionResumed);
  EXPECT_FALSE(resumed.earlyDataAccepted);
  c->closeConnections();
  ASSERT_TRUE(eventually([&] { return closedSummaries().size() == 2; }));
  const std::string second = closedSummaries()[1];
  EXPECT_THAT(second, ::testing::HasSubstr(" resumed"));
  EXPECT_THAT(second, ::testing::Not(::testing::HasSubstr("early_bytes")));
}

TEST_F(SessionResumption, EarlyDataRefusedByARestartedServerArrivesWholeAfterTheHandshake) {
  startRecordingServer(true);
  const fs::path tickets = dir / "tickets";
  auto c = client("log", tickets);
  ASSERT_TRUE(fetchTicket(*c, tickets));
  // New ticket keys: the server can no longer read the ticket.
  server->stop();
  startRecordingServer(true);
  const std::vector<std::string> messages{text(1200, 'x'), text(30000, 'y'), text(5, 'z')};
  const ConnectionStatistics refused = sendRightAway(*c, messages);
  EXPECT_FALSE(refused.sessionResumed);
  EXPECT_FALSE(refused.earlyDataAccepted);
  c->closeConnections();
  ASSERT_TRUE(eventually([&] { return closedSummaries().size() == 2; }));
  EXPECT_THAT(closedSummaries()[1], ::testing::Not(::testing::HasSubstr("resumed")));
}

TEST_F(SessionResumption, MessagesOfTypeZeroWaitForTheHandshake) {
  startRecordingServer(true);
  const fs::path tickets = dir / "tickets";
  auto c = client("log", tickets);
  ASSERT_TRUE(fetchTicket(*c, tickets));
  const ConnectionStatistics resumed = sendRightAway(*c, {text(3000, 'r'), text(500, 's')}, 0);
  EXPECT_TRUE(resumed.sessionResumed);
  c->closeConnections();
  ASSERT_TRUE(eventually([&] { return closedSummaries().size() == 2; }));
  const std::string second = closedSummaries()[1];
  EXPECT_THAT(second, ::testing::HasSubstr(" resumed"));
  // At most the stream's name ("imu_") went early.
  EXPECT_LE(earlyBytes(second), 4u) << second;
}

// A resumed handshake whose first flight is lost (the path towards the
// server dark for 400 ms) while 64 KB wait to go in 0-RTT comes up as soon
// as a full handshake does on the same path, not at the idle time-out.
TEST_F(SessionResumption, AResumedHandshakeWhoseFirstFlightIsLostComesUpAsAFullOneDoes) {
  startRecordingServer(true);
  const fs::path tickets = dir / "tickets";
  auto c = client("log", tickets);
  ASSERT_TRUE(fetchTicket(*c, tickets));
  darkAtStartNs = 400'000'000;
  auto fresh = client("log-fresh", "");
  const ConnectionStatistics full = sendRightAway(*fresh, {text(64 * 1024, 'f')});
  fresh->closeConnections();
  const ConnectionStatistics resumed = sendRightAway(*c, {text(64 * 1024, 'r')});
  c->closeConnections();
  EXPECT_FALSE(full.sessionResumed);
  EXPECT_TRUE(resumed.sessionResumed);
  RecordProperty("full_handshake_ms", std::to_string(full.handshakeTimeUs / 1000));
  RecordProperty("resumed_handshake_ms", std::to_string(resumed.handshakeTimeUs / 1000));
  EXPECT_GT(full.handshakeTimeUs, 400'000u);
  EXPECT_LE(resumed.handshakeTimeUs, full.handshakeTimeUs + 1'000'000)
      << "full " << full.handshakeTimeUs / 1000 << " ms, resumed " << resumed.handshakeTimeUs / 1000
      << " ms";
}

// The reproduction: a ticket file written by a run that did not
// check certificates must not let a checking run skip its check. The
// second client trusts another CA than the server's.
TEST_F(SessionResumption, NoTicketCarriesASessionPastACertificateCheck) {
  startRecordingServer(true);
  tavo::server::CertificatePaths other;
  std::string error;
  ASSERT_TRUE(tavo::server::CertificateStore((dir / "other").string()).ensure(other, error))
      << error;
  const fs::path tickets = dir / "tickets";
  for (const bool firstValidates : {false, true}) {
    SCOPED_TRACE(firstValidates ? "first validates with the server's CA" : "first validates not");
    const std::string run = firstValidates ? "-validated" : "-unchecked";
    {
      auto first = client("log1" + run, tickets, "", firstValidates);
      sendRightAway(*first, {"first"});
      first->closeConnections();
    }
    auto second = client("log2" + run, tickets, other.caFile);
    freshLink();
    ASSERT_TRUE(second->connect("127.0.0.1", link->port()));
    ASSERT_TRUE(eventually([&] {
      return readFile(dir / ("log2" + run) / "log.log").find("QUIC_STATUS_BAD_CERTIFICATE") !=
             std::string::npos;
    }));
    EXPECT_FALSE(second->isConnected());
    second->closeConnections();
  }
  for (const std::string& line : closedSummaries())
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("resumed")));
}

// A ticket file the client cannot use: the connection goes on in full, the
// log says why at WARN, and a file that is not ours stays as it was.
struct BadFile {
  const char* name;
  // key: the server's key in the file's entries.
  void (*make)(const fs::path& path, const fs::path& elsewhere, const std::string& key);
  bool leftAlone;  // false: ours but damaged, replaced by the next ticket
};

class BadTicketFile : public SessionResumption, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadTicketFile, IsIgnoredWithAWarningAndTheClientConnectsInFull) {
  const BadFile& bad = GetParam();
  startRecordingServer(true);
  const fs::path tickets = dir / "tickets";
  const fs::path elsewhere = dir / "elsewhere";
  writeAll(elsewhere, "someone else's data");
  bad.make(tickets, elsewhere, keyOfThisServer());
  const std::string before =
      fs::is_regular_file(fs::symlink_status(tickets)) ? readFile(tickets) : "";

  const size_t before0 = closedSummaries().size();
  auto c = client("log", tickets);
  sendRightAway(*c, {text(300, 'q')});
  if (bad.leftAlone) {
    // A ticket arrives in the meantime and would be written.
    std::this_thread::sleep_for(200ms);
  } else {
    ASSERT_TRUE(eventually([&] {
      const std::string now = readFile(tickets);
      return now != before && now.rfind("TQTS", 0) == 0;
    }));
  }
  c->closeConnections();
  ASSERT_TRUE(eventually([&] { return closedSummaries().size() == before0 + 1; }));
  EXPECT_THAT(closedSummaries()[before0], ::testing::Not(::testing::HasSubstr("resumed")));
  EXPECT_EQ(readFile(elsewhere), "someone else's data");
  const std::string log = readFile(dir / "log" / "log.log");
  EXPECT_THAT(log, ::testing::HasSubstr("ession ticket"));
  EXPECT_THAT(log, ::testing::HasSubstr("WARN"));
  if (bad.leftAlone) {
    if (fs::is_symlink(fs::symlink_status(tickets))) {
      EXPECT_EQ(fs::read_symlink(tickets), elsewhere);
    } else if (fs::is_regular_file(tickets)) {
      EXPECT_EQ(readFile(tickets), before);
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(tickets)));
    }
  } else {
    EXPECT_NE(readFile(tickets), before);
    EXPECT_EQ(readFile(tickets).substr(0, 4), "TQTS");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadTicketFile,
    ::testing::Values(BadFile{"Foreign",
                              [](const fs::path& p, const fs::path&, const std::string&) {
                                writeAll(p, "[settings]\n");
                              },
                              true},
                      BadFile{"SymbolicLink",
                              [](const fs::path& p, const fs::path& other, const std::string&) {
                                fs::create_symlink(other, p);
                              },
                              true},
                      BadFile{"Directory",
                              [](const fs::path& p, const fs::path&, const std::string&) {
                                fs::create_directory(p);
                              },
                              true},
                      BadFile{"OursButTruncated",
                              [](const fs::path& p, const fs::path&, const std::string&) {
                                writeAll(p, std::string("TQTS\x01\x00\x00\x00\x02\x00\x05", 11));
                              },
                              false},
                      BadFile{"OursWithAGarbledTicket",
                              [](const fs::path& p, const fs::path&, const std::string& key) {
                                // One entry for this server with bytes the engine refuses:
                                // dropped, and a full handshake instead.
                                std::string body("TQTS\x01\x00\x00\x00\x01", 9);
                                body += std::string{char(0), char(key.size())} + key;
                                body += std::string("\x00\x00\x00\x04", 4) + "junk";
                                writeAll(p, body);
                              },
                              false}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return info.param.name; });

}  // namespace
}  // namespace tavo::test
