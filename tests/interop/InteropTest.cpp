// The interop table: the library, through its public header only, against
// QUIC stacks we did not write. Each stack is a peer program with one command
// line (peers/README.md), started as a child process on a free loopback port;
// it reports each connection as one JSON line. One parameterised table: every
// row is a name, the peer's options and what the host does, and runs against
// every stack whose peer this build has (quic-go; quinn where its peer is
// built). A row a stack cannot do stays in the table, skipped with its reason.
// The last rows turn the direction round: the bundled reference server
// against the peer's client.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "CertificateStore.h"
#include "TavoQuicClient.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace tavo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quicclient::client::ConnectionState;
using quicclient::client::TavoQuicClient;

// The bulk rows' size: 64 MiB, less under the sanitizers.
constexpr size_t kBulkBytes = size_t{TAVO_INTEROP_BULK_MB} << 20;
const char* const kFiveNames[] = {"vid_", "imu_", "colr", "dpth", "occ_"};

// A QUIC stack under test: its name and its peer program.
struct Stack {
  std::string name;
  std::string binary;
};

std::vector<Stack> stacks() {
  std::vector<Stack> all;
#ifdef TAVO_PEER_QUICGO
  all.push_back({"quicgo", TAVO_PEER_QUICGO});
#endif
#ifdef TAVO_PEER_QUINN
  all.push_back({"quinn", TAVO_PEER_QUINN});
#endif
  // Peers built elsewhere, "name=binary,name=binary" (names of letters and
  // digits), for running the table binary against them by hand.
  if (const char* more = std::getenv("TAVO_INTEROP_PEERS")) {
    std::stringstream list(more);
    std::string item;
    while (std::getline(list, item, ',')) {
      const size_t eq = item.find('=');
      if (eq != std::string::npos && eq > 0)
        all.push_back({item.substr(0, eq), item.substr(eq + 1)});
    }
  }
  return all;
}

// Distinct pseudo-random bytes per seed, so that a stream's echo can only
// match its own data.
std::string pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// One JSON line of a peer, read field by field: its objects are flat but
// for "streams", which holds names and counts.
class Report {
 public:
  explicit Report(std::string line) : line_(std::move(line)) {}
  bool flag(const std::string& key) const {
    const size_t at = valueAt(key);
    return at != std::string::npos && line_.compare(at, 4, "true") == 0;
  }
  std::string text(const std::string& key) const {
    size_t at = valueAt(key);
    if (at == std::string::npos || line_[at] != '"') return {};
    const size_t end = line_.find('"', at + 1);
    return line_.substr(at + 1, end - at - 1);
  }
  uint64_t number(const std::string& key) const {
    const size_t at = valueAt(key);
    return at == std::string::npos ? 0 : std::strtoull(line_.c_str() + at, nullptr, 10);
  }
  // "streams": bytes per stream name.
  std::map<std::string, uint64_t> streams() const {
    std::map<std::string, uint64_t> out;
    size_t at = valueAt("streams");
    if (at == std::string::npos || line_[at] != '{') return out;
    const size_t end = line_.find('}', at);
    while ((at = line_.find('"', at)) < end) {
      const size_t close = line_.find('"', at + 1);
      const std::string name = line_.substr(at + 1, close - at - 1);
      out[name] = std::strtoull(line_.c_str() + close + 2, nullptr, 10);
      at = line_.find_first_of(",}", close);
    }
    return out;
  }
  uint64_t stream(const std::string& name) const {
    const auto all = streams();
    const auto it = all.find(name);
    return it == all.end() ? 0 : it->second;
  }
  const std::string& line() const { return line_; }

 private:
  size_t valueAt(const std::string& key) const {
    const std::string quoted = "\"" + key + "\":";
    const size_t at = line_.find(quoted);
    return at == std::string::npos ? at : at + quoted.size();
  }
  std::string line_;
};

