// The handle of one QUIC stream: what the application's calls check on the
// calling thread, the sends on their way to the loop, the application's
// commands applied to the session, and the delivery of the session's stream
// events to the application's handler (StreamSink). The stream's protocol
// state is its SessionStream, in the connection's session.
//
// Ownership (Handle.h): the application's handle holds one reference until
// StreamClose (or until its connection is torn down, which closes the handles
// the application left open); the connection holds one from StreamOpen (or
// the peer's start) until the session retires the stream; the stream holds
// one on its connection for its whole life. Freed on the connection's loop.
// Threads: the atomics, the queue of sends and open() on any thread;
// everything else on the connection's loop thread (the API layer posts the
// commands there).
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "Handle.h"
#include "SendQueue.h"
#include "StreamSink.h"

namespace tavo::engine {

class EventLoop;
class PendingStreams;
class Session;
class SessionStream;

class Stream : public Handle, public StreamSink {
 public:
  // A send on its way from StreamSend to the loop.
  struct QueuedSend {
    std::vector<SendChunk> chunks;  // one per buffer; at least one
    bool start = false;             // this send starts the stream
    bool fin = false;
  };

  // Takes a reference on connection for the stream's life, which keeps the
  // connection's loop, session and pending streams alive as long.
  Stream(Handle& connection, EventLoop& loop, Session& session, PendingStreams& pending,
         bool unidirectional, bool local);

  EventLoop* loop() const { return &loop_; }

  enum class Queued : uint8_t { First, Behind, Refused };
  // Any thread: queues one send. First when the queue was empty, so that
  // the caller has the loop take it: one task takes every send queued
  // meanwhile, however many StreamSend calls there were. Refused once the
  // stream's sending side has ended (sendClosed()): a send that got in
  // before is applied ahead of the stream's last events.
  Queued queueSend(QueuedSend send);

  // ---- Commands ----------------------------------------------------------
  // Any thread, once: a stream the application opened waits for the loop to
  // hand it to the session (adoptOpened()).
  void open();
  // Hands the session every stream opened on the connection so far.
  void adoptOpened();
  // The rest act on the session's stream, adopting the opened streams first
  // when this one has none yet; nothing once the stream retired.
  void start();
  // Applies the sends queued by queueSend().
  void applySends();
  void shutdown(QUIC_STREAM_SHUTDOWN_FLAGS flags, uint64_t errorCode);
  // Hands the session the latest QUIC_PARAM_STREAM_PRIORITY.
  void priorityChanged();
  void receiveComplete(uint64_t length);
  void setReceiveEnabled(bool enabled);
  void close();
  // The stream's id; false until ngtcp2 gave it one, and once it retired.
  [[nodiscard]] bool id(uint64_t* out) const;
  // The session's stream for this one: opened by the application (and
  // adopted) or by the peer.
  void bindState(SessionStream& state) { state_ = &state; }

  const bool unidirectional;
  const bool local;

  // Caller-thread view, used only to refuse calls early.
  std::atomic<bool> startRequested{false};
  std::atomic<bool> sendShutdownRequested{false};
  std::atomic<uint16_t> priority{0x7FFF};  // QUIC_PARAM_STREAM_PRIORITY

  // StreamSink, on the loop thread.
  // Delivers the event as the API's to the application's handler, whose
  // status is ignored.
  void onEvent(const StreamEvent& event) override;
  // Delivers RECEIVE with the bytes as one buffer. The handler's status
  // says how many it took: QUIC_STATUS_PENDING, none yet
  // (StreamReceiveComplete tells later); a success, TotalBufferLength as
  // the handler left it (lowered: fewer); a failure, all of them, since
  // nothing would ever take them otherwise.
  ReceiveReply onReceive(const ReceivedBytes& bytes) override;
  [[nodiscard]] bool startPending() const override { return startRequested.load(); }
  void flushCommands() override { applySends(); }
  void sendClosed() override;
  // Closes the handle if the application left it open (its calls are
  // refused from then on), marks the stream Gone and drops the
  // connection's reference.
  void retired() override;

 private:
  ~Stream() override;
  void destroy() override;
  // The session's stream, adopting the opened streams first when this one
  // has none yet; null once it retired.
  SessionStream* adopted();
  // The oldest queued send (false when none). One at a time, so that a
  // close made by a handler while one is applied finds the others.
  bool takeQueuedSend(QueuedSend* out);

  Handle& connection_;
  EventLoop& loop_;
  Session& session_;
  PendingStreams& pending_;
  // The session's stream, from its adoption until it retires.
  SessionStream* state_ = nullptr;

  std::mutex queueMutex_;
  std::deque<QueuedSend> queued_;  // under queueMutex_
  bool sendsClosed_ = false;       // under queueMutex_
};

}  // namespace tavo::engine
