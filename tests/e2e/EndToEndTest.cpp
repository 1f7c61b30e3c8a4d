// The library over the real engine against the reference server: named
// streams echo byte for byte, shared stream ids, re-opening after the server
// ends a stream, VV replies in one piece, server-pushed streams, a second
// connect, late callbacks, 1 GiB through one stream, and many threads sending
// at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CertificateStore.h"
#include "ChildProcess.h"
#include "EndToEndFixture.h"
#include "LoopbackPorts.h"
#include "PushPattern.h"
#include "ReferenceServer.h"
#include "TavoQuicClient.h"
#include "common/util/Logger.h"
#include "support/LogEntries.h"
#include "support/TempDir.h"

namespace tavo::test {
namespace {

// Each stream's echo begins with its four-byte name, so expected starts there. Messages grow by 97
// bytes a round, from 1000 up to 2843 in round 19, and the third argument of send cycles through 0
// to 6.
TEST_F(EndToEnd, NamedStreamsEchoByteForByteNameFirst) {
  startServer(ServerMode::kEcho);
  const std::vector<std::string> names = {"vid_", "imu_", "colr", "dpth", "occ_"};
  auto client = makeClient(names);
  ASSERT_TRUE(connect(*client));
  std::map<std::string, std::string> expected;
  for (const auto& name : names) {
    ASSERT_TRUE(client->openStream(name.c_str())) << name;
    expected[name] = name;
  }
  EXPECT_EQ(client->getStreamSize(), 5u);
  for (int round = 0; round < 20; ++round) {
    for (const auto& name : names) {
      const std::string message = text(1000 + 97 * round, name[0]);
      ASSERT_TRUE(client->send(reinterpret_cast<const unsigned char*>(message.data()),
                               message.size(), round % 7, name.c_str()));
      expected[name] += message;
    }
  }
  for (const auto& name : names) {
    // Waiting for at least the expected length, then comparing exactly, also fails on extra or
    // reordered bytes.
    ASSERT_TRUE(eventually([&] { return inbox.size(name) >= expected[name].size(); })) << name;
    EXPECT_EQ(inbox.bytes(name), expected[name]) << name;
  }
}

TEST_F(EndToEnd, NamesOutsideTheTableShareTheFirstOnesStream) {
  startServer(ServerMode::kEcho);
  auto client = makeClient({"abcd", "wxyz"});
  ASSERT_TRUE(connect(*client));
  // abcd takes the one stream for names outside the table, so opening wxyz is refused; a send
  // under wxyz still goes out on abcd's stream, and its echo comes back to abcd's callback.
  ASSERT_TRUE(client->openStream("abcd"));
  EXPECT_FALSE(client->openStream("wxyz"));
  const std::string message = "through the shared stream";
  ASSERT_TRUE(client->send(reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           0, "wxyz"));
  ASSERT_TRUE(eventually([&] { return inbox.size("abcd") >= 4 + message.size(); }));
  EXPECT_EQ(inbox.bytes("abcd"), "abcd" + message);
  EXPECT_EQ(inbox.size("wxyz"), 0u);
}

TEST_F(EndToEnd, AStreamTheServerEndedIsOpenedAgain) {
  startServer(ServerMode::kEcho);
  auto client = makeClient({"vv__"});
  ASSERT_TRUE(connect(*client));
  // Each round reopens the stream; before marks where this round's reply starts in the box, and
  // the reply is complete once the last call is empty, which is the server ending its side.
  for (uint32_t size : {3000u, 70000u}) {
    // The stream's name doubles as the request tag: the server answers and
    // ends its side.
    const size_t before = inbox.size("vv__");
    ASSERT_TRUE(client->openStream("vv__")) << size;
    // Only the four size bytes are sent: the stream's name supplies the vv__ tag.
    const std::string count = vvRequest(size).substr(4);
    ASSERT_TRUE(client->send(reinterpret_cast<const unsigned char*>(count.data()), 4, 0, "vv__"));
    ASSERT_TRUE(eventually([&] {
      const auto calls = inbox.calls("vv__");
      return inbox.size("vv__") >= before + size && !calls.empty() && calls.back().empty();
    })) << size;
    EXPECT_TRUE(isPattern(inbox.bytes("vv__").substr(before))) << size;
    // Closed by the peer's end: sends fail until it is opened again.
    EXPECT_FALSE(client->send(reinterpret_cast<const unsigned char*>(count.data()), 4, 0, "vv__"));
    // The ended stream still counts as one of the client's streams.
    EXPECT_EQ(client->getStreamSize(), 1u);
  }
}

TEST_F(EndToEnd, VVModeDeliversEachUnnamedReplyInOnePiece) {
  startServer(ServerMode::kEcho);
  auto client = makeClient({""}, /*vvMode=*/true);
  ASSERT_TRUE(connect(*client));
  // Sent on the unnamed stream; in VV mode each reply goes whole to the test callback and nothing
  // reaches the empty name. Replies may finish in any order, so the sizes are matched unordered.
  for (uint32_t size : {1u, 5000u, 300000u}) {
    std::string request = vvRequest(size);
    ASSERT_TRUE(client->send(reinterpret_cast<unsigned char*>(request.data()), request.size(), 0));
  }
  ASSERT_TRUE(eventually([&] { return inbox.calls("test").size() == 3; }));
  std::vector<size_t> sizes;
  for (const auto& reply : inbox.calls("test")) {
    sizes.push_back(reply.size());
    EXPECT_TRUE(isPattern(reply));
  }
  EXPECT_THAT(sizes, ::testing::UnorderedElementsAre(1u, 5000u, 300000u));
  EXPECT_EQ(inbox.size(""), 0u);
}

TEST_F(EndToEnd, WithoutVVModeUnnamedRepliesGoToTheEmptyName) {
  startServer(ServerMode::kEcho);
  auto client = makeClient({""});
  ASSERT_TRUE(connect(*client));
  // Starts like a VV request but is none: held back only until that shows,
  // then echoed whole.
  std::string message = "vv_!echo me";
  // vv_! matches vv__ for only three bytes, so the fourth byte shows that it is no request.
  ASSERT_TRUE(client->send(reinterpret_cast<unsigned char*>(message.data()), message.size(), 0));
  ASSERT_TRUE(eventually([&] { return inbox.size("") >= message.size(); }));
  EXPECT_EQ(inbox.bytes(""), message);
  EXPECT_THAT(inbox.calls("test"), ::testing::IsEmpty());
}

TEST_F(EndToEnd, StreamsTheServerPushesReachTheEmptyNameEachEndingWithAnEmptyCall) {
  // Three pushed streams of 200000 bytes make 600000 in all, with three empty calls marking their
  // ends. Pushed streams are not counted by getStreamSize.
  startServer(ServerMode::kPush, 3, 200000);
  auto client = makeClient({""});
  ASSERT_TRUE(connect(*client));
  // Three streams interleave under one name; each ends with a 0-byte call.
  ASSERT_TRUE(eventually([&] {
    const auto calls = inbox.calls("");
    return inbox.size("") == 600000u &&
           std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.empty(); }) == 3;
  }));
  EXPECT_THAT(inbox.calls("test"), ::testing::IsEmpty());
  EXPECT_EQ(client->getStreamSize(), 0u);
}

