// The client object: construction, log set-up, role and mode setters, state
// queries, destruction, and what a repeated initialize() leaves open.
#include <gtest/gtest.h>

#include <thread>

#include "TavoQuicClient.h"
#include "common/util/Logger.h"
#include "support/LogEntries.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using quicclient::client::TavoQuicClient;
using tavo::test::parseEntries;
using tavo::test::readFile;
using tavo::test::TempDir;
using xr::common::util::Logger;

std::string captured(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The client's Logger (the registry hands out the same one) with its
// entries pushed to the file.
std::vector<tavo::test::Entry> entriesOf(const TempDir& dir) {
  Logger::getLogger("log", dir.path().string())->flush();
  return parseEntries(readFile(dir / "log.log"));
}

TEST(Client, ConstructedAndDestroyedWithoutInitializeOnlyPrintsTheTwoLines) {
  const std::string out = captured([] { TavoQuicClient client("unused-dir", "info", true, 0); });
  EXPECT_EQ(out, "Destroying TavoQuicClient...\nTavoQuicClient destroyed\n");
  EXPECT_FALSE(fs::exists("unused-dir"));
}

TEST(Client, EmptyLogPathFailsInitializeAndConnectLogsNothing) {
  TavoQuicClient client("", "debug", false, 0);
  bool ok = true;
  EXPECT_EQ(captured([&] { ok = client.initialize(); }), "Log path is empty\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(captured([&] { ok = client.connect("localhost", 4433); }), "Connecting...\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(client.getConnection(), nullptr);
}

TEST(Client, InitializeWithoutQuicStartsTheLogAndRotatesTheOldOne) {
  TempDir dir;
  std::ofstream(dir / "log.log") << "previous run";
  TavoQuicClient client(dir.path().c_str(), "info", false, 0);
  std::string console;
  bool ok = false;
  console = captured([&] { ok = client.initialize(); });
  ASSERT_TRUE(ok);

  const auto entries = entriesOf(dir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].tag, "TavoQuicClient");
  EXPECT_EQ(entries[0].level, "INFO");
  EXPECT_TRUE(std::regex_match(entries[0].message,
                               std::regex(R"(Logger initialization complete\. \[ \d+ \])")))
      << entries[0].message;
  EXPECT_NE(console.find("][TavoQuicClient][INFO] Logger initialization complete."),
            std::string::npos);

  int rotated = 0;
  for (const auto& f : fs::directory_iterator(dir.path())) {
    if (f.path().filename() != "log.log") {
      ++rotated;
      EXPECT_EQ(readFile(f.path()), "previous run");
      EXPECT_TRUE(f.path().filename().string().starts_with("log_"));
    }
  }
  EXPECT_EQ(rotated, 1);
}

TEST(Client, LevelNameSetsTheThresholdAfterLowerCasing) {
  const std::pair<const char*, const char*> cases[] = {
      {"verbose", "VERB"}, {"TRACE", "VERB"}, {"Debug", "DEBG"},    {"info", "INFO"},
      {"", "INFO"},        {"bogus", "INFO"}, {"WARNING", "WARN "}, {"error", "ERR "},
  };
  for (const auto& [name, lowest] : cases) {
    TempDir dir;
    TavoQuicClient client(dir.path().c_str(), name, false, 0);
    captured([&] { ASSERT_TRUE(client.initialize()); });
    auto logger = Logger::getLogger("log", dir.path().string());
    captured([&] {
      for (uint32_t level = 1; level <= 5; ++level) {
        logger->log("probe", static_cast<xr::common::util::LogLevel>(level), "x");
      }
    });
    std::string lowestWritten;
    for (const auto& e : entriesOf(dir)) {
      if (e.tag == "probe" && lowestWritten.empty()) lowestWritten = e.level;
    }
    EXPECT_EQ(lowestWritten, lowest) << "level name \"" << name << "\"";
  }
}

TEST(Client, SecondClientOnTheSamePathSharesTheLogWithoutRotatingAgain) {
  TempDir dir;
  TavoQuicClient first(dir.path().c_str(), "info", false, 0);
  TavoQuicClient second(dir.path().c_str(), "info", false, 0);
  captured([&] {
    ASSERT_TRUE(first.initialize());
    ASSERT_TRUE(second.initialize());
  });
  EXPECT_EQ(entriesOf(dir).size(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Client, SettersChainOnTheSameObject) {
  TavoQuicClient client("unused", "info", false, 0);
  EXPECT_EQ(client.setClientAsCG()->setVVMode(true), &client);
  EXPECT_EQ(client.setClientAsKinect(), &client);
  EXPECT_EQ(client.setClientAsPlayer(), &client);
  EXPECT_EQ(client.setCertificateValidation(false)->setCaCertificateFile("ca.pem"), &client);
  EXPECT_EQ(client.setTcpTimeout(100), &client);
}

TEST(Client, WithQuicOffRefusesEveryQuicOperation) {
  TempDir dir;
  TavoQuicClient client(dir.path().c_str(), "info", false, 0);
  captured([&] { ASSERT_TRUE(client.initialize()); });
  unsigned char data[3] = {1, 2, 3};
  std::string out = captured([&] {
    EXPECT_FALSE(client.connect("127.0.0.1", 4433));
    EXPECT_FALSE(client.openStream("vid_"));
    EXPECT_FALSE(client.send(data, sizeof data, 0, "vid_"));
    EXPECT_FALSE(client.send(data, sizeof data, 0));
    client.closeStream("vid_");
    client.closeConnections();
  });
  EXPECT_EQ(out, "Connecting...\n");
  EXPECT_EQ(client.getConnection(), nullptr);
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(client.getStreamSize(), 0u);
  EXPECT_EQ(client.getNumQuicConnections(), 3400u);
}

size_t entriesIn(const char* directory) {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

TEST(Client, RetryingOrRepeatingInitializeLeavesNoEngineThreadOrDescriptorBehind) {
  TempDir dir;
  // The client's log stays open for the library's life: open it first so
  // that only the engine's threads and descriptors are counted.
  Logger::getLogger("log", dir.path().string())->setConsoleOutput(false);
  // A sanitizer runtime starts a helper thread of its own with the first
  // thread the program makes; let it do so before counting.
  std::thread([] {}).join();
  const size_t threads = entriesIn("/proc/self/task");
  const size_t descriptors = entriesIn("/proc/self/fd");
  {
    TavoQuicClient client(dir.path().c_str(), "error", true, 0);
    const fs::path missing = dir / "missing-ca.pem";
    client.setCaCertificateFile(missing.c_str());
    captured([&] {
      EXPECT_FALSE(client.initialize());  // the CA file is not there
      client.setCaCertificateFile("");
      EXPECT_TRUE(client.initialize());
      EXPECT_FALSE(client.initialize());
    });
    EXPECT_GT(entriesIn("/proc/self/task"), threads);  // the engine's workers run
  }
  EXPECT_EQ(entriesIn("/proc/self/task"), threads);
  EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
}

TEST(Client, NamedSendBeforeInitializeIsRefused) {
  TavoQuicClient client("unused", "info", false, 0);
  unsigned char data[1] = {0};
  captured([&] {
    EXPECT_FALSE(client.send(data, 1, 0, "vid_"));
    EXPECT_FALSE(client.send(data, 1, 0));
  });
}

}  // namespace
