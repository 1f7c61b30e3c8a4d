// Reconnect end to end: a client with reconnect on streams numbered messages
// on two named streams through the link emulator while the server stops and
// comes back, dies without a word, loses its path past the idle time-out, or
// closes every connection after a while. What the server read, stream by
// stream, must hold every message, byte-exact, in order per stream except
// that a stream on a new connection may start with the last messages of the
// one before (the duplicates the client's header allows).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndFixture.h"

namespace tavo::test {
namespace {

using Clock = std::chrono::steady_clock;
using linkemu::Direction;
using linkemu::LinkProfile;
using quicclient::client::ConnectionState;

// Message seq: its number and length (both 32-bit little-endian), then a
// payload every byte of which depends on seq and its place.
std::string message(uint32_t seq) {
  const uint32_t length = 200 + (seq * 37) % 1800;
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(seq >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(length >> (8 * i)));
  for (uint32_t j = 0; j < length; ++j)
    out.push_back(static_cast<char>((seq * 131 + j * 7) & 0xFF));
  return out;
}

uint32_t readU32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
  return v;
}

// The messages of one server stream, after its name: their numbers, and
// whether it ended inside a message (allowed only for a stream cut by a drop).
struct StreamMessages {
  std::vector<uint32_t> seqs;
  bool cutShort = false;
  std::string fault;
};

StreamMessages parse(const std::string& bytes, const std::string& name) {
  StreamMessages out;
  if (bytes.compare(0, name.size(), name) != 0) {
    out.fault = "does not start with its name";
    return out;
  }
  size_t at = name.size();
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) {
      out.cutShort = true;
      break;
    }
    const uint32_t seq = readU32(bytes, at);
    const std::string whole = message(seq);
    const size_t have = std::min(whole.size(), bytes.size() - at);
    if (bytes.compare(at, have, whole, 0, have) != 0) {
      out.fault = "message " + std::to_string(seq) + " corrupt at offset " + std::to_string(at);
      return out;
    }
    if (have < whole.size()) {
      out.cutShort = true;
      break;
    }
    out.seqs.push_back(seq);
    at += whole.size();
  }
  return out;
}

// What the server's application read, by server stream, in the order the
// streams first delivered bytes.
class ServerReads {
 public:
  ReferenceServer::Events events() {
    ReferenceServer::Events e;
    e.received = [this](uint64_t stream, const uint8_t* data, size_t length) {
      std::lock_guard<std::mutex> guard(mutex);
      auto& bytes = streams[stream];
      if (bytes.empty()) {
        order.push_back(stream);
        firstRead[stream] = Clock::now();
      }
      bytes.append(reinterpret_cast<const char*>(data), length);
    };
    e.accepted = [this](HQUIC, const QUIC_NEW_CONNECTION_INFO&) { ++accepted; };
    return e;
  }
  // The bytes of the streams that began with name, oldest first.
  std::vector<std::string> streamsNamed(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::string> out;
    for (uint64_t id : order) {
      if (streams[id].compare(0, name.size(), name) == 0) out.push_back(streams[id]);
    }
    return out;
  }
  // When the first stream began after since; nullopt if none did.
  std::optional<Clock::time_point> firstStreamAfter(Clock::time_point since) {
    std::lock_guard<std::mutex> guard(mutex);
    for (uint64_t id : order) {
      if (firstRead[id] >= since) return firstRead[id];
    }
    return std::nullopt;
  }
  std::atomic<int> accepted{0};

 private:
  std::mutex mutex;
  std::map<uint64_t, std::string> streams;
  std::map<uint64_t, Clock::time_point> firstRead;
  std::vector<uint64_t> order;
};

// Checks name's messages 0..count-1 across the server's streams: nothing
// missing or corrupt, consecutive within a stream, and a later stream
// starting no further on than one past the highest number read before it.
// The highest message number the server read on any stream of the name;
// -1 for none.
int64_t highestRead(ServerReads& reads, const std::string& name) {
  int64_t highest = -1;
  for (const std::string& bytes : reads.streamsNamed(name)) {
    const StreamMessages m = parse(bytes, name);
    if (!m.seqs.empty()) highest = std::max<int64_t>(highest, m.seqs.back());
  }
  return highest;
}

