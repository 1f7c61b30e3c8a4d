// Stamped messages at the reference server: split from a stream's bytes
// however the reads cut them, and reported with their one-way delays.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "OneWayLog.h"
#include "StampReader.h"

namespace {

using tavo::server::OneWayLog;
using tavo::server::StampReader;

std::string stamped(uint32_t number, uint32_t length, uint64_t sentNs) {
  std::string m(length, 'x');
  for (int i = 0; i < 4; ++i) m[i] = static_cast<char>(number >> (8 * i));
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<char>(length >> (8 * i));
  for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<char>(sentNs >> (8 * i));
  return m;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(StampReader, FindsEveryMessageWhereverTheReadsCutTheStream) {
  // The name, a message of the stamp alone, a long one and a short one.
  const std::string stream =
      "vid_" + stamped(0, 16, 1000) + stamped(1, 5000, 2000) + stamped(2, 40, 3000);
  const std::vector<size_t> ends = {20, 5020, 5060};  // where each message's last byte is
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{16}, size_t{17}, size_t{4999}, stream.size()}) {
    StampReader reader;
    std::vector<StampReader::Arrival> done;
    std::vector<size_t> seenAt;  // the read (by its end offset) that completed each
    for (size_t at = 0; at < stream.size(); at += chunk) {
      const size_t n = std::min(chunk, stream.size() - at);
      const size_t before = done.size();
      reader.feed(bytes(stream) + at, n, at + n, done);
      for (size_t k = before; k < done.size(); ++k) seenAt.push_back(at + n);
    }
    ASSERT_EQ(done.size(), 3u) << "reads of " << chunk;
    EXPECT_FALSE(reader.malformed());
    for (uint32_t k = 0; k < 3; ++k) {
      EXPECT_EQ(done[k].number, k) << chunk;
      EXPECT_EQ(done[k].sentNs, 1000u * (k + 1)) << chunk;
      // Complete at the read holding its last byte: that read's "time" is
      // its end offset, the first one at or past the message's end.
      EXPECT_EQ(done[k].completeNs, seenAt[k]) << chunk;
      EXPECT_GE(seenAt[k], ends[k]) << chunk;
      EXPECT_LT(seenAt[k] - ends[k], chunk) << chunk;
    }
  }
}

TEST(StampReader, AStampShorterThanItselfStopsTheStream) {
  StampReader reader;
  std::vector<StampReader::Arrival> done;
  const std::string stream = "imu_" + stamped(0, 20, 1) + stamped(1, 15, 2) + stamped(2, 20, 3);
  reader.feed(bytes(stream), stream.size(), 9, done);
  EXPECT_TRUE(reader.malformed());
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].number, 0u);
}

TEST(OneWayLog, ReportsEachStreamsCountPercentilesAndMessages) {
  OneWayLog log;
  std::vector<StampReader::Arrival> vid;
  // Delays 1..100 ms, in reverse order of arrival.
  for (uint32_t k = 0; k < 100; ++k)
    vid.push_back({k, 1'000'000'000, 1'000'000'000 + (100 - k) * 1'000'000ull});
  log.record("vid_", vid);
  // A stamp from the future counts as no delay.
  log.record(OneWayLog::kDatagrams, {{7, 5000, 4000}});
  log.record("colr", {});

  std::istringstream in(log.report());
  std::string word, name;
  uint64_t count = 0, p50 = 0, p99 = 0, max = 0;
  ASSERT_TRUE(in >> word >> name >> count >> p50 >> p99 >> max);
  EXPECT_EQ(word, "stream");
  EXPECT_EQ(name, "dgrm");
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(max, 0u);
  uint64_t number = 0, sent = 0, delay = 0;
  ASSERT_TRUE(in >> number >> sent >> delay);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(sent, 5000u);
  EXPECT_EQ(delay, 0u);
  ASSERT_TRUE(in >> word >> name >> count >> p50 >> p99 >> max);
  EXPECT_EQ(name, "vid_");
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(p50, 51'000'000u);  // nearest rank of 0.5 × 99
  EXPECT_EQ(p99, 99'000'000u);
  EXPECT_EQ(max, 100'000'000u);
  for (uint32_t k = 0; k < 100; ++k) {
    ASSERT_TRUE(in >> number >> sent >> delay);
    EXPECT_EQ(number, k);
    EXPECT_EQ(delay, (100 - k) * 1'000'000ull);
  }
  ASSERT_TRUE(in >> word);
  EXPECT_EQ(word, "end");  // no stream without messages
  EXPECT_FALSE(in >> word);
}

}  // namespace
