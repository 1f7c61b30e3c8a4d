#include <gtest/gtest.h>

#include <vector>

#include "ServerOptions.h"

using tavo::server::ServerConfig;
using tavo::server::ServerMode;
using tavo::server::ServerOptions;

namespace {

ServerOptions::Result parse(std::vector<const char*> args, ServerConfig& config,
                            std::string& error) {
  args.insert(args.begin(), "tavo_server");
  return ServerOptions::parse(static_cast<int>(args.size()), args.data(), config, error);
}

TEST(ServerOptions, ParsesEveryOptionInBothForms) {
  ServerConfig c;
  std::string error;
  ASSERT_EQ(parse({"--address",
                   "::",
                   "--port=0",
                   "--mode",
                   "push",
                   "--push-streams",
                   "3",
                   "--push-bytes=1000000",
                   "--push-direction",
                   "uni",
                   "--push-message=100000",
                   "--sink-report",
                   "1048576",
                   "--state-dir",
                   "/tmp/s",
                   "--content-port",
                   "0",
                   "--ready-file",
                   "/tmp/r",
                   "--idle-timeout-ms",
                   "500",
                   "--max-streams",
                   "20000",
                   "--close-after-ms=100-150",
                   "--cc",
                   "bbr2",
                   "--qlog-dir=/tmp/q",
                   "--key-log-file",
                   "/tmp/k",
                   "--no-datagrams",
                   "--no-early-data"},
                  c, error),
            ServerOptions::Result::kRun)
      << error;
  EXPECT_EQ(c.address, "::");
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.mode, ServerMode::kPush);
  EXPECT_EQ(c.pushStreams, 3u);
  EXPECT_EQ(c.pushBytes, 1000000u);
  EXPECT_TRUE(c.pushUnidirectional);
  EXPECT_EQ(c.pushMessage, 100000u);
  EXPECT_EQ(c.sinkReport, 1048576u);
  EXPECT_EQ(c.stateDir, "/tmp/s");
  EXPECT_TRUE(c.contentEnabled);
  EXPECT_EQ(c.contentPort, 0);
  EXPECT_EQ(c.readyFile, "/tmp/r");
  EXPECT_EQ(c.idleTimeoutMs, 500u);
  EXPECT_EQ(c.peerBidiStreams, 20000);
  EXPECT_EQ(c.closeAfterMinMs, 100u);
  EXPECT_EQ(c.closeAfterMaxMs, 150u);
  EXPECT_EQ(c.congestionControl, "bbr2");
  EXPECT_EQ(c.qlogDir, "/tmp/q");
  EXPECT_EQ(c.keyLogFile, "/tmp/k");
  EXPECT_FALSE(c.datagrams);
  EXPECT_FALSE(c.earlyData);
}

TEST(ServerOptions, CloseAfterTakesOneTimeOrARange) {
  const struct {
    const char* value;
    uint32_t min, max;
  } cases[] = {{"250", 250, 250}, {"0", 0, 0}, {"100-150", 100, 150}, {"7-7", 7, 7}};
  for (const auto& c : cases) {
    ServerConfig config;
    std::string error;
    ASSERT_EQ(parse({"--close-after-ms", c.value}, config, error), ServerOptions::Result::kRun)
        << c.value << ": " << error;
    EXPECT_EQ(config.closeAfterMinMs, c.min) << c.value;
    EXPECT_EQ(config.closeAfterMaxMs, c.max) << c.value;
  }
}

TEST(ServerOptions, DefaultsListenOnLoopbackInEchoModeWithoutContentPort) {
  ServerConfig c;
  std::string error;
  ASSERT_EQ(parse({}, c, error), ServerOptions::Result::kRun);
  EXPECT_EQ(c.address, "127.0.0.1");
  EXPECT_EQ(c.mode, ServerMode::kEcho);
  EXPECT_FALSE(c.contentEnabled);
  EXPECT_EQ(c.stateDir, "./tavo-server-certs");
  EXPECT_TRUE(c.earlyData);
}

TEST(ServerOptions, NamesEveryModeAsItParsesIt) {
  for (const char* mode : {"echo", "sink", "push", "stamp"}) {
    ServerConfig c;
    std::string error;
    ASSERT_EQ(parse({"--mode", mode}, c, error), ServerOptions::Result::kRun) << mode;
    EXPECT_STREQ(ServerOptions::modeName(c.mode), mode);
  }
}

TEST(ServerOptions, RejectsMalformedInputWithAMessage) {
  const std::vector<std::vector<const char*>> bad = {
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "12x"},
      {"--mode", "mirror"},
      {"--bogus"},
      {"--port"},
      {"--cert", "c.pem"},
      {"--key", "k.pem"},
      {"--max-streams", "70000"},
      {"--push-bytes", ""},
      {"--close-after-ms", "150-100"},
      {"--close-after-ms", "-5"},
      {"--close-after-ms", "1-"},
      {"--close-after-ms", "1-2-3"},
      {"--push-direction", "both"},
      {"--push-message", "2147483648"},
      {"--sink-report", "x"},
      {"--cc", "vegas"},
      {"--cc", "BBR"},
      {"--qlog-dir", ""},
      {"--key-log-file", ""},
  };
  for (const auto& args : bad) {
    ServerConfig c;
    std::string error;
    EXPECT_EQ(parse(args, c, error), ServerOptions::Result::kError) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
  ServerConfig c;
  std::string error;
  EXPECT_EQ(parse({"--help"}, c, error), ServerOptions::Result::kHelp);
}

}  // namespace
