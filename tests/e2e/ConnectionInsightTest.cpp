// What the host can see of a connection and debug it with: the engine's
// statistics against the server's and the emulated link's own counts, the
// congestion controls by name, the qlog files and the TLS key log.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "EndToEndFixture.h"
#include "LinkEmulator.h"
#include "support/JsonCheck.h"

namespace tavo::test {
namespace {

using linkemu::LinkEmulatorConfig;
using linkemu::LinkProfile;
using quicclient::client::ConnectionStatistics;

class ConnectionInsight : public EndToEnd {
 protected:
  // The server, watched: the handle of its latest connection is kept.
  void startWatchedServer(ServerConfig config = {}) {
    config.port = 0;
    ReferenceServer::Events events;
    events.connected = [this](HQUIC connection) { serverConnection.store(connection); };
    server = std::make_unique<ReferenceServer>(
        config, certs, [](const std::string&) {}, events);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
  }
  void startLink(double loss, uint64_t seed) {
    LinkProfile profile;
    profile.loss = loss;
    profile.delayNs = 2'000'000;
    LinkEmulatorConfig config;
    config.toServer = config.toClient = profile;
    config.seed = seed;
    startLinkWith(config);
  }
  // Sends count messages of size bytes on "vid_" and waits for their echo.
  void echo(TavoQuicClient& client, int count, size_t size) {
    ASSERT_TRUE(client.openStream("vid_"));
    const std::string message = text(size, 'a');
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(client.send(reinterpret_cast<const unsigned char*>(message.data()),
                              message.size(), 0, "vid_"));
    }
    const size_t expected = 4 + size_t(count) * size;
    ASSERT_TRUE(eventually([&] { return inbox.size("vid_") >= expected; }, 60s))
        << inbox.size("vid_") << " of " << expected;
  }
  QUIC_STATISTICS serverStatistics() {
    QUIC_STATISTICS st{};
    uint32_t size = sizeof st;
    EXPECT_EQ(
        server->api()->GetParam(serverConnection.load(), QUIC_PARAM_CONN_STATISTICS, &size, &st),
        QUIC_STATUS_SUCCESS);
    return st;
  }

