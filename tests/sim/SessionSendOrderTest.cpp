// The order of a stream's SEND_COMPLETE events when its connection ends with
// sends in two places: already in the session's queue, and still on their
// way to it (handed over by the sink's flushCommands at the stream's end),
// with or without a handler that, in the first completion, closes the
// connection (which ends the stream again) or the stream itself. Driven on one thread
// against a session that never starts, so the interleaving that the loop
// produces only now and then is fixed here.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Session.h"
#include "SessionStream.h"
#include "StreamSink.h"
#include "SystemRandom.h"

namespace tavo::engine {
namespace {

class QuietHost final : public SessionHost {
 public:
  QUIC_STATUS onConnectionEvent(QUIC_CONNECTION_EVENT&) override { return QUIC_STATUS_SUCCESS; }
  QUIC_STATUS onNewConnection(const QUIC_NEW_CONNECTION_INFO&) override {
    return QUIC_STATUS_SUCCESS;
  }
  void onRefused() override {}
  void onPeerStream(SessionStream&) override {}
  void flushStreams() override {}
  void onConnectionIdIssued(const ngtcp2_cid&) override {}
  void onConnectionIdRetired(const ngtcp2_cid&) override {}
  void resetToken(const ngtcp2_cid&, uint8_t*) override {}
  void requestPass() override {}
};

// What the handler of the first SEND_COMPLETE does.
enum class InFirstCompletion { kNothing, kCloseTheConnection, kCloseTheStream };

// Records completions and SHUTDOWN_COMPLETE (as a null context); holds one
// send back until the session asks for it.
class HoldingSink final : public StreamSink {
 public:
  explicit HoldingSink(Session& session) : session_(session) {}

  QUIC_STATUS onEvent(QUIC_STREAM_EVENT& event) override {
    if (event.Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) told.push_back(nullptr);
    if (event.Type != QUIC_STREAM_EVENT_SEND_COMPLETE) return QUIC_STATUS_SUCCESS;
    told.push_back(event.SEND_COMPLETE.ClientContext);
    if (told.size() > 1) return QUIC_STATUS_SUCCESS;
    switch (inFirstCompletion) {
      case InFirstCompletion::kCloseTheConnection:
        session_.retireAll();  // what the connection's close does to its streams
        break;
      case InFirstCompletion::kCloseTheStream:
        session_.closeStream(*state);
        break;
      case InFirstCompletion::kNothing:
        break;
    }
    return QUIC_STATUS_SUCCESS;
  }
  // Started by its first send, as StreamSend with QUIC_SEND_FLAG_START does.
  [[nodiscard]] bool startPending() const override { return true; }
  void flushCommands() override {
    if (!held || state == nullptr) return;
    SendChunk chunk = std::move(*held);
    held.reset();
    session_.send(*state, std::move(chunk), false, false);
  }
  void retired() override { state = nullptr; }

  SessionStream* state = nullptr;
  std::optional<SendChunk> held;
  InFirstCompletion inFirstCompletion = InFirstCompletion::kNothing;
  std::vector<void*> told;

 private:
  Session& session_;
};

SendChunk chunkFor(void* context) {
  static const uint8_t bytes[] = "queued";
  SendChunk chunk;
  chunk.data = bytes;
  chunk.length = sizeof(bytes);
  chunk.clientContext = context;
  return chunk;
}

class SessionSendOrder : public ::testing::TestWithParam<InFirstCompletion> {};

TEST_P(SessionSendOrder, SendsStillOnTheirWayCompleteAfterThoseAlreadyQueued) {
  QuietHost host;
  Session session(Session::Role::Client, host, SystemRandom::instance());
  HoldingSink sink(session);
  sink.inFirstCompletion = GetParam();
  int first = 0, second = 0, third = 0;
  sink.state = &session.openStream(sink, false);
  session.send(*sink.state, chunkFor(&first), true, false);
  session.send(*sink.state, chunkFor(&second), false, false);
  sink.held = chunkFor(&third);
  session.closeFromApp(0);
  session.retireAll();
  // Each once, in order, and all before the stream's last event.
  EXPECT_EQ(sink.told, (std::vector<void*>{&first, &second, &third, nullptr}));
}

INSTANTIATE_TEST_SUITE_P(Handlers, SessionSendOrder,
                         ::testing::Values(InFirstCompletion::kNothing,
                                           InFirstCompletion::kCloseTheConnection,
                                           InFirstCompletion::kCloseTheStream),
                         [](const ::testing::TestParamInfo<InFirstCompletion>& info) {
                           switch (info.param) {
                             case InFirstCompletion::kCloseTheConnection:
                               return std::string("ConnectionClosedInTheFirstCompletion");
                             case InFirstCompletion::kCloseTheStream:
                               return std::string("StreamClosedInTheFirstCompletion");
                             default:
                               return std::string("NothingInTheHandlers");
                           }
                         });

}  // namespace
}  // namespace tavo::engine
