// Session resumption through the public header against the reference server:
// a ticket file that carries the session from one client object to the
// next (whose first messages then reach the server in 0-RTT, by the
// server's own account), refused early data that still arrives whole, and
// ticket files that are not usable, which are ignored with a warning.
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
  std::unique_ptr<TavoQuicClient> client(const std::string& logName, const fs::path& ticketFile) {
    auto c = std::make_unique<TavoQuicClient>((dir / logName).c_str(), "info", true, 0);
    c->setClientAsKinect()->setCaCertificateFile(certs.caFile.c_str());
    if (!ticketFile.empty()) c->setSessionTicketFile(ticketFile.c_str());
    c->registerCallback("imu_", inbox.sink("imu_"));
    EXPECT_TRUE(c->initialize());
    return c;
  }

  // connect(), then at once (before the handshake can be done) the stream
  // and its messages; waits for the whole echo. Returns what the client's
  // statistics say of the connection then.
  ConnectionStatistics sendRightAway(TavoQuicClient& c, const std::vector<std::string>& messages) {
    ConnectionStatistics stats{};
    inbox.clear();
    // A named stream starts with its name.
    std::string all = "imu_";
    for (const auto& m : messages) all += m;
    freshLink();
    EXPECT_TRUE(c.connect("127.0.0.1", link->port()));
    EXPECT_TRUE(c.openStream("imu_"));
    for (const auto& m : messages)
      EXPECT_TRUE(c.send(reinterpret_cast<const unsigned char*>(m.data()), m.size(), 0, "imu_"));
    EXPECT_TRUE(eventually([&] { return inbox.size("imu_") >= all.size(); }));
    EXPECT_EQ(inbox.bytes("imu_"), all);
    EXPECT_TRUE(c.getConnectionStatistics(&stats));
    EXPECT_EQ(stats.version, ConnectionStatistics::kVersion);
    return stats;
  }

  std::mutex summaryMutex;
  std::vector<std::string> summaries;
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

TEST_F(SessionResumption, RefusedEarlyDataArrivesWholeAfterTheHandshake) {
  startRecordingServer(false);
  // The file only tells when the ticket has come; the second connection
  // takes it from the client's memory.
  const fs::path tickets = dir / "tickets";
  auto c = client("log", tickets);
  sendRightAway(*c, {"first"});
  ASSERT_TRUE(eventually([&] { return fs::exists(tickets) && fs::file_size(tickets) > 0; }));
  c->closeConnections();
  // The close crosses the old link before the next connection replaces it.
  ASSERT_TRUE(eventually([&] { return closedSummaries().size() == 1; }));
  const std::vector<std::string> messages{text(1200, 'x'), text(30000, 'y'), text(5, 'z')};
  const ConnectionStatistics refused = sendRightAway(*c, messages);
  EXPECT_TRUE(refused.sessionResumed);
  EXPECT_FALSE(refused.earlyDataAccepted);
  c->closeConnections();
  ASSERT_TRUE(eventually([&] { return closedSummaries().size() == 2; }));
  const std::string second = closedSummaries()[1];
  EXPECT_THAT(second, ::testing::HasSubstr(" resumed"));
  EXPECT_THAT(second, ::testing::Not(::testing::HasSubstr("early_bytes")));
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
  bad.make(tickets, elsewhere, "127.0.0.1:" + std::to_string(link->port()) + "/kinect");
  const std::string before =
      fs::is_regular_file(fs::symlink_status(tickets)) ? readFile(tickets) : "";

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
  ASSERT_TRUE(eventually([&] { return closedSummaries().size() == 1; }));
  EXPECT_THAT(closedSummaries()[0], ::testing::Not(::testing::HasSubstr("resumed")));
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
