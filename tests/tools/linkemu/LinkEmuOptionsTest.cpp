#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "LinkEmuOptions.h"

namespace tavo::linkemu {
namespace {

constexpr uint64_t kMs = 1'000'000;

// Parses a command line whose arguments are separated by single spaces.
LinkEmuOptions::Result parse(const std::string& line, LinkEmuSettings& settings,
                             std::string& error) {
  std::vector<std::string> words{"tavo_linkemu"};
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  return LinkEmuOptions::parse(static_cast<int>(argv.size()), argv.data(), settings, error);
}

TEST(LinkEmuOptions, ParsesEveryOptionIntoTheDirectionsItsPrefixNames) {
  LinkEmuSettings s;
  std::string error;
  ASSERT_EQ(parse("--address ::1 --port=0 --server [::1]:5000 --seed 9 --ready-file /tmp/r "
                  "--report-ms 500 --rate-mbit 12.5 --up-delay-ms 10.25 --down-delay-ms=30 "
                  "--queue-bytes 250000 --down-queue-packets 100 --loss 0.5% --burst-enter 0.01 "
                  "--burst-leave 20% --burst-loss-bad 0.9 --burst-loss-good 0.001 --up-reorder 2% "
                  "--reorder-delay-ms 3 --duplicate 0.01 --down-corrupt 0.001 "
                  "--blackhole-dark-ms 5000 --blackhole-light-ms 2000 --blackhole-start-ms 1000 "
                  "--blackhole-window 100,200.5 --up-blackhole-window 300,400 "
                  "--up-max-datagram 1200 --max-datagram-from-ms 1500",
                  s, error),
            LinkEmuOptions::Result::kRun)
      << error;
  const LinkEmulatorConfig& c = s.emulator;
  EXPECT_EQ(c.listenAddress, "::1");
  EXPECT_EQ(c.listenPort, 0);
  EXPECT_EQ(c.serverAddress, "::1");
  EXPECT_EQ(c.serverPort, 5000);
  EXPECT_EQ(c.seed, 9u);
  EXPECT_EQ(s.readyFile, "/tmp/r");
  EXPECT_EQ(s.reportMs, 500u);
  for (const LinkProfile* p : {&c.toServer, &c.toClient}) {
    EXPECT_EQ(p->rateMbps, 12.5);
    EXPECT_EQ(p->queueBytes, 250'000u);
    EXPECT_DOUBLE_EQ(p->loss, 0.005);
    EXPECT_EQ(p->burst.enterBad, 0.01);
    EXPECT_DOUBLE_EQ(p->burst.leaveBad, 0.2);
    EXPECT_EQ(p->burst.lossBad, 0.9);
    EXPECT_EQ(p->burst.lossGood, 0.001);
    EXPECT_EQ(p->reorderDelayNs, 3 * kMs);
    EXPECT_EQ(p->duplicate, 0.01);
    EXPECT_EQ(p->blackhole.darkNs, 5000 * kMs);
    EXPECT_EQ(p->blackhole.lightNs, 2000 * kMs);
    EXPECT_EQ(p->blackhole.startNs, 1000 * kMs);
    EXPECT_EQ(p->maxDatagramFromNs, 1500 * kMs);
  }
  EXPECT_EQ(c.toServer.delayNs, 10'250'000u);
  EXPECT_EQ(c.toClient.delayNs, 30 * kMs);
  EXPECT_EQ(c.toServer.queuePackets, 0u);
  EXPECT_EQ(c.toClient.queuePackets, 100u);
  EXPECT_DOUBLE_EQ(c.toServer.reorder, 0.02);
  EXPECT_EQ(c.toClient.reorder, 0);
  EXPECT_EQ(c.toServer.corrupt, 0);
  EXPECT_EQ(c.toClient.corrupt, 0.001);
  ASSERT_EQ(c.toServer.blackhole.windows.size(), 2u);
  EXPECT_EQ(c.toServer.blackhole.windows[0].fromNs, 100 * kMs);
  EXPECT_EQ(c.toServer.blackhole.windows[0].untilNs, 200'500'000u);
  EXPECT_EQ(c.toServer.blackhole.windows[1].fromNs, 300 * kMs);
  EXPECT_EQ(c.toClient.blackhole.windows.size(), 1u);
  EXPECT_EQ(c.toServer.maxDatagram, 1200u);
  EXPECT_EQ(c.toClient.maxDatagram, 0u);
}

TEST(LinkEmuOptions, DefaultsSitBesideTheReferenceServerWithoutImpairment) {
  LinkEmuSettings s;
  std::string error;
  ASSERT_EQ(parse("", s, error), LinkEmuOptions::Result::kRun);
  EXPECT_EQ(s.emulator.listenAddress, "127.0.0.1");
  EXPECT_EQ(s.emulator.listenPort, 4434);
  EXPECT_EQ(s.emulator.serverAddress, "127.0.0.1");
  EXPECT_EQ(s.emulator.serverPort, 4433);
  EXPECT_EQ(s.reportMs, 0u);
  for (const LinkProfile* p : {&s.emulator.toServer, &s.emulator.toClient}) {
    EXPECT_EQ(p->rateMbps, 0);
    EXPECT_EQ(p->loss, 0);
    EXPECT_EQ(p->blackhole.darkNs, 0u);
  }
  EXPECT_EQ(parse("--help", s, error), LinkEmuOptions::Result::kHelp);
}

TEST(LinkEmuOptions, RejectsMalformedInputWithAMessage) {
  const char* bad[] = {
      "--port 65536",
      "--server 127.0.0.1",
      "--server :4433",
      "--loss 1.5",
      "--loss 150%",
      "--loss x",
      "--up-duplicate -0.1",
      "--delay-ms -1",
      "--delay-ms nan",
      "--rate-mbit=",
      "--blackhole-window 5",
      "--blackhole-window 5,2",
      "--sideways-loss 1",
      "--bogus 1",
      "--seed",
      "stray",
      "--reorder-delay-ms 0 --reorder 0.1",
  };
  for (const char* line : bad) {
    LinkEmuSettings s;
    std::string error;
    EXPECT_EQ(parse(line, s, error), LinkEmuOptions::Result::kError) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

}  // namespace
}  // namespace tavo::linkemu
