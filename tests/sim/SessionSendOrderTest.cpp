// The order of a stream's SendComplete events when its connection ends with
// sends in two places: already in the session's queue, and still on their
// way to it (handed over by the sink's flushCommands at the stream's end),
// with or without a handler that, in the first completion, closes the
// connection (which ends the stream again) or the stream itself. Driven on one thread
// against a session that never starts, so the interleaving that the loop
// produces only now and then is fixed here.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Session.h"
#include "SessionStream.h"
#include "StreamSink.h"
#include "SystemRandom.h"

namespace tavo::engine {
namespace {

class QuietHost final : public SessionHost {
 public:
  void onEvent(const ConnectionEvent&) override {}
  Status onNewConnection(const NewConnectionInfo&) override { return Status::Success; }
  void onRefused() override {}
  void attachPeerStream(SessionStream&) override {}
  void flushStreams() override {}
  void onConnectionIdIssued(const ngtcp2_cid&) override {}
  void onConnectionIdRetired(const ngtcp2_cid&) override {}
  void resetToken(const ngtcp2_cid&, uint8_t*) override {}
  void requestPass() override {}
};

// What the handler of the first SendComplete does.
enum class InFirstCompletion { kNothing, kCloseTheConnection, kCloseTheStream };

// Records completions and ShutdownComplete (as a null context); holds one
// send back until the session asks for it.
class HoldingSink final : public StreamSink {
 public:
  explicit HoldingSink(Session& session) : session_(session) {}

  void onEvent(const StreamEvent& event) override {
    if (std::holds_alternative<StreamEvent::ShutdownComplete>(event.kind)) told.push_back(nullptr);
    const auto* completion = std::get_if<StreamEvent::SendComplete>(&event.kind);
    if (completion == nullptr) return;
    told.push_back(completion->clientContext);
    if (told.size() > 1) return;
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
  }
  ReceiveReply onReceive(const ReceivedBytes& bytes) override {
    return ReceiveReply{.consumed = bytes.length};
  }
  // Started by its first send, as a send that starts the stream does.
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
