// The sending direction of one stream: where it stands, with the reset code
// inside the state it belongs to, and the queue of the application's sends.
// It changes only through its own members; the stream set decides when, and
// tells the application what came of it.
//
//   Ready -> Finishing -> FinSent -> Done          (graceful)
//   Ready/Finishing/FinSent -> ResetPending -> Reset -> Done
//   Ready/Finishing/FinSent -> Reset (the peer asked us to stop) -> Done
//
// A peer's unidirectional stream has no sending direction (None).
// Owned by its SessionStream; session thread only.
#pragma once

#include <cstdint>

#include "SendQueue.h"

namespace tavo::engine {

class SessionStream;

class SendHalf {
 public:
  enum class Phase : uint8_t {
    None,
    Ready,         // takes data
    Finishing,     // FIN asked for; queued data and the FIN still to go
    FinSent,       // data and FIN handed to ngtcp2; waiting for acknowledgement
    ResetPending,  // abort asked for; applied once the stream has an id
    Reset,         // reset sent, or the peer asked us to stop
    Done,          // SEND_SHUTDOWN_COMPLETE told
  };

  explicit SendHalf(bool exists) : phase_(exists ? Phase::Ready : Phase::None) {}

  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] const SendQueue& queue() const { return queue_; }
  // Whether data or a FIN may still go on the wire.
  [[nodiscard]] bool sending() const {
    return phase_ == Phase::Ready || phase_ == Phase::Finishing;
  }
  [[nodiscard]] bool finAsked() const {
    return phase_ == Phase::Finishing || phase_ == Phase::FinSent;
  }
  [[nodiscard]] bool resetAsked() const {
    return phase_ == Phase::ResetPending || phase_ == Phase::Reset;
  }
  [[nodiscard]] bool done() const { return phase_ == Phase::Done; }
  // The FIN went and every byte before it is acknowledged.
  [[nodiscard]] bool finAcked() const { return phase_ == Phase::FinSent && queue_.allAcked(); }
  // Something for the packet writer: unsent bytes, or a FIN due.
  [[nodiscard]] bool hasWork() const {
    return sending() && (queue_.hasUnsent() || phase_ == Phase::Finishing);
  }

  void push(SendChunk chunk) { queue_.push(std::move(chunk)); }
  // Graceful end: the FIN follows what is queued. False unless Ready.
  bool finish();
  // Abort: the reset goes once the stream has an id. False when already
  // resetting, or done.
  bool askReset(uint64_t code);
  // A close without a graceful shutdown: an abort with code 0, unless one
  // is asked for already (its code stays).
  void resetOnClose();
  // The reset asked for goes out now; returns its code.
  uint64_t applyReset();
  // The peer asked us to stop (or ngtcp2 closed the stream before our FIN
  // was acknowledged). False when nothing could be sent anyway.
  bool stopped();
  // ngtcp2 took bytes; fin: the FIN went with the last of them.
  void markSent(uint64_t bytes, bool fin);
  void markAcked(uint64_t end) { queue_.markAcked(end); }
  // The FIN is acknowledged: the direction is done. False unless FinSent
  // with every byte acknowledged.
  bool completeFin();
  // The stream's last events: the direction is done whatever it was.
  // False when it was done, or never existed.
  bool end();
  // The server refused the early data that carried the stream: every byte
  // goes again, and a FIN or reset that went is asked for again.
  void rewind();

  // The next send to tell the application about: one whose bytes are all
  // acknowledged, or (uncompleted) any, in order.
  bool nextCompletable(void** clientContext) { return queue_.nextCompletable(clientContext); }
  bool nextUncompleted(void** clientContext) { return queue_.nextUncompleted(clientContext); }

  // The packet writer's view of the unsent bytes.
  size_t unsent(ngtcp2_vec* vecs, size_t max, bool* toEnd, uint64_t limit) const {
    return queue_.unsent(vecs, max, toEnd, limit);
  }

 private:
  Phase phase_;
  uint64_t resetCode_ = 0;  // ResetPending's
  SendQueue queue_;
};

}  // namespace tavo::engine
