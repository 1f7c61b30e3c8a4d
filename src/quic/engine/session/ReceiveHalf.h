// The receiving direction of one stream: where it stands, with the stop
// code inside the state it belongs to, the bytes that wait for the
// application and how their delivery stands. It changes only through its
// own members; the stream set decides when, and tells the application.
//
//   Open -> Finished                    (the peer's FIN or reset told)
//   Open -> StopPending -> Stopped      (we asked the peer to stop)
//
// Delivery: Ready while nothing is offered; Offered while a block waits in
// the outbox for the application; Pending when its handler kept it
// (ReceiveReply::pending) until the application completes it. Taking fewer
// bytes than offered stops delivery until it is enabled again.
//
// Our own unidirectional stream has no receiving direction (None).
// Owned by its SessionStream; session thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "ReceiveQueue.h"
#include "StreamEvent.h"

namespace tavo::engine {

class ReceiveHalf {
 public:
  enum class Phase : uint8_t {
    None,
    Open,
    StopPending,  // abort asked for; applied once the stream has an id
    Stopped,      // STOP_SENDING went to the peer
    Finished,     // the peer's FIN or reset has been told
  };
  enum class Delivery : uint8_t { Ready, Offered, Pending };

  explicit ReceiveHalf(bool exists) : phase_(exists ? Phase::Open : Phase::None) {}

  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] bool receiving() const {
    return phase_ == Phase::Open || phase_ == Phase::StopPending;
  }
  [[nodiscard]] Delivery delivery() const { return delivery_; }
  // Bytes or the peer's FIN still wait for the application.
  [[nodiscard]] bool holdsData() const { return !inbox_.empty() || finQueued_; }
  // ngtcp2 is done with the stream while data still waited: the stream
  // ends once that is delivered.
  [[nodiscard]] bool closedByPeer() const { return closedByPeer_; }
  [[nodiscard]] bool completionAsked() const { return completion_.has_value(); }

  // Bytes in order from the peer, and whether its FIN follows them. False
  // when memory cannot be had.
  [[nodiscard]] bool append(const uint8_t* data, size_t length, bool fin);
  void markClosedByPeer() { closedByPeer_ = true; }

  // A block may be offered now.
  [[nodiscard]] bool canOffer() const {
    return !inbox_.empty() && receiving() && delivery_ == Delivery::Ready && enabled_;
  }
  // The oldest block goes into the outbox; nothing else is offered until
  // the application answers.
  void offered();
  // The offered block, as the application sees it, when the outbox
  // delivers the offer. A completion asked before belongs to no RECEIVE
  // the application has seen, and is forgotten.
  [[nodiscard]] ReceivedBytes present();
  // The offer was not delivered after all (the stream ended meanwhile).
  void withdraw();
  // The application's answer to the offer; returns the bytes consumed,
  // whose credit goes back to the peer. closed: the application closed the
  // stream from its handler, and takes nothing more.
  size_t answer(const ReceiveReply& reply, bool closed);
  // StreamReceiveComplete: applied by applyCompletion() in the pass.
  void askCompletion(uint64_t length) { completion_ = length; }
  // A pending block's completion: returns the bytes consumed.
  size_t applyCompletion();
  // StreamReceiveSetEnabled.
  void setEnabled(bool enabled) { enabled_ = enabled; }

  // The peer's FIN may be told: every byte before it was consumed.
  [[nodiscard]] bool finDue() const {
    return inbox_.empty() && finQueued_ && receiving() && enabled_ && delivery_ == Delivery::Ready;
  }
  void finished() { phase_ = Phase::Finished; }
  // The peer reset its side: false when it had ended already.
  bool reset();
  // Abort: STOP_SENDING goes once the stream has an id. False unless Open.
  bool askStop(uint64_t code);
  // STOP_SENDING goes out now; returns its code.
  uint64_t applyStop();
  // The early data that carried the stream was refused: a STOP_SENDING
  // that went is asked for again.
  void rewind();
  // Nothing more will be read: the bytes go (a block the application still
  // reads stays until its completion). Returns the bytes dropped.
  uint64_t drop();

 private:
  Phase phase_;
  uint64_t stopCode_ = 0;  // StopPending's
  ReceiveQueue inbox_;
  bool finQueued_ = false;  // the peer's FIN arrived behind the inbox
  bool closedByPeer_ = false;
  bool enabled_ = true;
  Delivery delivery_ = Delivery::Ready;
  // StreamReceiveComplete asked during or after the pending RECEIVE, for
  // the next round of the pass.
  std::optional<uint64_t> completion_;
};

}  // namespace tavo::engine
