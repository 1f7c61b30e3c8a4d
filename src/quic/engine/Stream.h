// One QUIC stream of a Connection: its send queue, its receive state and the
// delivery of its events.
//
// Ownership (Handle.h): the application's handle holds one reference until
// StreamClose (or until its connection is torn down, which closes the handles
// the application left open); the connection holds one from StreamOpen (or
// the peer's start) until the stream is reaped, closed by the application and
// finished on the wire; the stream holds one on its connection for its whole
// life. The object is
// freed on the connection's loop. All members are used on that loop thread,
// except the atomics that the API checks on the caller's thread to fail fast
// and the queue of sends, which any thread fills.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Handle.h"

namespace tavo::engine {

class Connection;

class Stream : public Handle {
 public:
  // One accepted StreamSend. The bytes are copied at StreamSend, because
  // ngtcp2 keeps pointing at sent data until it is acknowledged while the
  // application may take its buffers back earlier (SEND_COMPLETE, close).
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t len = 0;
    uint64_t offset = 0;  // stream offset of data[0]
    void* clientContext = nullptr;
    bool completed = false;  // SEND_COMPLETE already delivered
  };
  // A send on its way from StreamSend to the loop.
  struct QueuedSend {
    Chunk chunk;
    bool start = false;  // this send starts the stream
    bool fin = false;
  };

  // Takes a reference on conn for the stream's life.
  Stream(Connection* conn, bool unidirectional, bool local);

  // Delivers an event to the application's handler unless the handle was
  // closed; the stream is held meanwhile. Returns the handler's status
  // (QUIC_STATUS_SUCCESS without one).
  QUIC_STATUS emit(QUIC_STREAM_EVENT& ev);

  // Any thread: queues one send. True when the queue was empty, so that the
  // caller has the loop take it: one task takes every send queued meanwhile,
  // however many StreamSend calls there were.
  bool queueSend(QueuedSend send);
  // Loop thread: every queued send, in the order of the StreamSend calls.
  std::vector<QueuedSend> takeQueuedSends();

  Connection* const conn;
  const bool unidirectional;
  const bool local;
  int64_t id = -1;

  // Caller-thread view, used only to refuse calls early.
  std::atomic<bool> startRequested{false};
  std::atomic<bool> sendShutdownRequested{false};
  std::atomic<uint16_t> priority{0x7FFF};  // QUIC_PARAM_STREAM_PRIORITY

  // Loop-thread state.
  bool appClosed = false;
  bool opened = false;  // has an id in ngtcp2
  bool startCompleteDelivered = false;
  bool shutdownCompleteDelivered = false;  // finished on the wire (or with the connection)
  bool appShutdownDelivered = false;       // SHUTDOWN_COMPLETE told to the application
  bool sendShutdownCompleteDelivered = false;
  bool inSendList = false;
  bool inCompletionList = false;
  bool dataBlocked = false;

  std::deque<Chunk> chunks;
  size_t cursor = 0;            // index of the first chunk with unsent bytes
  size_t firstUncompleted = 0;  // index of the first chunk not yet completed
  uint64_t queuedOffset = 0;    // end of all queued bytes
  uint64_t sentOffset = 0;      // bytes handed to ngtcp2
  uint64_t ackedOffset = 0;     // bytes acknowledged by the peer
  bool finQueued = false;
  bool finSent = false;
  bool sendClosed = false;  // reset sent, or the peer asked us to stop

  bool recvClosed = false;      // FIN delivered or reset received
  bool creditReturned = false;  // a peer's stream: the peer may open another
  bool pendingAbortSend = false;
  bool pendingAbortRecv = false;
  uint64_t abortSendCode = 0;
  uint64_t abortRecvCode = 0;

 private:
  ~Stream() override;
  void destroy() override;

  std::mutex queueMutex_;
  std::vector<QueuedSend> queued_;  // under queueMutex_
};

}  // namespace tavo::engine