TEST_F(EndToEnd, AThousandUnidirectionalStreamsTheServerPushesAllArrive) {
  // Far more than the streams the client lets the server have open at once:
  // each one that ends must give its credit back.
  constexpr uint32_t kStreams = 1000;
  constexpr uint64_t kBytes = 1500;
  startServer(ServerMode::kPush, kStreams, kBytes, /*pushUnidirectional=*/true);
  auto client = makeClient({""});
  ASSERT_TRUE(connect(*client));
  auto ended = [&] {
    const auto calls = inbox.calls("");
    return std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.empty(); });
  };
  // 1000 streams of 1500 bytes make 1500000 bytes with one empty call each, and the connection
  // must still be up after all of them.
  EXPECT_TRUE(eventually([&] { return ended() == kStreams; }, 60s)) << ended() << " streams ended";
  EXPECT_EQ(inbox.size(""), kStreams * kBytes);
  EXPECT_TRUE(client->isConnected());
}

TEST_F(EndToEnd, InVVModeEachPushedStreamArrivesInOnePiece) {
  startServer(ServerMode::kPush, 3, 200000);
  auto client = makeClient({""}, /*vvMode=*/true);
  ASSERT_TRUE(connect(*client));
  // In VV mode each pushed stream's 200000 bytes come as a single test call, the pattern from its
  // first byte.
  ASSERT_TRUE(eventually([&] { return inbox.calls("test").size() == 3; }));
  for (const auto& piece : inbox.calls("test")) {
    EXPECT_EQ(piece.size(), 200000u);
    EXPECT_TRUE(isPattern(piece));
  }
  EXPECT_EQ(inbox.size(""), 0u);
}