// Returns the number of messages read twice; a fault fails the test.
size_t checkWhole(ServerReads& reads, const std::string& name, uint32_t count) {
  const auto streams = reads.streamsNamed(name);
  EXPECT_FALSE(streams.empty()) << name;
  int64_t highest = -1;
  size_t twice = 0;
  for (size_t i = 0; i < streams.size(); ++i) {
    const StreamMessages m = parse(streams[i], name);
    EXPECT_EQ(m.fault, "") << name << " stream " << i;
    if (i + 1 == streams.size()) {
      EXPECT_FALSE(m.cutShort) << name << " last stream cut short";
    }
    for (size_t k = 0; k < m.seqs.size(); ++k) {
      if (k == 0) {
        EXPECT_LE(int64_t(m.seqs[0]), highest + 1) << name << " gap before stream " << i;
      } else {
        EXPECT_EQ(m.seqs[k], m.seqs[k - 1] + 1) << name << " stream " << i << " out of order";
      }
      if (int64_t(m.seqs[k]) <= highest) ++twice;
      highest = std::max<int64_t>(highest, m.seqs[k]);
    }
  }
  EXPECT_EQ(highest, int64_t(count) - 1) << name;
  return twice;
}

// The states told to the host, with when.
struct StateRecord {
  std::mutex mutex;
  std::vector<std::pair<ConnectionState, Clock::time_point>> seen;
  std::function<void(ConnectionState)> also;

  void add(ConnectionState state) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      seen.emplace_back(state, Clock::now());
    }
    if (also) also(state);
  }
  size_t count(ConnectionState state) {
    std::lock_guard<std::mutex> guard(mutex);
    return std::count_if(seen.begin(), seen.end(), [&](auto& e) { return e.first == state; });
  }
  std::optional<Clock::time_point> lastConnectedAt() {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->first == ConnectionState::Connected) return it->second;
    }
    return std::nullopt;
  }
};

class Reconnecting : public EndToEnd {
 protected:
  static constexpr uint32_t kMessages = 300;
  static constexpr uint32_t kIdleMs = 1000;

  void startServerOn(uint16_t port, uint32_t closeAfterMs = 0) {
    ServerConfig config;
    config.mode = ServerMode::kSink;
    config.port = port;
    config.idleTimeoutMs = kIdleMs;
    config.closeAfterMinMs = closeAfterMs;
    config.closeAfterMaxMs = closeAfterMs;
    server = std::make_unique<ReferenceServer>(
        config, certs, [](const std::string&) {}, reads->events());
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
  }
  void setDark(bool dark) {
    LinkProfile profile;
    if (dark) profile.blackhole.darkNs = 1;  // lightNs 0: dark from now on
    ASSERT_TRUE(link->setProfile(Direction::kToServer, profile));
    ASSERT_TRUE(link->setProfile(Direction::kToClient, profile));
  }
  std::unique_ptr<TavoQuicClient> reconnectingClient() {
    auto client = makeClient({});
    client->setReconnect(true, 400);
    client->setConnectionStateCallback([this](ConnectionState state, const char*) {
      // A reconnect comes from a new socket: the link serves it.
      if (state == ConnectionState::Reconnecting) link->acceptNewClient();
      states->add(state);
    });
    return client;
  }
  // One thread per stream sends kMessages, a little at a time; disrupt runs
  // on the test's thread once a third of them went.
  void streamThrough(TavoQuicClient& client, const std::function<void()>& disrupt) {
    std::atomic<uint32_t> progress{0};
    std::atomic<bool> allQueued{true};
    std::vector<std::thread> senders;
    for (const char* name : {"vid_", "imu_"}) {
      senders.emplace_back([&, name] {
        for (uint32_t seq = 0; seq < kMessages; ++seq) {
          const std::string m = message(seq);
          if (!client.send(reinterpret_cast<const unsigned char*>(m.data()), m.size(), 0, name)) {
            allQueued = false;
          }
          if (std::string(name) == "vid_") progress = seq;
          std::this_thread::sleep_for(3ms);
        }
      });
    }
    ASSERT_TRUE(eventually([&] { return progress.load() >= kMessages / 3; }));
    disrupt();
    for (auto& sender : senders) sender.join();
    EXPECT_TRUE(allQueued.load());
  }

  std::unique_ptr<ServerReads> reads = std::make_unique<ServerReads>();
  std::unique_ptr<StateRecord> states = std::make_unique<StateRecord>();
  // When the server or the path came back, in the cases that have a moment.
  std::optional<Clock::time_point> restartedAt;
};