// The JSON lines of a log whose "event" is event; other lines (a stack's
// own warnings) are skipped.
std::vector<Report> reportsIn(const fs::path& log, const std::string& event) {
  std::vector<Report> out;
  std::ifstream in(log);
  std::string line;
  const std::string tag = "\"event\":\"" + event + "\"";
  while (std::getline(in, line)) {
    if (line.rfind('{', 0) == 0 && line.find(tag) != std::string::npos) out.emplace_back(line);
  }
  return out;
}

// What the callbacks received, by stream name (datagrams under "dgram");
// written on engine threads.
class Inbox {
 public:
  quicclient::client::DataCallback sink(const std::string& name) {
    return [this, name](unsigned char* data, size_t size) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (name == "dgram") datagrams_.emplace_back(reinterpret_cast<const char*>(data), size);
      bytes_[name].append(reinterpret_cast<const char*>(data), size);
    };
  }
  size_t size(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    return bytes_[name].size();
  }
  std::string bytes(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    return bytes_[name];
  }
  std::vector<std::string> datagrams() {
    std::lock_guard<std::mutex> guard(mutex_);
    return datagrams_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    bytes_.clear();
    datagrams_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> bytes_;
  std::vector<std::string> datagrams_;
};

enum class Role { Player, Kinect, CG };
enum class Side {
  PeerServer,  // the library against the peer's server
  PeerClient,  // the reference server against the peer's client
};

class InteropTable;

// A row: its name, which side the peer plays and its options, what the
// test does, and the stacks that cannot do it, with the reason.
struct Row {
  std::string name;
  Side side;
  std::vector<std::string> peerOptions;
  void (*run)(InteropTable&);
  std::map<std::string, std::string> notApplicable;
};

