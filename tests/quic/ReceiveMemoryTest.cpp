// A receive that cannot get memory: the stream is stopped and nothing of it
// is delivered, never a truncated block as a whole one. Allocations of this
// program go through a replaceable operator new that fails large blocks on
// request. ThreadSanitizer's runtime defines the operator itself, so its
// build has no such test.
#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

#include "quic/QuicFixture.h"
#include "support/UnderTsan.h"

#if !defined(TAVO_TEST_UNDER_TSAN)
namespace {
// Blocks larger than this fail while it is set.
std::atomic<size_t> failAbove{std::numeric_limits<size_t>::max()};
}  // namespace

// The replacement pairs malloc with free on purpose; GCC sees only the
// names new and free meet.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  if (size > failAbove.load()) throw std::bad_alloc();
  if (void* block = std::malloc(size > 0 ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace tavo::test {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

class ReceiveMemory : public QuicFixture {
 protected:
  void registerSinks(quicclient::client::TavoQuicClient& client) override {
    client.setTestCallback(test.sink());
  }
  Received test;
};

TEST_F(ReceiveMemory, AReplyThatCannotGetMemoryIsStoppedAndNeverDelivered) {
  auto client = connectedClient(/*vvMode=*/true);
  unsigned char request[] = "vv__";
  ASSERT_TRUE(client->send(request, 4, 0));
  const HQUIC stream = fake.openedStreams().back();
  Receive part({std::string(600'000, 'p')});
  ASSERT_TRUE(fake.fire(stream, part.event()));
  // The second part needs a larger block than can be had.
  failAbove.store(1 << 20);
  ASSERT_TRUE(fake.fire(stream, part.event()));
  failAbove.store(std::numeric_limits<size_t>::max());
  ASSERT_TRUE(fake.fire(stream, part.event()));
  ASSERT_TRUE(fake.fire(stream, streamEvent(QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN)));
  EXPECT_THAT(test.calls, IsEmpty());
  size_t stops = 0;
  for (const auto& call : fake.calls()) {
    stops += call.function == "StreamShutdown" && call.handle == stream &&
             call.flags == QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE;
  }
  EXPECT_EQ(stops, 1u);
  EXPECT_THAT(logMatching("QuicStream", "ERR ",
                          "Receive on stream \\(unnamed send\\) aborted at 1200000 bytes: no "
                          "memory for them [ N ]"),
              SizeIs(1));
}

}  // namespace
}  // namespace tavo::test
#endif
