/*
 * Tracks one stream's receive direction. append() queues the peer's bytes, and offered(),
 * present() and answer() walk the oldest block through the Delivery states, with applyCompletion()
 * finishing a Pending one. Each consuming call returns the bytes taken, which the caller credits
 * back to the peer. reset(), askStop(), applyStop() and rewind() move Phase, and drop() discards
 * what is queued.
 */
#include "ReceiveHalf.h"

#include <algorithm>

namespace tavo::engine {

bool ReceiveHalf::append(const uint8_t* data, size_t length, bool fin) {
  if (!inbox_.append(data, length)) return false;
  if (fin) finQueued_ = true;
  return true;
}

void ReceiveHalf::offered() { delivery_ = Delivery::Offered; }

ReceivedBytes ReceiveHalf::present() {
  completion_.reset();
  return ReceivedBytes{inbox_.offset(), inbox_.frontData(), inbox_.frontLength(),
                       finQueued_ && inbox_.frontIsLast()};
}

void ReceiveHalf::withdraw() {
  if (delivery_ == Delivery::Offered) delivery_ = Delivery::Ready;
}

size_t ReceiveHalf::answer(const ReceiveReply& reply, bool closed) {
  if (delivery_ != Delivery::Offered) return 0;
  if (reply.pending && !closed) {
    delivery_ = Delivery::Pending;
    return 0;
  }
  delivery_ = Delivery::Ready;
  completion_.reset();
  const size_t length = inbox_.frontLength();
  // Example: reply.consumed 10 on a 4-byte front block takes 4; a closed stream takes the whole
  // block.
  const size_t consumed = closed ? length : size_t(std::min<uint64_t>(reply.consumed, length));
  // A short take keeps delivery off until setEnabled(true).
  if (consumed < length) enabled_ = false;
  return inbox_.consume(consumed);
}

size_t ReceiveHalf::applyCompletion() {
  if (delivery_ != Delivery::Pending || !completion_) {
    completion_.reset();
    return 0;
  }
  // The pending block is still the oldest: nothing else is consumed while
  // it is pending, and a drop keeps it.
  const size_t pending = inbox_.frontLength();
  const size_t done = size_t(std::min<uint64_t>(*completion_, pending));
  completion_.reset();
  delivery_ = Delivery::Ready;
  if (done < pending) enabled_ = false;
  return inbox_.consume(done);
}

bool ReceiveHalf::reset() {
  if (!receiving()) return false;
  phase_ = Phase::Finished;
  return true;
}

bool ReceiveHalf::askStop(uint64_t code) {
  if (phase_ != Phase::Open) return false;
  phase_ = Phase::StopPending;
  stopCode_ = code;
  return true;
}

uint64_t ReceiveHalf::applyStop() {
  phase_ = Phase::Stopped;
  return stopCode_;
}

void ReceiveHalf::rewind() {
  // Only a STOP_SENDING already applied goes back to pending; other phases stay.
  if (phase_ == Phase::Stopped) phase_ = Phase::StopPending;
}

uint64_t ReceiveHalf::drop() {
  finQueued_ = false;
  // While the front block is Offered or Pending, its memory stays for the RECEIVE the application
  // holds.
  return inbox_.clear(delivery_ != Delivery::Ready);
}

}  // namespace tavo::engine
