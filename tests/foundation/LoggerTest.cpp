#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "common/util/Logger.h"
#include "support/LogEntries.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tavo::test::Entry;
using tavo::test::parseEntries;
using tavo::test::readFile;
using tavo::test::TempDir;
using xr::common::util::Logger;
using xr::common::util::LogLevel;

std::string logText(const TempDir& dir) { return readFile(dir / "log.log"); }

TEST(Logger, WritesEntriesInTheStampedLayoutWithoutTrailingNewline) {
  TempDir dir;
  const auto before = std::time(nullptr);
  {
    Logger logger("log", dir.path().c_str());
    logger.info("TavoQuicClient", "MsQuicOpen Failed");
    logger.error("QuicStream", "Stream not opened yet");
    logger.info(std::string("TavoQuicConnection"), std::string("Failed to connect[ %d ]"), 42);
  }
  const std::string text = logText(dir);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.front(), '\n');
  EXPECT_NE(text.back(), '\n');
  const auto entries = parseEntries(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].tag, "TavoQuicClient");
  EXPECT_EQ(entries[0].level, "INFO");
  EXPECT_EQ(entries[0].message, "MsQuicOpen Failed");
  EXPECT_EQ(entries[1].tag, "QuicStream");
  EXPECT_EQ(entries[1].level, "ERR ");
  EXPECT_EQ(entries[2].message, "Failed to connect[ 42 ]");

  // The stamp is the local time of writing.
  std::tm local{};
  localtime_r(&before, &local);
  char day[9];
  std::strftime(day, sizeof day, "%Y%m%d", &local);
  EXPECT_EQ(entries[0].stamp.substr(0, 8), day);
}

TEST(Logger, ThresholdLetsEqualAndHigherLevelsThrough) {
  const struct {
    uint32_t threshold;
    std::vector<std::string> written;
  } cases[] = {
      // Level 7 has no name and passes every threshold up to 7.
      {xr::common::util::INFO, {"INFO", "WARN ", "ERR ", "    "}},
      {xr::common::util::VERB, {"VERB", "DEBG", "INFO", "WARN ", "ERR ", "    "}},
      {xr::common::util::ERR, {"ERR ", "    "}},
      {6, {"    "}},  // above every named level
      {0, {"    ", "VERB", "DEBG", "INFO", "WARN ", "ERR ", "    "}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    {
      Logger logger("log", dir.path().c_str());
      logger.setLevel(static_cast<LogLevel>(c.threshold));
      for (uint32_t level : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) {
        logger.log("T", static_cast<LogLevel>(level), "m");
      }
    }
    std::vector<std::string> written;
    for (const auto& e : parseEntries(logText(dir))) written.push_back(e.level);
    EXPECT_EQ(written, c.written) << "threshold " << c.threshold;
  }
}

TEST(Logger, EchoesEveryEntryToTheConsoleOnALineOfItsOwn) {
  TempDir dir;
  Logger logger("log", dir.path().c_str());
  logger.setConsoleOutput(true);
  testing::internal::CaptureStdout();
  logger.info("A", "first");
  logger.debug("A", "suppressed %d", 1);
  logger.error("B", "second %s [ %d ]", "x", 7);
  std::fflush(stdout);
  const std::string console = testing::internal::GetCapturedStdout();
  static const std::regex kConsole(
      R"(^\n\[\d{8}:\d{6}\.\d{6}\]\[A\]\[INFO\] first\n\[\d{8}:\d{6}\.\d{6}\]\[B\]\[ERR \] second x \[ 7 \]$)");
  EXPECT_TRUE(std::regex_match(console, kConsole)) << console;
}

TEST(Logger, KeepsMessagesAsGivenUpToTheirFirstNul) {
  TempDir dir;
  {
    Logger logger("log", dir.path().c_str());
    logger.log("T", xr::common::util::INFO, "");
    logger.log("T", xr::common::util::INFO, std::string("cut\0here", 8));
    logger.info("T", "100% literal");
    logger.info("T", "two\nlines");
  }
  const std::string text = logText(dir);
  EXPECT_NE(text.find("][T][INFO] \n"), std::string::npos);
  EXPECT_NE(text.find("][T][INFO] cut\n"), std::string::npos);
  EXPECT_EQ(text.find("here"), std::string::npos);
  EXPECT_NE(text.find("][T][INFO] 100% literal\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("][T][INFO] two\nlines"));
}

TEST(Logger, EveryEntryIsInTheFileWhenTheProcessIsKilledRightAfterLogging) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child logs at every level, says so, and waits to be killed: no
    // destructor, exit handler or buffer flush ever runs in it.
    close(ready[0]);
    Logger logger("log", dir.path().c_str());
    logger.setLevel(xr::common::util::VERB);
    logger.verbose("T", "verbose %d [ %d ]", 1, 10);
    logger.debug("T", "debug");
    logger.info("T", "info");
    logger.warning("T", "warning");
    logger.error("T", "error");
    const char done = 1;
    if (write(ready[1], &done, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const std::string text = logText(dir);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : parseEntries(text)) got.emplace_back(e.level, e.message);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"VERB", "verbose 1 [ 10 ]"},
                                                                   {"DEBG", "debug"},
                                                                   {"INFO", "info"},
                                                                   {"WARN ", "warning"},
                                                                   {"ERR ", "error"}}));
}

