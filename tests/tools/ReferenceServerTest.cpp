#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ChildProcess.h"
#include "PushPattern.h"
#include "ServerTestFixture.h"

namespace tavo::test {
namespace {

uint64_t le64(const std::vector<uint8_t>& b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<size_t>(i)];
  return v;
}

// One content-information exchange: the 12-byte "rqcl" request, then all
// bytes until the server closes (at most two seconds).
std::string queryContent(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  const uint8_t request[12] = {'r', 'q', 'c', 'l'};
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, request, sizeof request, 0) == sizeof request) {
    char buf[1024];
    pollfd p{fd, POLLIN, 0};
    for (ssize_t n; poll(&p, 1, 2000) > 0 && (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

using ReferenceServerTest = ServerTestFixture;

TEST_F(ReferenceServerTest, EchoSendsEveryByteBackAndAnswersFinWithFin) {
  startServer({});
  ClientConnection& c = connect();
  EXPECT_EQ(c.alpn(), "player");
  const std::vector<size_t> sizes = {0, 1, 1200, 300000};
  std::vector<std::vector<uint8_t>> sent;
  std::vector<int> ids;
  for (size_t i = 0; i < sizes.size(); ++i) {
    sent.push_back(randomBytes(sizes[i], static_cast<uint32_t>(i)));
    ids.push_back(c.send(sent.back().data(), sent.back().size()));
    ASSERT_GE(ids.back(), 0);
  }
  ASSERT_TRUE(c.waitStreams(30s));
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto r = c.result(ids[i]);
    EXPECT_TRUE(r.peerFinished) << "stream of " << sizes[i];
    EXPECT_FALSE(r.aborted);
    EXPECT_TRUE(r.data == sent[i]) << "echo of " << sizes[i] << " bytes differs";
  }
}

// A client that sends and never reads its echo: the echo's unacknowledged
// backlog stops at the server's limit, the server stops reading, and flow
// control holds the client back, so what the client gets rid of stops at the
// sum of the windows and the server never holds more than its limit.
TEST_F(ReferenceServerTest, EchoToAClientThatNeverReadsStaysWithinTheFlowControlWindows) {
  ServerConfig config;
  config.echoBacklogLimit = 1u << 20;
  config.streamRecvWindow = 1u << 20;
  std::mutex m;
  uint64_t peakBacklog = 0;  // under m
  int pauses = 0;            // under m
  ReferenceServer::Events events;
  events.echoPaused = [&](bool paused, uint64_t backlog) {
    std::lock_guard lock(m);
    peakBacklog = std::max(peakBacklog, backlog);
    if (paused) ++pauses;
  };
  startServer(config, events);
  ClientConnection& c = connect();
  ClientConnection::SendOptions options;
  options.read = false;
  options.keep = false;
  constexpr uint64_t kOffered = 40u << 20;
  const int id = c.send(nullptr, kOffered, options);
  ASSERT_GE(id, 0);
  // Until the client's progress stops for a second (at most 20 s).
  uint64_t sent = 0;
  int still = 0;
  for (int i = 0; i < 80 && still < 4; ++i) {
    std::this_thread::sleep_for(250ms);
    const uint64_t now = c.result(id).sent;
    still = now == sent ? still + 1 : 0;
    sent = now;
  }
  EXPECT_EQ(still, 4) << "the client kept sending: " << sent << " bytes";
  // The server's window (1 MiB), its echo backlog (1 MiB), the client's own
  // window (8 MiB) and the client's window of sends (about 12 MiB in all);
  // without pausing the client gets rid of all 40 MiB.
  EXPECT_LT(sent, uint64_t{16} << 20);
  std::lock_guard lock(m);
  EXPECT_GE(pauses, 1);
  EXPECT_LE(peakBacklog, config.echoBacklogLimit + (64u << 10));
}

TEST_F(ReferenceServerTest, SinkAnswersFinWithTheLittleEndianCount) {
  ServerConfig config;
  config.mode = ServerMode::kSink;
  startServer(config);
  ClientConnection& c = connect();
  const std::vector<uint64_t> sizes = {0, 5, 3'000'000};
  std::vector<int> ids;
  for (uint64_t size : sizes) ids.push_back(c.send(nullptr, size));  // pattern bytes
  ASSERT_TRUE(c.waitStreams(60s));
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto r = c.result(ids[i]);
    ASSERT_EQ(r.data.size(), 8u) << "reply to " << sizes[i];
    EXPECT_EQ(le64(r.data), sizes[i]);
    EXPECT_TRUE(r.peerFinished);
  }
}

// Reports let a client that keeps its stream open learn what arrived.
TEST_F(ReferenceServerTest, SinkWithAReportUnitTellsTheCountAfterTheNameAsItPassesEachUnit) {
  ServerConfig config;
  config.mode = ServerMode::kSink;
  config.sinkReport = 1000;
  startServer(config);
  ClientConnection& c = connect();
  std::vector<uint8_t> data = randomBytes(4 + 3500, 3);
  std::memcpy(data.data(), "vid_", 4);
  const int id = c.send(data.data(), data.size());
  ASSERT_TRUE(c.waitStreams(30s));
  const auto r = c.result(id);
  ASSERT_TRUE(r.peerFinished);
  ASSERT_EQ(r.data.size() % 8, 0u);
  std::vector<uint64_t> counts;
  for (size_t i = 0; i < r.data.size(); i += 8)
    counts.push_back(le64(std::vector<uint8_t>(r.data.begin() + i, r.data.begin() + i + 8)));
  // A receive may pass two units at once: one report, of the larger count.
  ASSERT_GE(counts.size(), 2u);
  EXPECT_EQ(counts.back(), data.size()) << "the count at FIN takes every byte";
  counts.pop_back();
  EXPECT_GE(counts.back(), 3000u);
  EXPECT_LE(counts.back(), 3500u);
  for (size_t i = 1; i < counts.size(); ++i) EXPECT_GT(counts[i] / 1000, counts[i - 1] / 1000);
}

// The server's clock is the client's (one machine): each message's delay
// is at least the age its stamp gave it before the send, and the report
// lists every message by stream.
TEST_F(ReferenceServerTest, StampModeReportsEachMessagesOneWayDelayOnTheReportStream) {
  ServerConfig config;
  config.mode = ServerMode::kStamp;
  startServer(config);
  ClientConnection& c = connect();
  const auto nowNs = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  constexpr uint64_t kAgeNs = 50'000'000;  // each stamp is this much older than its send
  std::vector<uint8_t> stream = {'d', 'p', 't', 'h'};
  const uint32_t sizes[] = {16, 300'000, 1000};
  const uint64_t before = nowNs();
  for (uint32_t n = 0; n < 3; ++n) {
    std::vector<uint8_t> m(sizes[n], 0);
    const uint64_t sent = nowNs() - kAgeNs;
    std::memcpy(m.data(), &n, 4);
    std::memcpy(m.data() + 4, &sizes[n], 4);
    std::memcpy(m.data() + 8, &sent, 8);
    stream.insert(stream.end(), m.begin(), m.end());
  }
  (void)c.send(stream.data(), stream.size());
  ASSERT_TRUE(c.waitStreams(30s));
  const uint64_t longest = nowNs() - before + kAgeNs;
  const uint8_t ask[] = {'r', 'p', 't', '_', '?'};
  const int report = c.send(ask, sizeof ask);
  ASSERT_TRUE(c.waitStreams(30s));
  const auto r = c.result(report);
  ASSERT_TRUE(r.peerFinished);
  std::istringstream in(std::string(r.data.begin(), r.data.end()));
  std::string word, name;
  uint64_t count = 0, p50 = 0, p99 = 0, max = 0;
  ASSERT_TRUE(in >> word >> name >> count >> p50 >> p99 >> max);
  EXPECT_EQ(name, "dpth");
  EXPECT_EQ(count, 3u);
  for (uint32_t n = 0; n < 3; ++n) {
    uint64_t number = 0, sent = 0, delay = 0;
    ASSERT_TRUE(in >> number >> sent >> delay);
    EXPECT_EQ(number, n);
    EXPECT_GE(delay, kAgeNs);
    EXPECT_LE(delay, longest);
  }
  EXPECT_GE(p50, kAgeNs);
  EXPECT_LE(max, longest);
  ASSERT_TRUE(in >> word);
  EXPECT_EQ(word, "end");
}

TEST_F(ReferenceServerTest, PushSendsThePatternInSendsOfAnySize) {
  for (uint64_t message : {100u, 200'000u}) {
    ServerConfig config;
    config.mode = ServerMode::kPush;
    config.pushStreams = 1;
    config.pushBytes = 450'001;
    config.pushMessage = message;
    startServer(config);
    ClientConnection& c = connect();
    ASSERT_TRUE(c.waitStreams(30s, 1)) << message;
    const auto pushed = c.peerStreams();
    ASSERT_EQ(pushed.size(), 1u);
    ASSERT_EQ(pushed[0].data.size(), config.pushBytes) << message;
    size_t bad = 0;
    for (size_t i = 0; i < pushed[0].data.size(); ++i)
      bad += pushed[0].data[i] != server::PushPattern::byteAt(i);
    EXPECT_EQ(bad, 0u) << message;
    clients_.clear();
    server_->stop();
  }
}

TEST_F(ReferenceServerTest, PushOpensStreamsCarryingThePatternThenFin) {
  ServerConfig config;
  config.mode = ServerMode::kPush;
  config.pushStreams = 3;
  config.pushBytes = 200'000;  // not a multiple of the chunk size
  startServer(config);
  ClientConnection& c = connect();
  const bool ended = c.waitStreams(30s, 3);
  const auto pushed = c.peerStreams();
  for (const auto& r : pushed) {
    if (!ended)
      ADD_FAILURE() << "pushed stream: received " << r.received << " finished " << r.peerFinished
                    << " complete " << r.complete;
  }
  ASSERT_TRUE(ended);
  ASSERT_EQ(pushed.size(), 3u);
  for (const auto& r : pushed) {
    EXPECT_TRUE(r.peerFinished);
    ASSERT_EQ(r.data.size(), config.pushBytes);
    size_t bad = 0;
    for (size_t i = 0; i < r.data.size(); ++i) bad += r.data[i] != server::PushPattern::byteAt(i);
    EXPECT_EQ(bad, 0u);
  }
  // Client streams are echoed in push mode.
  const std::vector<uint8_t> data = randomBytes(1000, 9);
  const int id = c.send(data.data(), data.size());
  ASSERT_TRUE(c.waitStreams(30s, 3));
  EXPECT_TRUE(c.result(id).data == data);
}

TEST_F(ReferenceServerTest, SelectsAnOfferedAlpnAndRefusesAClientWithoutOne) {
  startServer({});
  const struct {
    std::vector<std::string> offered;
    std::string chosen;  // empty: refused
  } cases[] = {
      {{"h3", "kinect"}, "kinect"},
      {{"cg"}, "cg"},
      {{"h3-29", "hq-29", "h3", "h2", "player"}, "player"},
      {{"h3", "h2"}, ""},
  };
  for (const auto& c : cases) {
    ClientOptions options;
    options.alpns = c.offered;
    ClientSession& s = session(options);
    ClientConnection conn(s);
    const bool connected = conn.connect("127.0.0.1", server_->port(), 20s);
    EXPECT_EQ(connected, !c.chosen.empty()) << c.offered.back();
    if (connected) {
      EXPECT_EQ(conn.alpn(), c.chosen);
    } else {
      EXPECT_TRUE(conn.waitClosed(20s));
      EXPECT_TRUE(QUIC_FAILED(conn.transportStatus()));
    }
  }
}

TEST_F(ReferenceServerTest, PrintsOneSummaryPerConnectionWithStreamsByTheirFirstBytes) {
  startServer({});
  {
    ClientConnection& c = connect();
    const std::string a = "vid_frame-one", b = "vid_frame-two", d = "imu_x", e = "ab";
    for (const std::string* s : {&a, &b, &d, &e})
      c.send(reinterpret_cast<const uint8_t*>(s->data()), s->size());
    ASSERT_TRUE(c.waitStreams(20s));
    c.shutdown();
    ASSERT_TRUE(c.waitClosed(20s));
  }
  const auto lines = waitSummaries(1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  for (const char* part :
       {"alpn=player", "streams=4", "vid_ x2", "imu_ x1", "ab x1", "bytes_in=33", "bytes_out=33"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " missing in: " << line;
  }
}

TEST_F(ReferenceServerTest, ReportsABusyPortAndAnUnreadableCertificate) {
  startServer({});
  ServerConfig same;
  same.port = server_->port();
  ReferenceServer second(same, certs_, nullptr);
  std::string error;
  EXPECT_FALSE(second.start(error));
  EXPECT_NE(error.find("already in use"), std::string::npos) << error;

  std::ofstream(dir_ + "/bad.pem") << "-----BEGIN CERTIFICATE-----\nnope\n";
  for (const std::string& cert : {dir_ + "/bad.pem", dir_ + "/none.pem"}) {
    ReferenceServer broken({}, {cert, certs_.keyFile, ""}, nullptr);
    error.clear();
    EXPECT_FALSE(broken.start(error));
    EXPECT_NE(error.find(cert), std::string::npos) << error;
    EXPECT_EQ(broken.port(), 0);
  }
}

TEST_F(ReferenceServerTest, IdleTimeoutClosesAQuietClientUnlessItSendsKeepAlives) {
  ServerConfig config;
  config.idleTimeoutMs = 400;
  startServer(config);
  ClientOptions keepAlive;
  keepAlive.keepAliveMs = 100;
  ClientConnection& quiet = connect();
  ClientConnection& alive = connect(keepAlive);
  EXPECT_TRUE(quiet.waitClosed(10s)) << "idle connection was not closed";
  EXPECT_FALSE(alive.closed());
  const std::vector<uint8_t> data = {1, 2, 3};
  const int id = alive.send(data.data(), data.size());
  ASSERT_TRUE(alive.waitStreams(10s));
  EXPECT_TRUE(alive.result(id).data == data);
}

TEST_F(ReferenceServerTest, CloseAfterEndsEachConnectionWithinItsWindowAfterTheHandshake) {
  ServerConfig config;
  config.closeAfterMinMs = 100;
  config.closeAfterMaxMs = 150;
  startServer(config);
  std::vector<ClientConnection*> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(&connect());
  for (ClientConnection* c : clients) {
    ASSERT_TRUE(c->waitClosed(10s));
    const auto lived = ClientConnection::Clock::now() - c->connectedAt();
    // The server starts the time at its own end of the handshake, after the
    // client's.
    EXPECT_GE(lived, 100ms);
    EXPECT_EQ(c->transportStatus(), QUIC_STATUS_SUCCESS) << "closed by the server, not idle";
  }
  EXPECT_EQ(waitSummaries(3).size(), 3u);
}

// The command-line server: ready file, content port, signals, exit codes.
class ServerProcessTest : public ServerTestFixture {
 protected:
  std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a = {TAVO_SERVER_BINARY, "--port", "0", "--state-dir",
                                  dir_ + "/state"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::string log() {
    std::ifstream in(dir_ + "/log");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Reads "key=value" lines of the ready file once it appears.
  bool readReady(uint16_t& quic, uint16_t& content) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(dir_ + "/ready");
      std::string line;
      quic = content = 0;
      while (std::getline(in, line)) {
        if (line.rfind("quic=", 0) == 0) quic = static_cast<uint16_t>(std::stoi(line.substr(5)));
        if (line.rfind("content=", 0) == 0)
          content = static_cast<uint16_t>(std::stoi(line.substr(8)));
      }
      if (quic) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(ServerProcessTest, WritesReadyPortsServesQuicAndContentAndStopsOnSigterm) {
  ChildProcess p;
  ASSERT_TRUE(
      p.start(args({"--content-port", "0", "--ready-file", dir_ + "/ready"}), dir_ + "/log"));
  uint16_t quic = 0, content = 0;
  ASSERT_TRUE(readReady(quic, content)) << log();
  ASSERT_NE(content, 0);
  const std::string reply = queryContent(content);
  ASSERT_GT(reply.size(), 16u);
  EXPECT_EQ(reply.substr(0, 4), "rscl");
  EXPECT_NE(reply.find("reference server"), std::string::npos) << reply.substr(16);
  {
    ClientOptions options;
    options.caFile = dir_ + "/state/ca.pem";  // written by the server on first start
    ClientConnection& c = connect(options, quic);
    const std::vector<uint8_t> data = randomBytes(5000, 1);
    const int id = c.send(data.data(), data.size());
    ASSERT_TRUE(c.waitStreams(20s));
    EXPECT_TRUE(c.result(id).data == data);
  }
  clients_.clear();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10000), 0) << log();
  EXPECT_NE(log().find("connection 1: alpn=player"), std::string::npos) << log();
}

TEST_F(ServerProcessTest, ExitsWithAClearMessageOnBusyPortOrBadCertificate) {
  startServer({});
  std::ofstream(dir_ + "/bad.pem") << "garbage";
  const struct {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--port", std::to_string(server_->port())}, "already in use"},
      {{"--cert", dir_ + "/bad.pem", "--key", certs_.keyFile}, "bad.pem"},
      {{"--cert", dir_ + "/missing.pem", "--key", certs_.keyFile}, "cannot read certificate"},
      {{"--mode", "nope"}, "bad value"},
  };
  for (const auto& c : cases) {
    ChildProcess p;
    ASSERT_TRUE(p.start(args(c.extra), dir_ + "/log"));
    const int status = p.wait(10000);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "server kept running";
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
  }
}

}  // namespace
}  // namespace tavo::test
