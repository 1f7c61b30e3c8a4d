// Delivery deadlines of a send queue on a fake clock: a table of deadline
// against overflow policy, step by step, with exact counts; and the budget a
// deadline stream hands the engine at its measured delivery rate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/SendQueue.h"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
using quicclient::client::OverflowPolicy;
using quicclient::client::SendQueue;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr uint32_t kSize = 100'000;  // one in the engine at a time under the 128 KiB floor

// A queue on a clock that moves only when told.
struct FakeClockQueue {
  TimePoint now{std::chrono::hours(1)};
  SendQueue queue;
  std::vector<std::string> bodies;  // by message index
  std::vector<SendQueue::Message*> handed;
  std::vector<int> handedIndex;

  FakeClockQueue(uint64_t limit, OverflowPolicy policy, std::chrono::milliseconds deadline)
      : queue(limit, policy, [this] { return now; }) {
    queue.configure(limit, policy, deadline);
    queue.open();
  }
  SendQueue::Admission send(int index, bool mayWait, SendQueue::DropReport& report) {
    std::string body(kSize, static_cast<char>('a' + index));
    auto message = std::make_unique<SendQueue::Message>(
        reinterpret_cast<const uint8_t*>(body.data()), kSize, QUIC_SEND_FLAG_NONE, true);
    if (bodies.size() <= static_cast<size_t>(index)) bodies.resize(index + 1);
    bodies[index] = body;
    return queue.admit(std::move(message), mayWait, report);
  }
  // The index of the message the queue hands over now, -1 for none.
  int take() {
    SendQueue::Message* m = queue.takeNext(1);
    if (m == nullptr) return -1;
    handed.push_back(m);
    const int index = static_cast<char>(m->bytes[0]) - 'a';
    handedIndex.push_back(index);
    return index;
  }
  void complete(int index, SendQueue::Outcome outcome) {
    for (size_t i = 0; i < handed.size(); ++i) {
      if (handedIndex[i] != index || handed[i] == nullptr) continue;
      EXPECT_TRUE(queue.complete(handed[i], outcome));
      handed[i] = nullptr;
      return;
    }
    ADD_FAILURE() << "message " << index << " is not in flight";
  }
};

struct Step {
  enum Op { Send, Advance, Take, Complete, Keep, Reopen } op;
  int arg;  // Send, Take (expected; -1 none), Complete, Keep: a message; Advance: ms
  SendQueue::Admission admission = SendQueue::Admission::Queued;  // Send
};
Step send(int i, SendQueue::Admission a = SendQueue::Admission::Queued) {
  return {Step::Send, i, a};
}
Step advance(int ms) { return {Step::Advance, ms}; }
Step take(int expected) { return {Step::Take, expected}; }
Step complete(int i) { return {Step::Complete, i}; }
Step keep(int i) { return {Step::Keep, i}; }  // the connection drops with it in flight
Step reopen() { return {Step::Reopen, 0}; }

struct DeadlineCase {
  const char* name;
  OverflowPolicy policy;
  uint64_t limit;
  int deadlineMs;
  std::vector<Step> steps;
  std::vector<int> handed;  // every hand-over, in order
  uint64_t sent;            // messagesSent: a message sent again counts once
  uint64_t dropped;         // all drops (messagesDropped)
  uint64_t expired;         // of those, past the deadline
  uint64_t refused;
};