TEST_F(Reconnecting, DataResumesWholeAfterEachKindOfDrop) {
  struct Case {
    const char* name;
    uint32_t closeAfterMs;
    std::function<void()> disrupt;
  };
  const std::vector<Case> cases = {
      {"the server stops and starts again on the same port", 0,
       [this] {
         const uint16_t port = server->port();
         server->stop();
         std::this_thread::sleep_for(300ms);
         restartedAt = Clock::now();
         startServerOn(port);
       }},
      {"the server dies without a word and starts again on the same port", 0,
       [this] {
         const uint16_t port = server->port();
         setDark(true);  // its CONNECTION_CLOSE never arrives
         server->stop();
         restartedAt = Clock::now();
         startServerOn(port);
         std::this_thread::sleep_for(300ms);
         setDark(false);
       }},
      {"the path goes dark past the idle time-out, then comes back", 0,
       [this] {
         setDark(true);
         ASSERT_TRUE(
             eventually([&] { return states->count(ConnectionState::Reconnecting) > 0; }, 10s));
         std::this_thread::sleep_for(500ms);
         restartedAt = Clock::now();
         setDark(false);
       }},
      {"the server closes every connection 500 ms after its handshake", 500, [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reads = std::make_unique<ServerReads>();
    states = std::make_unique<StateRecord>();
    restartedAt.reset();
    startServerOn(0, c.closeAfterMs);
    startLinkWith({});
    auto client = reconnectingClient();
    ASSERT_TRUE(connectThroughLink(*client));
    ASSERT_TRUE(client->openStream("vid_"));
    ASSERT_TRUE(client->openStream("imu_"));
    streamThrough(*client, c.disrupt);
    // Everything the senders queued reaches the server in the end (a server
    // that closes every connection goes on opening empty streams after it).
    ASSERT_TRUE(eventually(
        [&] {
          return highestRead(*reads, "imu_") == kMessages - 1 &&
                 highestRead(*reads, "vid_") == kMessages - 1;
        },
        20s));
    const size_t twiceVid = checkWhole(*reads, "vid_", kMessages);
    const size_t twiceImu = checkWhole(*reads, "imu_", kMessages);
    EXPECT_GE(states->count(ConnectionState::Reconnecting), 1u);
    // A server that closes every connection may be between two of them.
    EXPECT_TRUE(eventually([&] { return client->isConnected(); }));
    EXPECT_GE(reads->streamsNamed("vid_").size(), 2u) << "the stream was opened again";
    std::string figure;
    if (restartedAt) {
      if (auto first = reads->firstStreamAfter(*restartedAt)) {
        figure = ", first bytes on a new stream " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::milliseconds>(*first - *restartedAt)
                         .count()) +
                 " ms after the server or path came back";
      }
    }
    std::printf("[ figure ] %s: %zu reconnect(s), %zu + %zu message(s) read twice%s\n", c.name,
                states->count(ConnectionState::Reconnecting), twiceVid, twiceImu, figure.c_str());
    client.reset();
    link->stop();
    server->stop();
  }
}

// A reconnect to the server that ended the connection resumes the session
// with the ticket it sent, and the messages kept across the drop go in the
// new connection's first flight (0-RTT): the server's summary of the
// connection says so. 10 ms each way, so that the first flight surely leaves
// before the handshake is done.
TEST_F(Reconnecting, AReconnectToTheSameServerResumesAndSendsItsKeptMessagesIn0Rtt) {
  // Shared with the server's callback: the server is the fixture's and may
  // report a last connection after this body returned.
  struct Summaries {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  auto summaries = std::make_shared<Summaries>();
  const auto closed = [summaries] {
    std::lock_guard<std::mutex> guard(summaries->mutex);
    return summaries->lines;
  };
  ServerConfig config;
  config.mode = ServerMode::kSink;
  config.port = 0;
  config.closeAfterMinMs = config.closeAfterMaxMs = 300;
  server = std::make_unique<ReferenceServer>(
      config, certs,
      [summaries](const std::string& line) {
        std::lock_guard<std::mutex> guard(summaries->mutex);
        summaries->lines.push_back(line);
      },
      reads->events());
  std::string error;
  ASSERT_TRUE(server->start(error)) << error;
  linkemu::LinkEmulatorConfig slow;
  slow.toServer.delayNs = slow.toClient.delayNs = 10'000'000;
  startLinkWith(slow);
  auto client = reconnectingClient();
  client->setSessionResumption(true);
  ASSERT_TRUE(connectThroughLink(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  // A message every 2 ms: some are always in flight when the server ends a
  // connection, and go again on the next one; type 1 lets them go in 0-RTT.
  uint32_t seq = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string m = message(seq++);
        EXPECT_TRUE(
            client->send(reinterpret_cast<const unsigned char*>(m.data()), m.size(), 1, "vid_"));
        std::this_thread::sleep_for(2ms);
        return closed().size() >= 3;
      },
      20s));
  // Every message reaches the server in the end, then the host closes.
  ASSERT_TRUE(eventually(
      [&] {
        const auto streams = reads->streamsNamed("vid_");
        if (streams.empty()) return false;
        const StreamMessages last = parse(streams.back(), "vid_");
        return !last.seqs.empty() && last.seqs.back() == seq - 1;
      },
      20s));
  client->closeConnections();
  const std::vector<std::string> lines = closed();
  EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr(" resumed")));
  size_t early = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_THAT(lines[i], ::testing::HasSubstr(" resumed"));
    if (lines[i].find(" early_bytes=") != std::string::npos &&
        lines[i].find(" early_bytes=0 ") == std::string::npos)
      ++early;
  }
  EXPECT_GE(early, 1u) << "no reconnect sent its first data in 0-RTT";
  checkWhole(*reads, "vid_", seq);
}

