/*
 * Moves a stream's send direction through its phases. finish() queues FIN; askReset() or
 * resetOnClose() queue a reset that applyReset() sends; stopped() records the peer's STOP_SENDING
 * as Reset. markSent(), completeFin() and end() advance to FinSent and Done, and rewind() undoes
 * what went in refused early data.
 */
#include "SendHalf.h"

namespace tavo::engine {

bool SendHalf::finish() {
  if (phase_ != Phase::Ready) return false;
  phase_ = Phase::Finishing;
  return true;
}

bool SendHalf::askReset(uint64_t code) {
  if (phase_ != Phase::Ready && phase_ != Phase::Finishing && phase_ != Phase::FinSent)
    return false;
  phase_ = Phase::ResetPending;
  resetCode_ = code;
  return true;
}

void SendHalf::resetOnClose() {
  // A code asked for earlier is kept; otherwise the reset carries 0.
  if (phase_ != Phase::ResetPending) resetCode_ = 0;
  phase_ = Phase::ResetPending;
}

uint64_t SendHalf::applyReset() {
  phase_ = Phase::Reset;
  return resetCode_;
}

bool SendHalf::stopped() {
  if (phase_ == Phase::None || phase_ == Phase::Reset || phase_ == Phase::Done) return false;
  phase_ = Phase::Reset;
  return true;
}

void SendHalf::markSent(uint64_t bytes, bool fin) {
  queue_.markSent(bytes);
  // FinSent only once the FIN went and no queued byte is left unsent.
  if (fin && !queue_.hasUnsent()) phase_ = Phase::FinSent;
}

bool SendHalf::completeFin() {
  if (!finAcked()) return false;
  phase_ = Phase::Done;
  return true;
}

bool SendHalf::end() {
  if (phase_ == Phase::Done || phase_ == Phase::None) return false;
  phase_ = Phase::Done;
  return true;
}

void SendHalf::rewind() {
  queue_.rewind();
  if (phase_ == Phase::FinSent) phase_ = Phase::Finishing;
  if (phase_ == Phase::Reset) phase_ = Phase::ResetPending;
}

}  // namespace tavo::engine