// How GoogleTest (and so CTest's list) names a row's parameters.
void PrintTo(const Stack& stack, std::ostream* out) { *out << stack.name; }
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class InteropTable : public ::testing::TestWithParam<std::tuple<Stack, Row>> {
 public:
  const Stack& stack() const { return std::get<0>(GetParam()); }
  const Row& row() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(tavo::server::CertificateStore((dir / "certs").string()).ensure(certs, error))
        << error;
  }

  // The peer's server with the row's options (and more), on port (0: any);
  // its log (stdout and stderr) in peer<N>.log, one per start.
  void startPeer(const std::vector<std::string>& more = {}, uint16_t onPort = 0) {
    peerLog = dir / ("peer" + std::to_string(++peerStarts) + ".log");
    std::vector<std::string> argv = {
        stack().binary, "server",       "--listen", "127.0.0.1:" + std::to_string(onPort),
        "--cert",       certs.certFile, "--key",    certs.keyFile};
    argv.insert(argv.end(), row().peerOptions.begin(), row().peerOptions.end());
    argv.insert(argv.end(), more.begin(), more.end());
    peer = std::make_unique<ChildProcess>();
    ASSERT_TRUE(peer->start(argv, peerLog.string()));
    port = 0;
    ASSERT_TRUE(eventually([&] {
      const std::string log = readFile(peerLog);
      const size_t at = log.find("LISTENING ");
      if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
        port = static_cast<uint16_t>(std::stoi(log.substr(at + 10)));
      }
      return port != 0 || !peer->running();
    })) << readFile(peerLog);
    ASSERT_NE(port, 0) << "the peer did not start: " << readFile(peerLog);
  }
  // Ends the peer as a crash would, so that its successor starts afresh.
  void killPeer() {
    peer->signal(SIGKILL);
    peer->wait(5000);
  }
  std::vector<Report> reports() { return reportsIn(peerLog, "connection"); }
  // Waits until the peer has reported count connections.
  bool reported(size_t count) {
    return eventually([&] { return reports().size() >= count; });
  }

  // A client of the role that trusts the test's CA, with an inbox callback
  // for each of the five names and for datagrams; not yet initialised.
  std::unique_ptr<TavoQuicClient> makeClient(Role role = Role::Kinect) {
    auto client = std::make_unique<TavoQuicClient>((dir / "log").c_str(), "info", true, 0);
    if (role == Role::Player) client->setClientAsPlayer();
    if (role == Role::Kinect) client->setClientAsKinect();
    if (role == Role::CG) client->setClientAsCG();
    client->setCaCertificateFile(certs.caFile.c_str());
    for (const char* name : kFiveNames) client->registerCallback(name, inbox.sink(name));
    client->registerDatagramCallback(inbox.sink("dgram"));
    return client;
  }
  bool connect(TavoQuicClient& client) {
    return client.connect("127.0.0.1", port) && eventually([&] { return client.isConnected(); });
  }
  static bool send(TavoQuicClient& client, const std::string& name, const std::string& bytes,
                   int type = 0) {
    return client.send(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), type,
                       name.c_str());
  }
  // Sends bytes on the stream in messages of at most chunk bytes.
  static bool sendAll(TavoQuicClient& client, const std::string& name, const std::string& bytes,
                      size_t chunk = 256 << 10) {
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      if (!send(client, name, bytes.substr(at, chunk))) return false;
    }
    return true;
  }
  // Waits until the stream's echo is as long as expected, then compares.
  ::testing::AssertionResult echoed(const std::string& name, const std::string& expected,
                                    std::chrono::milliseconds patience = 90s) {
    if (!eventually([&] { return inbox.size(name) >= expected.size(); }, patience)) {
      return ::testing::AssertionFailure()
             << name << ": " << inbox.size(name) << " of " << expected.size() << " bytes came back";
    }
    const std::string got = inbox.bytes(name);
    if (got != expected) {
      size_t at = 0;
      while (at < std::min(got.size(), expected.size()) && got[at] == expected[at]) ++at;
      return ::testing::AssertionFailure()
             << name << ": " << got.size() << " bytes came back, the first difference at " << at;
    }
    return ::testing::AssertionSuccess();
  }
  std::string clientLog() { return readFile(dir / "log" / "log.log"); }

  // The reference server in a process of its own, for the peer's client.
  void startReferenceServer() {
    const std::string state = (dir / "state").string();
    const std::string ready = (dir / "ready").string();
    peerLog = dir / "server.log";
    peer = std::make_unique<ChildProcess>();
    ASSERT_TRUE(peer->start(
        {TAVO_SERVER_BINARY, "--port", "0", "--state-dir", state, "--ready-file", ready},
        peerLog.string()));
    port = 0;
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(ready);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("quic=", 0) == 0) port = static_cast<uint16_t>(std::stoi(line.substr(5)));
      }
      return port != 0;
    })) << readFile(peerLog);
  }
  // Runs the peer's client against the reference server with the row's
  // options; its exit status and its reports.
  std::vector<Report> runPeerClient(int& status) {
    const fs::path log = dir / "client.log";
    std::vector<std::string> argv = {stack().binary,  "client",
                                     "--connect",     "127.0.0.1:" + std::to_string(port),
                                     "--ca",          (dir / "state" / "ca.pem").string(),
                                     "--server-name", "localhost",
                                     "--alpn",        "kinect"};
    argv.insert(argv.end(), row().peerOptions.begin(), row().peerOptions.end());
    ChildProcess client;
    status = -1;
    if (!client.start(argv, log.string())) return {};
    status = client.wait(90'000);
    auto out = reportsIn(log, "client");
    if (status != 0) ADD_FAILURE() << "the peer's client: " << readFile(log);
    return out;
  }

  TempDir dir;
  tavo::server::CertificatePaths certs;
  std::unique_ptr<ChildProcess> peer;
  fs::path peerLog;
  int peerStarts = 0;
  uint16_t port = 0;
  Inbox inbox;
};

// ------------------------------------------------------------------ rows

// The peer's own close with application error 0 (a peer may add why).
bool closedByPeer(const Report& r) { return r.text("close").rfind("local: application 0", 0) == 0; }

