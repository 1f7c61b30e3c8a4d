// How many datagrams may wait to be sent: exactly DatagramChannel::kMaxQueued.
// One more cancels the oldest (a newer sample makes it worthless), so the
// queue never holds more than the limit and never cancels before it is full.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "DatagramChannel.h"

namespace tavo::engine {
namespace {

void* contextOf(uintptr_t n) { return reinterpret_cast<void*>(n); }

// The contexts of the events of that state, in order.
std::vector<uintptr_t> withState(const std::vector<DatagramChannel::Event>& events,
                                 DatagramSendState state) {
  std::vector<uintptr_t> out;
  for (const auto& e : events) {
    if (e.kind == DatagramChannel::Event::Kind::SendState && e.state == state)
      out.push_back(reinterpret_cast<uintptr_t>(e.clientContext));
  }
  return out;
}

TEST(DatagramChannel, HoldsExactlyItsLimitAndCancelsTheOldestPastIt) {
  constexpr size_t kMax = DatagramChannel::kMaxQueued;
  const struct {
    const char* name;
    size_t queued;
    std::vector<uintptr_t> canceledOnQueue;  // contexts, numbered from 1 in queue order
  } cases[] = {
      {"one below the limit", kMax - 1, {}},
      {"exactly the limit", kMax, {}},
      {"one past the limit", kMax + 1, {1}},
      {"three past the limit", kMax + 3, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    DatagramChannel channel;
    for (uintptr_t n = 1; n <= c.queued; ++n)
      channel.queue(std::vector<uint8_t>{uint8_t(n)}, contextOf(n));
    EXPECT_EQ(withState(channel.takeEvents(), DatagramSendState::Canceled), c.canceledOnQueue)
        << c.name;

    // What still waits is the newest ones, each canceled once by the end.
    channel.cancelAll();
    std::vector<uintptr_t> waiting;
    for (uintptr_t n = c.canceledOnQueue.size() + 1; n <= c.queued; ++n) waiting.push_back(n);
    EXPECT_EQ(withState(channel.takeEvents(), DatagramSendState::Canceled), waiting) << c.name;
    EXPECT_LE(waiting.size(), kMax) << c.name;
  }
}

}  // namespace
}  // namespace tavo::engine
