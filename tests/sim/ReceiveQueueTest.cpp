// What a stream's receive queue says it consumed: the session returns flow
// control credit for exactly that, so a completion that arrives after the
// queue was dropped (the peer reset the stream, or the application stopped
// reading, under a pending RECEIVE) must take nothing, or the credit the
// drop already returned would go back a second time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ReceiveQueue.h"

namespace tavo::engine {
namespace {

TEST(ReceiveQueue, ConsumeTakesAtMostTheOldestBlockAndNothingOnceDropped) {
  const std::vector<uint8_t> bytes(100, 7);
  ReceiveQueue q;
  ASSERT_TRUE(q.append(bytes.data(), 60));
  ASSERT_TRUE(q.append(bytes.data(), 40));
  EXPECT_EQ(q.consume(25), 25u);
  EXPECT_EQ(q.frontLength(), 35u);
  EXPECT_EQ(q.consume(1000), 35u) << "only the oldest block's rest";
  EXPECT_EQ(q.frontLength(), 40u);
  EXPECT_EQ(q.clear(false), 40u);
  EXPECT_EQ(q.consume(40), 0u) << "a late completion after the drop";
  EXPECT_EQ(q.offset(), 100u);
  EXPECT_EQ(q.bytes(), 0u);
}

// A reset or a stop that arrives while the application still reads a
// pending RECEIVE must not free the bytes under it: they stay until its
// completion (under AddressSanitizer a freed block fails the read).
TEST(ReceiveQueue, ADropUnderAPendingReaderKeepsItsBlockUntilTheCompletion) {
  std::vector<uint8_t> bytes(64);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
  ReceiveQueue q;
  ASSERT_TRUE(q.append(bytes.data(), 40));
  ASSERT_TRUE(q.append(bytes.data() + 40, 24));
  const uint8_t* reading = q.frontData();
  EXPECT_EQ(q.clear(true), 64u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.frontData(), nullptr);
  EXPECT_TRUE(std::equal(reading, reading + 40, bytes.begin())) << "the pending reader's bytes";
  EXPECT_EQ(q.consume(40), 0u) << "their credit went back with the drop";
}

}  // namespace
}  // namespace tavo::engine
