#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "LinkModel.h"

namespace tavo::linkemu {
namespace {

constexpr uint64_t kUs = 1'000;
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kS = 1'000'000'000;

Verdict offerSize(LinkModel& link, uint64_t nowNs, size_t size) {
  std::vector<uint8_t> bytes(size, 0x5a);
  return link.offer(nowNs, bytes);
}

LinkProfile rated(double mbps, uint64_t delayNs = 0) {
  LinkProfile p;
  p.rateMbps = mbps;
  p.delayNs = delayNs;
  return p;
}

void expectCountersAddUp(const LinkCounters& c) {
  EXPECT_EQ(c.offered, c.delivered + c.totalDropped());
  EXPECT_EQ(c.offeredBytes, c.deliveredBytes + c.droppedBytes);
}

TEST(LinkModel, SerialisesAtTheRateAndQueuesBehindEarlierDatagrams) {
  // 100 Mbit/s: 80 ns a byte.
  LinkModel link(rated(100, 10 * kMs), 1);
  for (uint64_t i = 0; i < 3; ++i) {
    const Verdict v = offerSize(link, 0, 1000);
    ASSERT_EQ(v.fate, Fate::kDelivered);
    EXPECT_EQ(v.copies, 1);
    EXPECT_EQ(v.queueDelayNs, i * 80 * kUs);
    EXPECT_EQ(v.arrivalNs, (i + 1) * 80 * kUs + 10 * kMs);
  }
  EXPECT_EQ(link.backlogBytes(), 3000u);
  // Half-way through the second datagram: the first is gone, the second
  // still counts, and a newcomer waits for the third to finish.
  const Verdict late = offerSize(link, 120 * kUs, 500);
  EXPECT_EQ(late.queueDelayNs, 120 * kUs);
  EXPECT_EQ(late.arrivalNs, 280 * kUs + 10 * kMs);
  EXPECT_EQ(link.backlogBytes(), 2500u);
  // An idle link sends at once.
  const Verdict idle = offerSize(link, kS, 1000);
  EXPECT_EQ(idle.queueDelayNs, 0u);
  EXPECT_EQ(idle.arrivalNs, kS + 80 * kUs + 10 * kMs);

  const LinkCounters& c = link.counters();
  EXPECT_EQ(c.queued, 3u);
  EXPECT_EQ(c.queueDelayTotalNs, (80 + 160 + 120) * kUs);
  EXPECT_EQ(c.queueDelayMaxNs, 160 * kUs);
  EXPECT_EQ(c.peakBacklogBytes, 3000u);
  EXPECT_EQ(c.busyNs, 4 * 80 * kUs + 40 * kUs);
  expectCountersAddUp(c);
}

TEST(LinkModel, CarriesFractionsOfANanosecondSoALongRunHoldsTheRateExactly) {
  // 7 Mbit/s: 1200 bytes take 1371428.57... ns.
  LinkModel link(rated(7), 1);
  Verdict v;
  for (int i = 0; i < 10'000; ++i) v = offerSize(link, 0, 1200);
  EXPECT_EQ(v.arrivalNs, 10'000ULL * 1200 * 8 * kS / 7'000'000);
}

TEST(LinkModel, WithoutARateNothingQueuesAndOnlyTheDelayCounts) {
  LinkProfile p = rated(0, 7 * kMs);
  p.queuePackets = 1;
  LinkModel link(p, 1);
  for (int i = 0; i < 100; ++i) {
    const Verdict v = offerSize(link, 5 * kUs, 65'000);
    ASSERT_EQ(v.fate, Fate::kDelivered);
    EXPECT_EQ(v.arrivalNs, 5 * kUs + 7 * kMs);
    EXPECT_EQ(v.queueDelayNs, 0u);
  }
  EXPECT_EQ(link.counters().busyNs, 0u);
}

TEST(LinkModel, DropTailQueueRefusesAtTheExactByteAndDatagram) {
  struct Step {
    uint64_t atNs;
    size_t size;
    Fate fate;
  };
  struct Case {
    const char* name;
    uint64_t queueBytes;
    uint64_t queuePackets;
    std::vector<Step> steps;
  };
  constexpr Fate in = Fate::kDelivered, full = Fate::kQueueFull;
  // 8 Mbit/s: a microsecond a byte, so a 1000-byte datagram sent at 0 is out at 1 ms.
  const Case cases[] = {
      {"bytes",
       3000,
       0,
       {{0, 1000, in},
        {0, 1999, in},
        {0, 2, full},
        {0, 1, in},  // exactly 3000
        {kMs - 1, 1, full},
        {kMs, 1000, in},
        {kMs, 1, full}}},
      {"datagrams", 0, 2, {{0, 10, in}, {0, 10, in}, {0, 1, full}, {10 * kUs, 1, in}}},
      {"larger than the whole queue, on an idle link", 3000, 0, {{0, 3001, full}}},
  };
  for (const Case& c : cases) {
    LinkProfile p = rated(8);
    p.queueBytes = c.queueBytes;
    p.queuePackets = c.queuePackets;
    LinkModel link(p, 1);
    uint64_t refused = 0, refusedBytes = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(offerSize(link, step.atNs, step.size).fate, step.fate) << c.name << ", step " << i;
      refused += step.fate == full;
      refusedBytes += step.fate == full ? step.size : 0;
    }
    EXPECT_EQ(link.counters().droppedBy(Fate::kQueueFull), refused) << c.name;
    EXPECT_EQ(link.counters().droppedBytes, refusedBytes) << c.name;
    expectCountersAddUp(link.counters());
  }
}

TEST(LinkModel, ShareOfEachImpairmentStaysWithinBoundsForASeed) {
  struct Case {
    const char* name;
    double LinkProfile::*share;
  };
  const Case cases[] = {{"loss", &LinkProfile::loss},
                        {"reorder", &LinkProfile::reorder},
                        {"duplicate", &LinkProfile::duplicate},
                        {"corrupt", &LinkProfile::corrupt}};
  constexpr int kCount = 100'000;
  for (const Case& c : cases) {
    for (double share : {0.01, 0.3}) {
      LinkProfile p;
      p.*c.share = share;
      LinkModel link(p, 99);
      for (int i = 0; i < kCount; ++i) offerSize(link, static_cast<uint64_t>(i) * kUs, 100);
      const LinkCounters& n = link.counters();
      const uint64_t hits =
          n.droppedBy(Fate::kRandomLoss) + n.reordered + n.duplicated + n.corrupted;
      // Five standard deviations of a binomial count, and never less than 1.
      const double mean = share * kCount;
      EXPECT_NEAR(static_cast<double>(hits), mean, 5 * std::sqrt(mean * (1 - share)) + 1)
          << c.name << " at " << share;
      expectCountersAddUp(n);
    }
  }
}

TEST(LinkModel, SameSeedReplaysEveryVerdictAndAnotherSeedDoesNot) {
  LinkProfile p = rated(50, 3 * kMs);
  p.queueBytes = 20'000;
  p.loss = 0.05;
  p.burst = {0.02, 0.3, 0, 1};
  p.reorder = 0.05;
  p.duplicate = 0.05;
  p.corrupt = 0.05;
  auto run = [&](uint64_t seed) {
    LinkModel link(p, seed);
    std::vector<uint8_t> trace;
    for (uint64_t i = 0; i < 20'000; ++i) {
      std::vector<uint8_t> bytes(200 + i % 1200, static_cast<uint8_t>(i));
      const Verdict v = link.offer(i * 30 * kUs, bytes);
      const uint64_t fields[] = {static_cast<uint64_t>(v.fate),
                                 static_cast<uint64_t>(v.copies),
                                 v.arrivalNs,
                                 v.queueDelayNs,
                                 v.corruptByte,
                                 v.corruptBit};
      trace.insert(trace.end(), reinterpret_cast<const uint8_t*>(fields),
                   reinterpret_cast<const uint8_t*>(fields + 6));
      trace.insert(trace.end(), bytes.begin(), bytes.end());
    }
    expectCountersAddUp(link.counters());
    return trace;
  };
  const std::vector<uint8_t> first = run(7);
  EXPECT_TRUE(first == run(7)) << "seed 7 did not replay";
  EXPECT_FALSE(first == run(8));
}

TEST(LinkModel, TurningOneImpairmentOnLeavesTheOtherDecisionsWhereTheyWere) {
  LinkProfile lossy;
  lossy.loss = 0.1;
  LinkProfile lossyAndMore = lossy;
  lossyAndMore.duplicate = 0.2;
  lossyAndMore.corrupt = 0.2;
  lossyAndMore.burst = {0.01, 0.5, 0, 0};  // a chain that loses nothing
  LinkModel a(lossy, 5), b(lossyAndMore, 5);
  for (int i = 0; i < 5'000; ++i) {
    ASSERT_EQ(offerSize(a, 0, 100).fate, offerSize(b, 0, 100).fate) << "datagram " << i;
  }
  EXPECT_GT(b.counters().duplicated, 0u);
}

// Lengths of the runs of consecutive losses.
double meanLossRun(LinkModel& link, int count) {
  uint64_t runs = 0, lost = 0;
  bool inRun = false;
  for (int i = 0; i < count; ++i) {
    const bool l = offerSize(link, 0, 100).fate != Fate::kDelivered;
    runs += l && !inRun;
    lost += l;
    inRun = l;
  }
  return runs ? static_cast<double>(lost) / static_cast<double>(runs) : 0;
}

TEST(LinkModel, BurstLossLosesInRunsAtTheChainsShare) {
  // Bad 1/(1 + 0.2/0.01) of the time, runs of 1/0.2 = 5 datagrams on average.
  LinkProfile burst;
  burst.burst = {0.01, 0.2, 0, 1};
  LinkModel link(burst, 3);
  constexpr int kCount = 200'000;
  const double run = meanLossRun(link, kCount);
  const double share = static_cast<double>(link.counters().droppedBy(Fate::kBurstLoss)) / kCount;
  EXPECT_NEAR(share, 0.01 / 0.21, 0.008);
  EXPECT_NEAR(run, 5.0, 0.5);
  EXPECT_EQ(link.counters().droppedBy(Fate::kRandomLoss), 0u);

  // Independent loss at the same share loses one datagram at a time.
  LinkProfile random;
  random.loss = 0.01 / 0.21;
  LinkModel flat(random, 3);
  EXPECT_LT(meanLossRun(flat, kCount), 1.1);
}

TEST(LinkModel, BlackholeIsDarkExactlyInItsWindows) {
  LinkProfile p;
  p.blackhole.darkNs = 5 * kS;
  p.blackhole.lightNs = 2 * kS;
  p.blackhole.startNs = 1 * kS;
  p.blackhole.windows = {{97'500 * kMs, 97'500 * kMs + 1}};  // in a light phase
  struct Probe {
    uint64_t atNs;
    bool dark;
  };
  const Probe probes[] = {
      {0, false},
      {kS - 1, false},
      {kS, true},
      {6 * kS - 1, true},
      {6 * kS, false},
      {8 * kS - 1, false},
      {8 * kS, true},
      {13 * kS - 1, true},
      {13 * kS, false},
      {71 * kS, true},
      {97'500 * kMs - 1, false},
      {97'500 * kMs, true},
      {97'500 * kMs + 1, false},
      {703 * kS + 5, true},
  };
  LinkModel link(p, 1);
  for (const Probe& probe : probes) {
    const Fate f = offerSize(link, probe.atNs, 10).fate;
    EXPECT_EQ(f, probe.dark ? Fate::kBlackhole : Fate::kDelivered) << "at " << probe.atNs << " ns";
  }

  // Without a light phase the path stays dark; a new profile counts from its start.
  LinkProfile forGood;
  forGood.blackhole = {kS, 0, 2 * kS, {}};
  link.setProfile(forGood, 1000 * kS);
  EXPECT_EQ(offerSize(link, 1002 * kS - 1, 10).fate, Fate::kDelivered);
  EXPECT_EQ(offerSize(link, 1002 * kS, 10).fate, Fate::kBlackhole);
  EXPECT_EQ(offerSize(link, 5000 * kS, 10).fate, Fate::kBlackhole);
}

TEST(LinkModel, MaximumDatagramSizeHoldsFromItsTimeOn) {
  LinkProfile p;
  p.maxDatagram = 1200;
  p.maxDatagramFromNs = 2 * kS;
  LinkModel link(p, 1);
  EXPECT_EQ(offerSize(link, 2 * kS - 1, 1500).fate, Fate::kDelivered);
  EXPECT_EQ(offerSize(link, 2 * kS, 1500).fate, Fate::kTooLarge);
  EXPECT_EQ(offerSize(link, 2 * kS, 1201).fate, Fate::kTooLarge);
  EXPECT_EQ(offerSize(link, 3 * kS, 1200).fate, Fate::kDelivered);
  EXPECT_EQ(link.counters().droppedBy(Fate::kTooLarge), 2u);
}

TEST(LinkModel, DuplicatesArriveTogetherAndCorruptionFlipsTheReportedBit) {
  LinkProfile p = rated(0, kMs);
  p.duplicate = 1;
  p.corrupt = 1;
  LinkModel link(p, 11);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> bytes(1 + static_cast<size_t>(i) * 7, 0);
    const std::vector<uint8_t> original = bytes;
    const Verdict v = link.offer(0, bytes);
    ASSERT_EQ(v.copies, 2);
    ASSERT_TRUE(v.corrupted);
    ASSERT_LT(v.corruptByte, bytes.size());
    std::vector<uint8_t> expected = original;
    expected[v.corruptByte] ^= static_cast<uint8_t>(1u << v.corruptBit);
    EXPECT_EQ(bytes, expected);
  }
  // An empty datagram has nothing to corrupt.
  std::vector<uint8_t> empty;
  EXPECT_FALSE(link.offer(0, empty).corrupted);
  EXPECT_EQ(link.counters().corrupted, 200u);
  EXPECT_EQ(link.counters().duplicated, 201u);
}

TEST(LinkModel, ReorderedDatagramsAreOvertakenByLaterOnes) {
  LinkProfile p = rated(0, 10 * kMs);
  p.reorder = 0.25;
  p.reorderDelayNs = 3 * kMs;
  LinkModel link(p, 4);
  std::vector<uint64_t> arrivals;
  int overtaken = 0;
  for (uint64_t i = 0; i < 1'000; ++i) {
    const Verdict v = offerSize(link, i * 100 * kUs, 100);
    EXPECT_EQ(v.arrivalNs, i * 100 * kUs + 10 * kMs + (v.reordered ? 3 * kMs : 0));
    arrivals.push_back(v.arrivalNs);
  }
  for (size_t i = 0; i + 1 < arrivals.size(); ++i) overtaken += arrivals[i] > arrivals[i + 1];
  EXPECT_GT(overtaken, 100);
  EXPECT_NEAR(static_cast<double>(link.counters().reordered), 250, 70);
}

TEST(LinkModel, ProfileSwitchKeepsTheQueueAndTimeNeverGoesBack) {
  LinkModel link(rated(8), 1);
  EXPECT_EQ(offerSize(link, 0, 1000).arrivalNs, kMs);
  // Twice the rate from 0.5 ms on: the newcomer waits for the first datagram.
  link.setProfile(rated(16), kMs / 2);
  const Verdict v = offerSize(link, kMs / 2, 1000);
  EXPECT_EQ(v.queueDelayNs, kMs / 2);
  EXPECT_EQ(v.arrivalNs, kMs + kMs / 2);
  // An earlier time is taken as the latest one.
  const Verdict early = offerSize(link, 0, 1000);
  EXPECT_EQ(early.queueDelayNs, kMs);
  EXPECT_EQ(early.arrivalNs, 2 * kMs);
}

TEST(LinkProfile, CheckNamesTheUnusableValue) {
  struct Case {
    const char* expect;
    void (*change)(LinkProfile&);
  };
  const Case cases[] = {
      {"loss", [](LinkProfile& p) { p.loss = 1.5; }},
      {"duplicate", [](LinkProfile& p) { p.duplicate = -0.1; }},
      {"burst loss in the bad state", [](LinkProfile& p) { p.burst.lossBad = 2; }},
      {"rate", [](LinkProfile& p) { p.rateMbps = -1; }},
      {"rate", [](LinkProfile& p) { p.rateMbps = 1e-7; }},
      {"reorder delay", [](LinkProfile& p) { p.reorder = 0.1, p.reorderDelayNs = 0; }},
      {"window",
       [](LinkProfile& p) {
         p.blackhole.windows = {{5, 5}};
       }},
      {"hour", [](LinkProfile& p) { p.delayNs = 4'000 * kS; }},
  };
  EXPECT_EQ(LinkProfile().check(), "");
  for (const Case& c : cases) {
    LinkProfile p;
    c.change(p);
    EXPECT_NE(p.check().find(c.expect), std::string::npos) << p.check();
  }
}

}  // namespace
}  // namespace tavo::linkemu