TEST(SendQueueDeadline, DropsWhatWaitedTooLongUnderEveryPolicyAndNothingHandedOver) {
  const auto refused = SendQueue::Admission::Refused;
  const DeadlineCase cases[] = {
      {"no deadline: a message may wait any time",
       OverflowPolicy::Wait,
       8 << 20,
       0,
       {send(0), send(1), take(0), advance(600'000), complete(0), take(1), complete(1)},
       {0, 1},
       2,
       0,
       0,
       0},
      {"Wait: one ms short of the deadline goes, on the deadline is dropped",
       OverflowPolicy::Wait,
       8 << 20,
       50,
       {send(0), send(1), take(0), advance(49), complete(0), take(1), send(2), advance(50),
        complete(1), take(-1), send(3), take(3), complete(3)},
       {0, 1, 3},
       3,
       1,
       1,
       0},
      {"Wait: a full queue makes room by expiry, without waiting",
       OverflowPolicy::Wait,
       3 * kSize,
       50,
       {send(0), take(0), send(1), send(2), advance(50), send(3), take(-1), complete(0), take(3),
        complete(3)},
       {0, 3},
       2,
       2,
       2,
       0},
      {"Refuse: refuses while full, takes again once the waiting ones expired",
       OverflowPolicy::Refuse,
       2 * kSize + kSize / 2,
       50,
       {send(0), take(0), send(1), send(2, refused), advance(50), send(3), complete(0), take(3),
        complete(3)},
       {0, 3},
       2,
       1,
       1,
       1},
      {"DropOldest: drops for room and by deadline, both counted",
       OverflowPolicy::DropOldest,
       2 * kSize + kSize / 2,
       50,
       {send(0), take(0), send(1), send(2), advance(50), send(3), complete(0), take(3),
        complete(3)},
       {0, 3},
       2,
       2,
       1,
       0},
      {"the message in the engine is never cut, however late",
       OverflowPolicy::DropOldest,
       8 << 20,
       20,
       {send(0), take(0), advance(1000), complete(0)},
       {0},
       1,
       0,
       0,
       0},
      {"a message kept from a dropped connection goes again whole, however late",
       OverflowPolicy::Wait,
       8 << 20,
       20,
       {send(0), take(0), send(1), keep(0), advance(1000), reopen(), take(0), complete(0),
        take(-1)},
       {0, 0},
       1,
       1,
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClockQueue q(c.limit, c.policy, std::chrono::milliseconds(c.deadlineMs));
    SendQueue::DropReport reported;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Step::Send: {
          SendQueue::DropReport report;
          EXPECT_EQ(q.send(step.arg, true, report), step.admission) << "message " << step.arg;
          reported.messages += report.messages;
          reported.expired += report.expired;
          break;
        }
        case Step::Advance:
          q.now += std::chrono::milliseconds(step.arg);
          break;
        case Step::Take:
          EXPECT_EQ(q.take(), step.arg);
          break;
        case Step::Complete:
          q.complete(step.arg, SendQueue::Outcome::Completed);
          break;
        case Step::Keep:
          q.queue.hold();
          q.complete(step.arg, SendQueue::Outcome::Kept);
          break;
        case Step::Reopen:
          q.queue.open();
          break;
      }
    }
    EXPECT_EQ(q.handedIndex, c.handed);
    const auto n = q.queue.counters();
    EXPECT_EQ(n.messagesDropped, c.dropped);
    EXPECT_EQ(n.bytesDropped, c.dropped * kSize);
    EXPECT_EQ(n.messagesRefused, c.refused);
    EXPECT_EQ(n.messagesSent, c.sent);
    EXPECT_EQ(n.bytesQueued, 0u);
    // What was not reported as it happened is reported at the end, split
    // into the policy's drops and the deadline's.
    const auto rest = q.queue.takeDropReport();
    EXPECT_EQ(reported.expired + rest.expired, c.expired);
    EXPECT_EQ(reported.messages + rest.messages, c.dropped - c.expired);
    EXPECT_EQ(rest.expiredBytes, rest.expired * kSize);
  }
}

TEST(SendQueueDeadline, ReportsDropsAtMostOnceASecond) {
  FakeClockQueue q(8 << 20, OverflowPolicy::Wait, 10ms);
  SendQueue::DropReport report;
  ASSERT_EQ(q.send(0, false, report), SendQueue::Admission::Queued);
  ASSERT_EQ(q.take(), 0);
  uint64_t told = 0, reports = 0;
  // A message every 5 ms, each expiring behind the one in flight: over 2.5 s
  // the expired ones are told in three reports, not one each.
  for (int i = 1; i <= 500; ++i) {
    q.now += 5ms;
    SendQueue::DropReport r;
    ASSERT_EQ(q.send(i, false, r), SendQueue::Admission::Queued);
    if (r.expired > 0) {
      ++reports;
      told += r.expired;
    }
  }
  EXPECT_EQ(reports, 3u);  // at 15 ms, 1015 ms and 2015 ms
  const auto rest = q.queue.takeDropReport();
  // All but the two sent within the last 10 ms expired.
  EXPECT_EQ(q.queue.counters().messagesDropped, 498u);
  EXPECT_EQ(told + rest.expired, 498u);
}

// The engine's share of a deadline stream: what is on its way (the shortest
// hand-over to completion) and the deadline's worth behind it, at the rate
// its completions show, between the 128 KiB floor and the engine's ideal
// buffer; the ideal buffer alone without a deadline or a rate.
TEST(SendQueueDeadline, HandsTheEngineTheDeadlinesWorthAtTheMeasuredRate) {
  const struct {
    const char* name;
    int deadlineMs;
    int everyMs;           // a 100 kB message is handed over this often
    int ackMs;             // and completes this long after
    uint64_t budgetAfter;  // after 200 ms of it
  } cases[] = {
      {"no deadline: the engine's ideal buffer", 0, 10, 0, 4'000'000},
      {"10 MB/s for 100 ms: 1 MB", 100, 10, 0, 1'000'000},
      {"5 MB/s for 100 ms: 500 kB", 100, 20, 0, 500'000},
      {"2.5 MB/s for 30 ms on the way and 100 ms: 325 kB", 100, 40, 30, 325'000},
      {"never above the ideal buffer", 1000, 10, 0, 4'000'000},
      {"never below the floor", 5, 20, 0, SendQueue::kMinEngineBytes},
  };
  constexpr uint64_t kIdeal = 4'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClockQueue q(64 << 20, OverflowPolicy::Wait, std::chrono::milliseconds(c.deadlineMs));
    q.queue.setIdealBytes(kIdeal);
    // Nothing measured yet: the ideal buffer.
    EXPECT_EQ(q.queue.budget(), kIdeal);
    SendQueue::DropReport report;
    for (int i = 0; i * c.everyMs <= 200; ++i) {
      ASSERT_EQ(q.send(i, false, report), SendQueue::Admission::Queued);
      ASSERT_EQ(q.take(), i);
      q.now += std::chrono::milliseconds(c.ackMs);
      q.complete(i, SendQueue::Outcome::Completed);
      q.now += std::chrono::milliseconds(c.everyMs - c.ackMs);
    }
    EXPECT_EQ(q.queue.budget(), c.budgetAfter);
    // A second with no completion: nothing measured any more.
    q.now += 1100ms;
    EXPECT_EQ(q.queue.budget(), kIdeal);
  }
}

}  // namespace
}  // namespace tavo::test