// Every role's handshake, and the ALPN id the peer chose: the role's. An
// echo first, so that the peer's side of the handshake is done too.
template <Role role>
void handshake(InteropTable& t) {
  auto client = t.makeClient(role);
  ASSERT_TRUE(client->initialize());
  ASSERT_TRUE(t.connect(*client));
  ASSERT_TRUE(client->openStream("imu_"));
  ASSERT_TRUE(t.send(*client, "imu_", "hello"));
  EXPECT_TRUE(t.echoed("imu_", "imu_hello", 20s));
  client->closeConnections();
  ASSERT_TRUE(t.reported(1));
  const Report r = t.reports()[0];
  EXPECT_TRUE(r.flag("handshake")) << r.line();
  EXPECT_EQ(r.text("alpn"), role == Role::Player   ? "player"
                            : role == Role::Kinect ? "kinect"
                                                   : "cg")
      << r.line();
}

// kBulkBytes out on "vid_" and back, byte-exact.
void bulkOneStream(InteropTable& t) {
  auto client = t.makeClient();
  ASSERT_TRUE(client->initialize());
  ASSERT_TRUE(t.connect(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  const std::string data = pattern(kBulkBytes, 1);
  ASSERT_TRUE(t.sendAll(*client, "vid_", data));
  EXPECT_TRUE(t.echoed("vid_", "vid_" + data));
  client->closeConnections();
  ASSERT_TRUE(t.reported(1));
  EXPECT_EQ(t.reports()[0].stream("vid_"), kBulkBytes + 4) << t.reports()[0].line();
}

// kBulkBytes in all on the five named streams, each from a host thread of
// its own, each byte-exact.
void bulkFiveStreams(InteropTable& t) {
  auto client = t.makeClient();
  ASSERT_TRUE(client->initialize());
  ASSERT_TRUE(t.connect(*client));
  std::vector<std::string> data;
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(client->openStream(kFiveNames[i]));
    data.push_back(pattern(kBulkBytes / 5, 10 + i));
  }
  std::atomic<int> sent{0};
  std::vector<std::thread> hosts;
  for (int i = 0; i < 5; ++i) {
    hosts.emplace_back([&, i] {
      if (InteropTable::sendAll(*client, kFiveNames[i], data[i], 64 << 10)) ++sent;
    });
  }
  for (auto& h : hosts) h.join();
  EXPECT_EQ(sent.load(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(t.echoed(kFiveNames[i], kFiveNames[i] + data[i]));
  client->closeConnections();
  ASSERT_TRUE(t.reported(1));
  for (const char* name : kFiveNames)
    EXPECT_EQ(t.reports()[0].stream(name), kBulkBytes / 5 + 4) << t.reports()[0].line();
}

// setSessionResumption(on) where the client has it; false when it lacks the
// member and on is false (resumption is then always on).
template <typename Client>
bool setSessionResumption(Client& client, bool on) {
  if constexpr (requires { client.setSessionResumption(on); }) {
    client.setSessionResumption(on);
    return true;
  } else {
    return on;
  }
}

// connect, send, closeConnections, five times on one client object: every
// handshake comes up and every echo comes back.
template <bool resumption>
void connectFiveTimes(InteropTable& t) {
  auto client = t.makeClient();
  if (!setSessionResumption(*client, resumption)) {
    GTEST_SKIP() << "this library has no setSessionResumption(): resumption is always on";
  }
  ASSERT_TRUE(client->initialize());
  for (size_t i = 0; i < 5; ++i) {
    t.inbox.clear();
    ASSERT_TRUE(t.connect(*client)) << "connection " << i + 1;
    ASSERT_TRUE(client->openStream("imu_"));
    const std::string data = pattern(3000, static_cast<uint32_t>(i));
    ASSERT_TRUE(t.send(*client, "imu_", data));
    EXPECT_TRUE(t.echoed("imu_", "imu_" + data, 20s)) << "connection " << i + 1;
    client->closeConnections();
    ASSERT_TRUE(t.reported(i + 1)) << "connection " << i + 1;
  }
  const auto r = t.reports();
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_TRUE(r[i].flag("handshake")) << r[i].line();
    // With resumption the later ones resume from the ticket the one before
    // left (tickets without early data: the peer's default).
    if (resumption && i > 0) {
      EXPECT_TRUE(r[i].flag("resumed")) << r[i].line();
    } else if (!resumption) {
      EXPECT_FALSE(r[i].flag("resumed")) << r[i].line();
    }
  }
}

// A client with a ticket file, whose first connection leaves a ticket (waited for through the
// ticket file), closed once the peer has reported it.
void connectForTicket(InteropTable& t, std::unique_ptr<TavoQuicClient>* out) {
  const fs::path tickets = t.dir / "tickets";
  auto client = t.makeClient();
  client->setSessionTicketFile(tickets.c_str());
  ASSERT_TRUE(client->initialize());
  const size_t before = t.reports().size();
  ASSERT_TRUE(t.connect(*client));
  ASSERT_TRUE(eventually([&] { return fs::exists(tickets) && fs::file_size(tickets) > 0; }))
      << "no ticket came";
  client->closeConnections();
  ASSERT_TRUE(t.reported(before + 1));
  *out = std::move(client);
}

// connect(), then at once, before the handshake can be done, each stream
// with its messages (type 1: may go in 0-RTT); waits for every echo.
void sendRightAway(InteropTable& t, TavoQuicClient& client,
                   const std::map<std::string, std::string>& data,
                   const std::function<void()>& beforeClose = {}) {
  t.inbox.clear();
  ASSERT_TRUE(client.connect("127.0.0.1", t.port));
  for (const auto& [name, bytes] : data) {
    ASSERT_TRUE(client.openStream(name.c_str()));
    ASSERT_TRUE(t.send(client, name, bytes, 1));
  }
  ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
  for (const auto& [name, bytes] : data) EXPECT_TRUE(t.echoed(name, name + bytes, 30s));
  if (beforeClose) beforeClose();
  client.closeConnections();
}

// A first connection fetches a ticket; two more resume with it, each
// sending right away: the peer says each was resumed, whether its first
// data went early, and that every byte arrived.
//
// A server may take each ticket once (quinn's does): before a connection
// closes, the ticket it brought is replaced by the one it was given, which
// can come after the echo when the echo went out in 0.5-RTT.
void resumeTwice(InteropTable& t, size_t bytes, uint32_t seed, bool early) {
  std::unique_ptr<TavoQuicClient> client;
  connectForTicket(t, &client);
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path tickets = t.dir / "tickets";
  for (uint32_t i = 0; i < 2; ++i) {
    const std::string data = pattern(bytes, seed + i);
    const std::string used = readFile(tickets);
    sendRightAway(t, *client, {{"imu_", data}}, [&] {
      EXPECT_TRUE(eventually([&] { return readFile(tickets) != used; }))
          << "the resumed connection brought no new ticket";
    });
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(t.reported(i + 2));
    const Report r = t.reports()[i + 1];
    EXPECT_TRUE(r.flag("handshake")) << r.line();
    EXPECT_TRUE(r.flag("resumed")) << r.line();
    EXPECT_EQ(r.flag("early_data"), early) << r.line();
    EXPECT_EQ(r.stream("imu_"), data.size() + 4) << r.line();
  }
}

// A ticket that allows no early data (the peer's default): the resumed
// connection's first data waits for the handshake, which comes up.
void ticketWithoutEarlyData(InteropTable& t) { resumeTwice(t, 5000, 40, false); }

// The peer takes 0-RTT (--early-data): the resumed connections' first data
// goes early, by the peer's own account.
void earlyDataAccepted(InteropTable& t) { resumeTwice(t, 2000, 50, true); }

// The peer restarts on the same port with new ticket keys: the ticket of
// the one before is refused with its early data, which arrives whole after
// the handshake.
void earlyDataRefusedByRestartedPeer(InteropTable& t) {
  std::unique_ptr<TavoQuicClient> client;
  connectForTicket(t, &client);
  if (::testing::Test::HasFatalFailure()) return;
  const uint16_t samePort = t.port;
  t.killPeer();
  t.startPeer({}, samePort);
  ASSERT_EQ(t.port, samePort);
  const std::map<std::string, std::string> data = {{"imu_", pattern(1500, 60)},
                                                   {"vid_", pattern(200'000, 61)}};
  sendRightAway(t, *client, data);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(t.reported(1));
  const Report r = t.reports()[0];
  EXPECT_TRUE(r.flag("handshake")) << r.line();
  EXPECT_FALSE(r.flag("early_data")) << r.line();
  for (const auto& [name, bytes] : data) EXPECT_EQ(r.stream(name), bytes.size() + 4) << r.line();
}

// DATAGRAM frames (--datagrams) go out and come back whole.
void datagramEcho(InteropTable& t) {
  auto client = t.makeClient();
  ASSERT_TRUE(client->initialize());
  ASSERT_TRUE(t.connect(*client));
  ASSERT_TRUE(eventually([&] { return client->getMaxDatagramSize() > 0; }))
      << "the peer offered no DATAGRAM support";
  std::vector<std::string> sent;
  for (uint32_t i = 0; i < 20; ++i) {
    sent.push_back(pattern(std::min<size_t>(600, client->getMaxDatagramSize()), 70 + i));
    EXPECT_TRUE(client->sendDatagram(reinterpret_cast<const unsigned char*>(sent.back().data()),
                                     sent.back().size()));
    std::this_thread::sleep_for(5ms);
  }
  // Datagrams may be lost, even on loopback; most come back, none altered.
  (void)eventually([&] { return t.inbox.datagrams().size() >= sent.size(); }, 5s);
  const auto back = t.inbox.datagrams();
  EXPECT_GE(back.size(), sent.size() / 2);
  for (const auto& d : back) EXPECT_NE(std::find(sent.begin(), sent.end(), d), sent.end());
  client->closeConnections();
  ASSERT_TRUE(t.reported(1));
  EXPECT_GE(t.reports()[0].number("datagrams"), back.size()) << t.reports()[0].line();
}

// The peer asks for address validation with a Retry (--retry).
void retry(InteropTable& t) {
  auto client = t.makeClient();
  ASSERT_TRUE(client->initialize());
  ASSERT_TRUE(t.connect(*client));
  ASSERT_TRUE(client->openStream("imu_"));
  const std::string data = pattern(10'000, 80);
  ASSERT_TRUE(t.send(*client, "imu_", data));
  EXPECT_TRUE(t.echoed("imu_", "imu_" + data, 20s));
  client->closeConnections();
  ASSERT_TRUE(t.reported(1));
  EXPECT_TRUE(t.reports()[0].flag("handshake")) << t.reports()[0].line();
}

// The peer closes each connection 400 ms after its handshake
// (--close-after-ms 400). With reconnect on, the client connects again and
// the host's stream goes on over each new connection.
void serverCloseReconnects(InteropTable& t) {
  std::atomic<int> connected{0};
  auto client = t.makeClient();
  client->setReconnect(true, 500);
  client->setConnectionStateCallback([&](ConnectionState state, const char*) {
    if (state == ConnectionState::Connected) ++connected;
  });
  ASSERT_TRUE(client->initialize());
  ASSERT_TRUE(t.connect(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  const std::string message = pattern(8 << 10, 90);
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(t.send(*client, "vid_", message));
    std::this_thread::sleep_for(5ms);
  }
  const size_t before = t.inbox.size("vid_");
  EXPECT_TRUE(eventually([&] { return connected.load() >= 3; }));
  EXPECT_TRUE(eventually([&] { return client->isConnected(); }));
  EXPECT_TRUE(t.send(*client, "vid_", message));
  EXPECT_TRUE(eventually([&] { return t.inbox.size("vid_") > before; }))
      << "nothing came back after the reconnects";
  client->closeConnections();
  ASSERT_TRUE(t.reported(3));
  size_t streamed = 0;
  for (const auto& r : t.reports()) {
    if (r.stream("vid_") > 0) ++streamed;
  }
  EXPECT_GE(streamed, 3u) << "the stream did not go on over the new connections";
  EXPECT_TRUE(closedByPeer(t.reports()[0])) << t.reports()[0].line();
}

// With reconnect off the server's close ends the connection: isConnected()
// turns false and the reason is logged.
void serverCloseEnds(InteropTable& t) {
  auto client = t.makeClient();
  ASSERT_TRUE(client->initialize());
  ASSERT_TRUE(t.connect(*client));
  EXPECT_TRUE(eventually([&] { return !client->isConnected(); }));
  EXPECT_TRUE(eventually([&] {
    return t.clientLog().find("Connection shut down by peer: application error code 0") !=
           std::string::npos;
  })) << t.clientLog();
  ASSERT_TRUE(t.reported(1));
  EXPECT_TRUE(closedByPeer(t.reports()[0])) << t.reports()[0].line();
}

// The peer resets each stream once 64 KiB arrived on it
// (--reset-stream-after-bytes 65536): the client logs it and goes on, and
// another stream still echoes.
void streamResetByPeer(InteropTable& t) {
  auto client = t.makeClient();
  ASSERT_TRUE(client->initialize());
  ASSERT_TRUE(t.connect(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  ASSERT_TRUE(client->openStream("imu_"));
  ASSERT_TRUE(t.sendAll(*client, "vid_", pattern(512 << 10, 100), 32 << 10));
  EXPECT_TRUE(eventually([&] {
    return t.clientLog().find("Stream vid_ reset by the server: error code 1") != std::string::npos;
  })) << t.clientLog();
  EXPECT_LT(t.inbox.size("vid_"), (512u << 10) + 4);
  const std::string data = pattern(2000, 101);
  ASSERT_TRUE(t.send(*client, "imu_", data));
  EXPECT_TRUE(t.echoed("imu_", "imu_" + data, 20s));
  EXPECT_TRUE(client->isConnected());
  // The reset stream still takes the host's sends.
  EXPECT_TRUE(t.send(*client, "vid_", data));
  client->closeConnections();
  ASSERT_TRUE(t.reported(1));
  EXPECT_EQ(t.reports()[0].stream("imu_"), data.size() + 4) << t.reports()[0].line();
}

// The other direction: the reference server against the peer's client.
void referenceServerEcho(InteropTable& t) {
  t.startReferenceServer();
  int status = -1;
  const auto r = t.runPeerClient(status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].flag("handshake")) << r[0].line();
  EXPECT_EQ(r[0].text("alpn"), "kinect") << r[0].line();
  EXPECT_TRUE(r[0].flag("echo_ok")) << r[0].line();
}

// With early data, the server takes it on at least one resumed connection,
// and every resumed one is whole either way: a client that counts a
// ticket's age in whole seconds (rustls) is refused 0-RTT by GnuTLS's
// anti-replay check whenever a second boundary falls between the ticket and
// its use, as its age then exceeds the server's own count.
template <bool earlyData>
void referenceServerResumes(InteropTable& t, size_t connections) {
  t.startReferenceServer();
  int status = -1;
  const auto r = t.runPeerClient(status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(r.size(), connections);
  size_t early = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_TRUE(r[i].flag("echo_ok")) << r[i].line();
    EXPECT_EQ(r[i].flag("resumed"), i > 0) << r[i].line();
    if (i == 0) {
      EXPECT_FALSE(r[i].flag("early_data")) << r[i].line();
    }
    early += r[i].flag("early_data");
  }
  if (earlyData) {
    EXPECT_GE(early, 1u) << "no resumed connection's early data was taken";
  } else {
    EXPECT_EQ(early, 0u);
  }
}

std::string mib(size_t bytes) { return std::to_string(bytes >> 20) + "MiB"; }

std::vector<Row> rows() {
  const std::string bulk = mib(kBulkBytes);
  return {
      {"HandshakePlayer", Side::PeerServer, {}, handshake<Role::Player>, {}},
      {"HandshakeKinect", Side::PeerServer, {}, handshake<Role::Kinect>, {}},
      {"HandshakeCg", Side::PeerServer, {}, handshake<Role::CG>, {}},
      {"Echo" + bulk + "OneStream", Side::PeerServer, {}, bulkOneStream, {}},
      {"Echo" + bulk + "FiveStreamsFiveThreads", Side::PeerServer, {}, bulkFiveStreams, {}},
      {"ConnectSendCloseFiveTimesResumptionOff", Side::PeerServer, {}, connectFiveTimes<false>, {}},
      {"ConnectSendCloseFiveTimesResumptionOn", Side::PeerServer, {}, connectFiveTimes<true>, {}},
      {"TicketWithoutEarlyData", Side::PeerServer, {}, ticketWithoutEarlyData, {}},
      {"EarlyDataAccepted", Side::PeerServer, {"--early-data"}, earlyDataAccepted, {}},
      {"EarlyDataRefusedByRestartedPeer",
       Side::PeerServer,
       {"--early-data"},
       earlyDataRefusedByRestartedPeer,
       {}},
      {"DatagramEcho", Side::PeerServer, {"--datagrams"}, datagramEcho, {}},
      {"Retry", Side::PeerServer, {"--retry"}, retry, {}},
      {"ServerCloseReconnectOn",
       Side::PeerServer,
       {"--close-after-ms", "400"},
       serverCloseReconnects,
       {}},
      {"ServerCloseReconnectOff",
       Side::PeerServer,
       {"--close-after-ms", "300"},
       serverCloseEnds,
       {}},
      {"StreamResetByPeer",
       Side::PeerServer,
       {"--reset-stream-after-bytes", "65536"},
       streamResetByPeer,
       {}},
      {"ReferenceServerEchoesPeerClient",
       Side::PeerClient,
       {"--bytes", std::to_string(kBulkBytes / 16)},
       referenceServerEcho,
       {}},
      {"ReferenceServerResumesPeerClient",
       Side::PeerClient,
       {"--connections", "3", "--bytes", "100000"},
       [](InteropTable& t) { referenceServerResumes<false>(t, 3); },
       {}},
      {"ReferenceServerTakesPeerClientEarlyData",
       Side::PeerClient,
       {"--connections", "4", "--bytes", "100000", "--early-data"},
       [](InteropTable& t) { referenceServerResumes<true>(t, 4); },
       {}},
  };
}

TEST_P(InteropTable, Row) {
  const auto reason = row().notApplicable.find(stack().name);
  if (reason != row().notApplicable.end()) GTEST_SKIP() << stack().name << ": " << reason->second;
  if (row().side == Side::PeerServer) {
    startPeer();
    if (HasFatalFailure()) return;
  }
  row().run(*this);
  if (HasFailure() && !peerLog.empty()) {
    const std::string log = readFile(peerLog);
    std::cerr << "The peer's log (its last 4 KiB):\n"
              << log.substr(log.size() > 4096 ? log.size() - 4096 : 0) << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Stacks, InteropTable,
                         ::testing::Combine(::testing::ValuesIn(stacks()),
                                            ::testing::ValuesIn(rows())),
                         [](const ::testing::TestParamInfo<InteropTable::ParamType>& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(InteropTable);

}  // namespace
}  // namespace tavo::test