  std::atomic<HQUIC> serverConnection{nullptr};
};

// Every datagram either side counts is one the link saw: what the client
// sent is what the link was offered towards the server, what the link let
// through is what the server received, and the same back. Read at a quiet
// moment (the same figures twice in a row), so that nothing is in flight.
TEST_F(ConnectionInsight, StatisticsAgreeExactlyWithTheServerAndTheLinkUnderLoss) {
  startWatchedServer();
  startLink(0.05, 21);
  auto client = makeClient({"vid_"});
  ASSERT_TRUE(connectThroughLink(*client));
  echo(*client, 100, 4000);

  struct Snapshot {
    ConnectionStatistics client{};
    QUIC_STATISTICS server{};
    linkemu::EmulatorCounters link;
    bool same(const Snapshot& o) const {
      return client.bytesSent == o.client.bytesSent &&
             client.bytesReceived == o.client.bytesReceived &&
             server.Send.TotalBytes == o.server.Send.TotalBytes &&
             server.Recv.TotalBytes == o.server.Recv.TotalBytes &&
             link.toServer.link.offered == o.link.toServer.link.offered &&
             link.toClient.link.offered == o.link.toClient.link.offered;
    }
  };
  auto take = [&] {
    Snapshot s;
    EXPECT_TRUE(client->getConnectionStatistics(&s.client));
    s.server = serverStatistics();
    s.link = link->counters();
    return s;
  };
  Snapshot last = take();
  bool quiet = false;
  for (int i = 0; i < 200 && !quiet; ++i) {
    std::this_thread::sleep_for(20ms);
    Snapshot now = take();
    quiet = now.same(last) && now.link.toServer.waiting == 0 && now.link.toClient.waiting == 0;
    last = now;
  }
  ASSERT_TRUE(quiet) << "never a quiet moment";
  const ConnectionStatistics& c = last.client;
  const QUIC_STATISTICS& s = last.server;
  const auto& up = last.link.toServer.link;
  const auto& down = last.link.toClient.link;
  EXPECT_EQ(c.version, ConnectionStatistics::kVersion);
  EXPECT_EQ(c.bytesSent, up.offeredBytes);
  EXPECT_EQ(c.packetsSent, up.offered);
  EXPECT_EQ(s.Recv.TotalBytes, up.deliveredBytes);
  EXPECT_EQ(s.Recv.TotalPackets, up.delivered);
  EXPECT_EQ(c.bytesSent - up.droppedBytes, s.Recv.TotalBytes);
  EXPECT_EQ(s.Send.TotalBytes, down.offeredBytes);
  EXPECT_EQ(s.Send.TotalPackets, down.offered);
  EXPECT_EQ(c.bytesReceived, down.deliveredBytes);
  EXPECT_EQ(c.packetsReceived, down.delivered);
  EXPECT_EQ(s.Send.TotalBytes - down.droppedBytes, c.bytesReceived);
  // 5 % of each direction's datagrams are dropped: both sides notice.
  EXPECT_GT(up.totalDropped(), 0u);
  EXPECT_GT(c.packetsLost, 0u);
  EXPECT_GT(s.Send.SuspectedLostPackets, 0u);
  EXPECT_GT(c.congestionEvents, 0u);
  EXPECT_LE(c.packetsLost, c.packetsSent);
  // 4 ms of emulated delay each way.
  EXPECT_GE(c.minRttUs, 4000u);
  EXPECT_GE(c.smoothedRttUs, c.minRttUs);
  EXPECT_GT(c.congestionWindowBytes, 0u);
  EXPECT_GT(c.handshakeTimeUs, 0u);

  // Once closed, the figures stay readable as they were at the end.
  client->closeConnections();
  ConnectionStatistics closed{};
  ASSERT_TRUE(client->getConnectionStatistics(&closed));
  EXPECT_GE(closed.bytesSent, c.bytesSent);
  EXPECT_EQ(closed.packetsLost, c.packetsLost);
}

TEST_F(ConnectionInsight, StatisticsNeedAConnectionAndAPlaceToGo) {
  startWatchedServer();
  auto client = makeClient({});
  ConnectionStatistics out{};
  EXPECT_FALSE(client->getConnectionStatistics(&out));
  ASSERT_TRUE(connect(*client));
  EXPECT_FALSE(client->getConnectionStatistics(nullptr));
  ASSERT_TRUE(client->getConnectionStatistics(&out));
  EXPECT_GT(out.packetsSent, 0u);
  EXPECT_EQ(out.packetsLost, 0u);
}

// Each congestion control, on both ends, carries an echo whole over a lossy
// path.
TEST_F(ConnectionInsight, EveryCongestionControlCarriesAnEchoWholeOverALossyPath) {
  for (const char* name : {"cubic", "reno", "bbr", "bbr2"}) {
    SCOPED_TRACE(name);
    ServerConfig config;
    config.congestionControl = name;
    startWatchedServer(config);
    startLink(0.02, 31);
    inbox.clear();
    auto client = makeClient({"vid_"});
    client->setCongestionControl(name);
    ASSERT_TRUE(connectThroughLink(*client));
    echo(*client, 50, 4000);
    const std::string want = "vid_" + [] {
      std::string all;
      for (int i = 0; i < 50; ++i) all += text(4000, 'a');
      return all;
    }();
    EXPECT_TRUE(inbox.bytes("vid_") == want);
    ConnectionStatistics stats{};
    ASSERT_TRUE(client->getConnectionStatistics(&stats));
    EXPECT_GT(stats.congestionWindowBytes, 0u);
    client.reset();
    link->stop();
    server->stop();
  }
}

// The qlog files of one connection, one per side, named by the hex of the
// id that side chose: JSON-SEQ (each record a record separator, then one
// JSON text), the trace header first, then the connection's packet events.
TEST_F(ConnectionInsight, EachSideWritesOneQlogFileOfJsonSeqRecordsWithPacketEvents) {
  ServerConfig config;
  config.qlogDir = (dir / "server-qlog").string();
  startWatchedServer(config);
  auto client = std::make_unique<TavoQuicClient>((dir / "log").c_str(), "info", true, 0);
  client->setCaCertificateFile(certs.caFile.c_str());
  client->setQlogDirectory((dir / "client-qlog").c_str());
  client->registerCallback("vid_", inbox.sink("vid_"));
  ASSERT_TRUE(client->initialize());
  ASSERT_TRUE(connect(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  ASSERT_TRUE(client->send(reinterpret_cast<const unsigned char*>("hello"), 5, 0, "vid_"));
  ASSERT_TRUE(eventually([&] { return inbox.bytes("vid_") == "vid_hello"; }));
  // The files are complete once the engines have let go of the connections.
  client.reset();
  server->stop();

  for (const char* side : {"client", "server"}) {
    SCOPED_TRACE(side);
    std::vector<std::filesystem::path> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(dir / (std::string(side) + "-qlog")))
      files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex("[0-9a-f]{36}_" + std::string(side) + "\\.sqlog")))
        << files[0];
    const std::string content = readFile(files[0]);
    ASSERT_FALSE(content.empty());
    ASSERT_EQ(content[0], '\x1e');
    std::vector<std::string_view> records;
    std::string_view rest(content);
    while (!rest.empty()) {
      rest.remove_prefix(1);  // the separator
      const size_t next = rest.find('\x1e');
      records.push_back(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    }
    size_t sent = 0, received = 0, invalid = 0;
    for (const auto& r : records) {
      if (!JsonCheck::isValue(r)) ++invalid;
      if (r.find("\"name\":\"transport:packet_sent\"") != std::string_view::npos) ++sent;
      if (r.find("\"name\":\"transport:packet_received\"") != std::string_view::npos) ++received;
    }
    EXPECT_EQ(invalid, 0u) << records.size() << " records";
    EXPECT_NE(records[0].find("\"qlog_format\":\"JSON-SEQ\""), std::string_view::npos);
    EXPECT_NE(records[0].find(side), std::string_view::npos);
    EXPECT_GT(sent, 3u);
    EXPECT_GT(received, 3u);
  }
}

// The key log: NSS format lines for the four TLS 1.3 traffic secrets of
// each side, appended to what the file held, in a file only its owner may
// read; files others may read, and symbolic links, are refused. Named by
// the host (setKeyLogFile) and the server (--key-log-file), never by the
// environment.
class KeyLog : public ConnectionInsight {
 protected:
  // One connection, the client logging to clientPath, the server to
  // serverPath (empty: none).
  void connectLogging(const std::filesystem::path& clientPath,
                      const std::filesystem::path& serverPath) {
    ServerConfig config;
    config.keyLogFile = serverPath.string();
    startWatchedServer(config);
    auto client = std::make_unique<TavoQuicClient>((dir / "log").c_str(), "info", true, 0);
    client->setCaCertificateFile(certs.caFile.c_str());
    client->setKeyLogFile(clientPath.c_str());
    ASSERT_TRUE(client->initialize());
    ASSERT_TRUE(connect(*client));
    client.reset();
    server->stop();
  }
  std::string clientLog() { return readFile(dir / "log" / "log.log"); }
};

TEST_F(KeyLog, EverySecretOfBothSidesIsAppendedAsAnNssLineToAnOwnerOnlyFile) {
  const auto path = dir / "keys.log";
  {
    std::ofstream earlier(path);
    earlier << "# kept\n";
  }
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(setenv("SSLKEYLOGFILE", (dir / "from-environment.log").c_str(), 1), 0);
  connectLogging(path, path);
  unsetenv("SSLKEYLOGFILE");
  EXPECT_FALSE(std::filesystem::exists(dir / "from-environment.log"));
  EXPECT_NE(clientLog().find("TLS secrets are logged to " + path.string()), std::string::npos);
  const std::string content = readFile(path);
  ASSERT_EQ(content.rfind("# kept\n", 0), 0u) << "earlier content lost";
  std::map<std::string, int> labels;
  std::set<std::string> randoms;
  std::istringstream lines(content.substr(7));
  const std::regex format("([A-Z_0-9]+) ([0-9a-f]{64}) ([0-9a-f]{64}|[0-9a-f]{96})");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, format)) << line;
    ++labels[m[1]];
    randoms.insert(m[2]);
  }
  for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                            "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"}) {
    EXPECT_EQ(labels[label], 2) << label << ": once from the client, once from the server";
  }
  EXPECT_EQ(randoms.size(), 1u) << "both sides name the one ClientHello";

  const auto fresh = dir / "fresh.log";
  connectLogging(fresh, "");
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(readFile(fresh).find("CLIENT_TRAFFIC_SECRET_0 "), std::string::npos);
}