TEST_F(EndToEnd, ASecondConnectReplacesTheFirstAndLateCallbacksWaitForIt) {
  startServer(ServerMode::kEcho);
  auto client = makeClient({"vid_"});
  ASSERT_TRUE(connect(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  // Registered only after the connection is up: the test shows that it takes effect for the next
  // connection's stream, not for this one's.
  client->registerCallback("imu_", inbox.sink("imu_"));  // after connect
  ASSERT_TRUE(client->openStream("imu_"));
  const std::string message = "first";
  ASSERT_TRUE(client->send(reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           0, "imu_"));
  ASSERT_TRUE(client->send(reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           0, "vid_"));
  // vid_'s echo shows that the round trip has finished, so imu_'s first echo would already have
  // arrived had the late callback applied to this connection.
  ASSERT_TRUE(eventually([&] { return inbox.size("vid_") == 4 + message.size(); }));

  // Connecting again replaces the first connection, and the new one starts with no streams.
  ASSERT_TRUE(connect(*client));
  EXPECT_EQ(client->getStreamSize(), 0u);
  ASSERT_TRUE(client->openStream("imu_"));
  ASSERT_TRUE(client->send(reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           0, "imu_"));
  ASSERT_TRUE(eventually([&] { return inbox.size("imu_") == 4 + message.size(); }));
  // Only the second connection's stream reached the late callback.
  EXPECT_EQ(inbox.bytes("imu_"), "imu_" + message);
}

TEST_F(EndToEnd, OneNamedStreamCarriesItsBulkByteExact) {
  startServer(ServerMode::kEcho);
  // TAVO_E2E_BULK_MB mebibytes, sent in 256 KiB chunks with at most 16 MiB still unechoed.
  constexpr uint64_t kTotal = uint64_t{TAVO_E2E_BULK_MB} << 20;
  constexpr size_t kChunk = 256 * 1024;
  constexpr uint64_t kWindow = 16 << 20;  // bytes sent and not yet echoed
  // 131 * i alone repeats every 256 bytes; adding i / 65521 shifts the sequence every 65521 bytes.
  // byteAt(1) is 131, and byteAt(2) is 6.
  auto byteAt = [](uint64_t i) { return static_cast<unsigned char>((i * 131 + i / 65521) & 0xff); };
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> mismatches{0};
  auto client = std::make_unique<TavoQuicClient>((dir / "log").c_str(), "info", true, 0);
  client->setCaCertificateFile(certs.caFile.c_str());
  client->registerCallback("vid_", [&](unsigned char* data, size_t count) {
    // Checks each byte against its offset in the echo: first the four bytes of vid_, then byteAt
    // of the offset less four. received is read and written without a lock, which holds only while
    // this stream's calls do not overlap.
    uint64_t at = received.load();
    for (size_t i = 0; i < count; ++i, ++at) {
      const unsigned char want = at < 4 ? "vid_"[at] : byteAt(at - 4);
      if (data[i] != want) mismatches.fetch_add(1);
    }
    received.store(at);
  });
  ASSERT_TRUE(client->initialize());
  ASSERT_TRUE(connect(*client));
  ASSERT_TRUE(client->openStream("vid_"));
  std::vector<unsigned char> chunk(kChunk);
  for (uint64_t sent = 0; sent < kTotal; sent += kChunk) {
    for (size_t i = 0; i < kChunk; ++i) chunk[i] = byteAt(sent + i);
    // Blocks until less than 16 MiB of what was sent, name included, is still unechoed: at sent =
    // 32 MiB, received must pass 16 MiB + 4.
    ASSERT_TRUE(eventually([&] { return sent + 4 - received.load() < kWindow; }, 60s));
    ASSERT_TRUE(client->send(chunk.data(), kChunk, 0, "vid_"));
  }
  // All of it, plus the four name bytes.
  ASSERT_TRUE(eventually([&] { return received.load() == kTotal + 4; }, 120s));
  EXPECT_EQ(mismatches.load(), 0u);
}

TEST_F(EndToEnd, ThreadsSendOnTheirOwnNamedStreamsAtOnce) {
  startServer(ServerMode::kEcho);
  const std::vector<std::string> names = {"vid_", "imu_", "colr", "dpth", "occ_"};
  auto client = makeClient(names);
  ASSERT_TRUE(connect(*client));
  for (const auto& name : names) ASSERT_TRUE(client->openStream(name.c_str()));
  std::map<std::string, std::string> expected;
  // Built beforehand: each thread sends its messages in order on its own stream, so each stream's
  // echo is fixed even though the threads interleave. name[1] seeds the text, giving 'i' for vid_.
  for (const auto& name : names) {
    expected[name] = name;
    for (int i = 0; i < 200; ++i) expected[name] += text(64 + i, name[1]);
  }
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (const auto& name : names) {
    senders.emplace_back([&, name] {
      for (int i = 0; i < 200; ++i) {
        const std::string message = text(64 + i, name[1]);
        if (!client->send(reinterpret_cast<const unsigned char*>(message.data()), message.size(), 0,
                          name.c_str())) {
          failures.fetch_add(1);
        }
        // Reads the connection state from every sender thread while their sends are in progress.
        if (i % 50 == 0) (void)client->isConnected();
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& name : names) {
    ASSERT_TRUE(eventually([&] { return inbox.size(name) >= expected[name].size(); })) << name;
    EXPECT_EQ(inbox.bytes(name), expected[name]) << name;
  }
}

TEST_F(EndToEnd, AConnectionThatFailsOrIsEndedLogsWhyAtError) {
  // Each case says what is in place and which ERR message must open the one error the connection
  // logs.
  const struct {
    const char* name;
    bool listening;    // a server on the port (else nothing answers it)
    bool trustCa;      // the client trusts the server's CA
    bool serverStops;  // the server shuts down after the handshake
    const char* message;
  } cases[] = {
      {"self-signed CA not trusted", true, false, false,
       "Connection shut down by transport: QUIC_STATUS_BAD_CERTIFICATE (0x8041012A)"},
      {"nothing listens on the port", false, true, false,
       "Connection shut down by transport: QUIC_STATUS_UNREACHABLE (0x800704D0)"},
      {"the server shuts down", true, true, true,
       "Connection shut down by peer: application error code 0"},
  };
  for (const auto& c : cases) {
    if (c.listening) startServer(ServerMode::kEcho);
    // With no server, the client aims at a port taken from LoopbackPorts::freeUdpPort.
    const uint16_t port = c.listening ? server->port() : tavo::test::LoopbackPorts::freeUdpPort();
    // Each case logs to its own directory at error level, so one case's errors never count for
    // another.
    const auto logDir = dir / c.name;
    auto client = std::make_unique<TavoQuicClient>(logDir.c_str(), "error", true, 0);
    if (c.trustCa) client->setCaCertificateFile(certs.caFile.c_str());
    ASSERT_TRUE(client->initialize()) << c.name;
    ASSERT_TRUE(client->connect("127.0.0.1", port)) << c.name;
    if (c.serverStops) {
      ASSERT_TRUE(eventually([&] { return client->isConnected(); })) << c.name;
      server->stop();
    }
    // Flushes the logger for that directory before reading log.log, then keeps only the ERR
    // entries tagged TavoQuicConnection; the level field carries a trailing space.
    auto errors = [&] {
      xr::common::util::Logger::getLogger("log", logDir.string())->flush();
      std::vector<std::string> out;
      for (const auto& e : tavo::test::parseEntries(tavo::test::readFile(logDir / "log.log"))) {
        if (e.tag == "TavoQuicConnection" && e.level == "ERR ") out.push_back(e.message);
      }
      return out;
    };
    EXPECT_TRUE(eventually([&] { return !errors().empty(); }, 10s)) << c.name;
    // There must be exactly one such error, starting with the case's message and ending in a
    // bracketed number.
    ASSERT_THAT(errors(), ::testing::ElementsAre(::testing::StartsWith(c.message))) << c.name;
    EXPECT_THAT(errors()[0], ::testing::MatchesRegex(".* \\[ [0-9]+ \\]")) << c.name;
    EXPECT_TRUE(eventually([&] { return !client->isConnected(); })) << c.name;
    if (server) server->stop();
    // Resetting server lets the next case run without one, and leaves TearDown nothing to stop.
    server.reset();
  }
}

TEST_F(EndToEnd, AHostNameThatDoesNotResolveFailsConnectItself) {
  const auto logDir = dir / "unresolved";
  auto client = std::make_unique<TavoQuicClient>(logDir.c_str(), "error", true, 0);
  ASSERT_TRUE(client->initialize());
  // A name that cannot resolve makes connect return false at once, with one ERR entry across every
  // tag.
  EXPECT_FALSE(client->connect("no-such-host.invalid", 4433));
  EXPECT_FALSE(client->isConnected());
  xr::common::util::Logger::getLogger("log", logDir.string())->flush();
  std::vector<std::string> errors;
  for (const auto& e : tavo::test::parseEntries(tavo::test::readFile(logDir / "log.log"))) {
    if (e.level == "ERR ") errors.push_back(e.tag + ": " + e.message);
  }
  EXPECT_THAT(errors, ::testing::ElementsAre(::testing::MatchesRegex(
                          "TavoQuicConnection: Failed to connect to the "
                          "server\\(no-such-host.invalid:4433\\): UNREACHABLE \\[ [0-9]+ \\]")));
}

// The command-line server in a process of its own, as a host meets it.
TEST_F(EndToEnd, ServerCertificatesAreCheckedUnlessValidationIsOff) {
  tavo::test::ChildProcess process;
  const std::string state = (dir / "state").string();
  const std::string ready = (dir / "ready").string();
  // Port 0 lets the process pick. It writes the chosen port as a quic= line to the ready file, and
  // its state directory holds the ca.pem that the clients trust.
  ASSERT_TRUE(process.start(
      {TAVO_SERVER_BINARY, "--port", "0", "--state-dir", state, "--ready-file", ready},
      (dir / "server.log").string()));
  uint16_t port = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(ready);
    std::string line;
    while (std::getline(in, line)) {
      // The file is reread on each poll, and the last quic= line read wins.
      if (line.rfind("quic=", 0) == 0) port = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    return port != 0;
  }));
  const std::string caFile = state + "/ca.pem";
  const struct {
    const char* name;
    const char* host;
    bool trustCa;
    bool validate;
    bool connects;
  } cases[] = {
      {"system trust store only: the self-signed CA is refused", "127.0.0.1", false, true, false},
      {"the server's CA file", "127.0.0.1", true, true, true},
      {"the server's CA file, by host name", "localhost", true, true, true},
      {"validation off for a development server", "127.0.0.1", false, false, true},
  };
  for (const auto& c : cases) {
    auto client = std::make_unique<TavoQuicClient>((dir / "log").c_str(), "info", true, 0);
    if (c.trustCa) client->setCaCertificateFile(caFile.c_str());
    // With validation off, the self-signed chain is accepted even though no CA file is set.
    client->setCertificateValidation(c.validate);
    ASSERT_TRUE(client->initialize());
    ASSERT_TRUE(client->connect(c.host, port)) << c.name;
    if (c.connects) {
      EXPECT_TRUE(eventually([&] { return client->isConnected(); })) << c.name;
    } else {
      // The refused handshake ends the connection; it never reports connected.
      EXPECT_FALSE(eventually([&] { return client->isConnected(); }, 2s)) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavo::test
