// The per-thread texts behind getContentInfos() and the HTTP members: how
// long a text stays readable, and that ended threads leave nothing behind.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/AnswerSlots.h"

namespace {

using quicclient::client::AnswerSlots;

TEST(AnswerSlots, AThreadsSlotIsReleasedWhenTheThreadEnds) {
  auto slots = std::make_shared<AnswerSlots>();
  const char* mine = slots->keep("main thread");
  for (int i = 0; i < 200; ++i) {
    std::thread([&slots, i] {
      const std::string text = "thread " + std::to_string(i);
      EXPECT_STREQ(slots->keep(text), text.c_str());
      EXPECT_STREQ(slots->keep(text + " again"), (text + " again").c_str());
      EXPECT_EQ(slots->size(), 2u);
    }).join();
  }
  EXPECT_EQ(slots->size(), 1u);
  EXPECT_STREQ(mine, "main thread");
}

TEST(AnswerSlots, ATextStaysReadableUntilItsOwnThreadStoresAgain) {
  auto slots = std::make_shared<AnswerSlots>();
  const char* mine = slots->keep("kept");
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string previous = "t" + std::to_string(t) + "-0";
      const char* held = slots->keep(previous);
      for (int i = 1; i < 300; ++i) {
        // Other threads stored meanwhile; this thread's text is unchanged.
        if (previous != held) ++wrong[t];
        previous = "t" + std::to_string(t) + "-" + std::to_string(i);
        held = slots->keep(previous);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_STREQ(mine, "kept");
  EXPECT_STREQ(slots->keep("replaced"), "replaced");
}

TEST(AnswerSlots, AThreadOutlivingOneOfItsSlotsReleasesTheOthersOnly) {
  auto gone = std::make_shared<AnswerSlots>();
  auto kept = std::make_shared<AnswerSlots>();
  std::promise<void> stored, goOn;
  std::thread worker([&] {
    gone->keep("in the first");
    kept->keep("in the second");
    stored.set_value();
    goOn.get_future().wait();
  });
  stored.get_future().wait();
  EXPECT_EQ(kept->size(), 1u);
  gone.reset();  // the client ends before the thread does
  goOn.set_value();
  worker.join();
  EXPECT_EQ(kept->size(), 0u);
}

}  // namespace