// Each file the client refuses: logged at ERR, left as it was, and the
// connection goes on without a key log. The server refuses it at start.
TEST_F(KeyLog, FilesOthersCouldReadAndSymbolicLinksAreRefused) {
  const auto target = dir / "elsewhere";
  { std::ofstream(target) << ""; }
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  const auto link = dir / "link.log";
  std::filesystem::create_symlink(target, link);
  const auto shared = dir / "shared.log";
  { std::ofstream(shared) << ""; }
  ASSERT_EQ(chmod(shared.c_str(), 0644), 0);
  const auto group = dir / "group.log";
  { std::ofstream(group) << ""; }
  ASSERT_EQ(chmod(group.c_str(), 0640), 0);
  for (const auto& path : {link, shared, group}) {
    connectLogging(path, "");
    EXPECT_NE(clientLog().find("Key log file " + path.string() + " refused"), std::string::npos)
        << path;
    EXPECT_EQ(readFile(path), "") << path;
    EXPECT_EQ(readFile(target), "") << path;

    ServerConfig config;
    config.port = 0;
    config.keyLogFile = path.string();
    ReferenceServer refusing(config, certs, [](const std::string&) {});
    std::string error;
    EXPECT_FALSE(refusing.start(error)) << path;
    EXPECT_NE(error.find("key log file"), std::string::npos) << error;
  }
  struct stat st {};
  ASSERT_EQ(stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "a refused file is left as it was";
}

}  // namespace
}  // namespace tavo::test
