// The handle of one QUIC stream: what the application's calls check on the
// calling thread, the sends on their way to the loop, and the delivery of the
// session's stream events to the application's handler (StreamSink). The
// stream's protocol state is its SessionStream, in the connection's session.
//
// Ownership (Handle.h): the application's handle holds one reference until
// StreamClose (or until its connection is torn down, which closes the handles
// the application left open); the connection holds one from StreamOpen (or
// the peer's start) until the session retires the stream; the stream holds
// one on its connection for its whole life. Freed on the connection's loop.
// Threads: the atomics and the queue of sends on any thread; everything else
// on the connection's loop thread.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "Handle.h"
#include "SendQueue.h"
#include "StreamSink.h"

namespace tavo::engine {

class Connection;
class SessionStream;

class Stream : public Handle, public StreamSink {
 public:
  // A send on its way from StreamSend to the loop.
  struct QueuedSend {
    std::vector<SendChunk> chunks;  // one per buffer; at least one
    bool start = false;             // this send starts the stream
    bool fin = false;
  };

  // Takes a reference on conn for the stream's life.
  Stream(Connection* conn, bool unidirectional, bool local);

  enum class Queued : uint8_t { First, Behind, Refused };
  // Any thread: queues one send. First when the queue was empty, so that
  // the caller has the loop take it: one task takes every send queued
  // meanwhile, however many StreamSend calls there were. Refused once the
  // stream's sending side has ended (sendClosed()): a send that got in
  // before is applied ahead of the stream's last events.
  Queued queueSend(QueuedSend send);
  // Loop thread: the oldest queued send (false when none). One at a time, so
  // that a close made by a handler while one is applied finds the others.
  bool takeQueuedSend(QueuedSend* out);

  Connection* const conn;
  const bool unidirectional;
  const bool local;

  // Caller-thread view, used only to refuse calls early.
  std::atomic<bool> startRequested{false};
  std::atomic<bool> sendShutdownRequested{false};
  std::atomic<uint16_t> priority{0x7FFF};  // QUIC_PARAM_STREAM_PRIORITY

  // Loop thread: the session's stream, from its adoption until it retires.
  SessionStream* state = nullptr;

  // StreamSink, on the loop thread.
  QUIC_STATUS onEvent(QUIC_STREAM_EVENT& event) override;
  [[nodiscard]] bool startPending() const override { return startRequested.load(); }
  void flushCommands() override;
  void sendClosed() override;
  // Closes the handle if the application left it open (its calls are
  // refused from then on), marks the stream Gone and drops the
  // connection's reference.
  void retired() override;

 private:
  ~Stream() override;
  void destroy() override;

  std::mutex queueMutex_;
  std::deque<QueuedSend> queued_;  // under queueMutex_
  bool sendsClosed_ = false;       // under queueMutex_
};

}  // namespace tavo::engine