TEST(Logger, FormatsToExactlyTheNeededLength) {
  EXPECT_EQ(Logger::format("Connection Status(%s:%u): %s [ %d ]", "host", 4433u, "SUCCESS", 12),
            "Connection Status(host:4433): SUCCESS [ 12 ]");
  const std::string big(5000, 'x');
  EXPECT_EQ(Logger::format("%s!", big.c_str()).size(), 5001u);
  EXPECT_EQ(Logger::format("%zd", static_cast<ssize_t>(-3)), "-3");
}

TEST(Logger, CreatesMissingDirectoriesAndResolvesRelativeOnes) {
  TempDir dir;
  const fs::path nested = dir / "a/b/c";
  {
    Logger logger("log", nested.c_str());
    EXPECT_EQ(logger.getFilePath(), nested / "log.log");
  }
  EXPECT_TRUE(fs::exists(nested / "log.log"));

  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  {
    Logger logger("app.name", "rel");
    EXPECT_TRUE(logger.getFilePath().is_absolute());
    EXPECT_EQ(logger.getFilePath(), dir / "rel/app.log");  // the last dotted part is replaced
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir / "rel/app.log"));
}

fs::file_time_type fileTime(std::time_t seconds, int micros) {
  const auto sys =
      std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
  return std::chrono::file_clock::from_sys(sys);
}

std::string expectedRotatedName(std::time_t seconds, const char* micros) {
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S_", &local);
  return std::string("log_") + stamp + micros + ".log";
}

TEST(Logger, RotatesOldFileByItsWriteTime) {
  TempDir dir;
  { std::ofstream(dir / "log.log") << "old entries"; }
  const std::time_t when = 1700000000;
  fs::last_write_time(dir / "log.log", fileTime(when, 4321));
  {
    Logger logger("log", dir.path().c_str());
    logger.info("T", "new");
  }
  const fs::path rotated = dir / expectedRotatedName(when, "004321");
  ASSERT_TRUE(fs::exists(rotated)) << rotated;
  EXPECT_EQ(readFile(rotated), "old entries");
  EXPECT_EQ(parseEntries(logText(dir)).size(), 1u);
}

TEST(Logger, RotationNeverOverwritesAnEarlierLog) {
  TempDir dir;
  const std::time_t when = 1700000000;
  const fs::path taken = dir / expectedRotatedName(when, "000000");
  std::ofstream(taken) << "rotated before";
  std::ofstream(dir / "log.log") << "current";
  fs::last_write_time(dir / "log.log", fileTime(when, 0));
  { Logger logger("log", dir.path().c_str()); }
  EXPECT_EQ(readFile(taken), "rotated before");
  int logs = 0;
  bool foundCurrent = false;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    ++logs;
    foundCurrent |= readFile(entry.path()) == "current";
  }
  EXPECT_EQ(logs, 3);
  EXPECT_TRUE(foundCurrent);
}

TEST(Logger, RegistryHandsOutOneLoggerPerSpelledKey) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const auto a = Logger::getLogger("log", "shared");
  const auto b = Logger::getLogger("log", "shared");
  const auto other = Logger::getLogger("other", "shared");
  const auto absolute = Logger::getLogger("log", dir / "shared");
  fs::current_path(cwd);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_NE(a, absolute);  // same file, different spelling: a second Logger
}

TEST(Logger, ConcurrentGetLoggerCallsAgreeOnOneInstance) {
  TempDir dir;
  std::vector<std::shared_ptr<Logger>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = Logger::getLogger("log", dir / "race"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& logger : got) EXPECT_EQ(logger, got[0]);
}

TEST(Logger, EntriesFromManyThreadsNeverInterleave) {
  TempDir dir;
  {
    Logger logger("log", dir.path().c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < 500; ++i) logger.info("T", "thread %d entry %d [ %d ]", t, i, __LINE__);
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(parseEntries(logText(dir)).size(), 2000u);
}

}  // namespace