// Host threads send on two named streams and unnamed while the server ends
// every connection 150 ms after its handshake, so the client swaps its
// connection under them again and again; another thread reads the client's
// state meanwhile. Then one thread closes while the others still send.
TEST_F(Reconnecting, ThreadsKeepSendingWhileTheConnectionIsSwappedUnderThem) {
  startServerOn(0, 150);
  startLinkWith({});
  auto client = reconnectingClient();
  ASSERT_TRUE(connectThroughLink(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  ASSERT_TRUE(client->openStream("imu_"));
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    quicclient::client::StreamCounters counters{};
    while (reading) {
      (void)client->isConnected();
      (void)client->getStreamCounters("vid_", &counters);
      (void)client->getQueuedBytes("");
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread unnamed([&] {
    for (uint32_t seq = 0; seq < kMessages / 10; ++seq) {
      std::string m = "unnm" + message(seq);
      EXPECT_TRUE(client->send(reinterpret_cast<unsigned char*>(m.data()), m.size(), 0));
      std::this_thread::sleep_for(30ms);
    }
  });
  streamThrough(*client, [] {});
  unnamed.join();
  // The numbers of the unnamed messages read whole (each on a stream of
  // its own, some perhaps twice).
  const auto unnamedWhole = [&] {
    std::set<uint32_t> seen;
    for (const auto& bytes : reads->streamsNamed("unnm")) {
      const StreamMessages m = parse(bytes, "unnm");
      EXPECT_EQ(m.fault, "");
      if (!m.cutShort && m.seqs.size() == 1) seen.insert(m.seqs[0]);
    }
    return seen;
  };
  ASSERT_TRUE(eventually(
      [&] {
        // Not the last stream's last message: the server closes every
        // connection, and the streams opened again after the end are empty.
        for (const char* name : {"vid_", "imu_"}) {
          if (highestRead(*reads, name) != kMessages - 1) return false;
        }
        return unnamedWhole().size() == kMessages / 10;
      },
      20s));
  checkWhole(*reads, "vid_", kMessages);
  checkWhole(*reads, "imu_", kMessages);
  EXPECT_GE(states->count(ConnectionState::Reconnecting), 2u);

  std::atomic<bool> sending{true};
  std::thread late([&] {
    const std::string m = message(1);
    while (sending) {
      (void)client->send(reinterpret_cast<const unsigned char*>(m.data()), m.size(), 0, "vid_");
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(100ms);
  std::thread closer([&] { client->closeConnections(); });
  closer.join();
  // An attempt that started just before the close may still have its first
  // packet on the way to the server; after that, nothing more comes.
  std::this_thread::sleep_for(100ms);
  const int accepted = reads->accepted.load();
  std::this_thread::sleep_for(600ms);  // past the cap
  EXPECT_EQ(reads->accepted.load(), accepted);
  sending = false;
  late.join();
  reading = false;
  reader.join();
  client.reset();
}

TEST_F(Reconnecting, TheHostsCloseIsNeverFollowedByANewConnection) {
  startServerOn(0);
  auto client = makeClient({});
  client->setReconnect(true, 50);
  ASSERT_TRUE(connect(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  client->closeConnections();
  std::this_thread::sleep_for(1s);  // ten times the cap (raised to 100 ms)
  EXPECT_EQ(reads->accepted.load(), 1);
  EXPECT_FALSE(client->isConnected());
}

}  // namespace
}  // namespace tavo::test
