/*
 * Repeats a connection's latest probe datagrams while ngtcp2's backed-off probe timeout would
 * leave more than kMaxGapNs between probes. afterExpiry() moves Idle to Recording when a timeout
 * fires with a long next gap; wrote() then copies the datagrams just written and moves to
 * Repeating. Every kMaxGapNs afterExpiry() marks Due, so takeRepeats() appends the copies to the
 * next batch, and deadline() tells the session when to wake for that. A pto_count of 0, seen by
 * afterReceive() or afterExpiry(), drops the copies and returns to Idle.
 */
#include "ProbeCap.h"

#include <cstring>

namespace tavo::engine {

void ProbeCap::afterExpiry(const ngtcp2_conn_stat& stat, uint64_t ptoNs, uint64_t nowNs) {
  const size_t count = stat.pto_count;
  const bool fired = count > lastPtoCount_;
  lastPtoCount_ = count;
  if (count == 0) {
    phase_ = Phase::Idle;
    probes_.clear();
    return;
  }
  // The wait before ngtcp2's next probe, were the path still dark.
  const uint64_t nextGap = count >= 63 ? UINT64_MAX : ptoNs << count;
  // Records only right after a new timeout, so each later timeout replaces the copies with its own
  // probes. Example: ptoNs 200 ms and count 3 gives 1.6 s, which is over the cap, so recording
  // starts; count 2 gives 0.8 s, which is not.
  if (fired && nextGap > kMaxGapNs) {
    phase_ = Phase::Recording;
    probes_.clear();
    return;
  }
  if (phase_ == Phase::Repeating && nowNs >= lastSentNs_ + kMaxGapNs) {
    lastSentNs_ = nowNs;
    // Unless ngtcp2 probes on its own right now.
    if (stat.loss_detection_timer > nowNs) phase_ = Phase::Due;
  }
}

void ProbeCap::wrote(const PacketBatch& batch, size_t first, uint64_t nowNs) {
  if (phase_ != Phase::Recording) return;
  for (size_t i = first; i < batch.count() && probes_.size() < kMaxProbes; ++i) {
    const auto packet = batch.packet(i);
    probes_.emplace_back(packet.begin(), packet.end());
  }
  // A write that held none of the batch's packets leaves Recording in place, so the next write is
  // caught.
  if (probes_.empty()) return;
  phase_ = Phase::Repeating;
  lastSentNs_ = nowNs;
}

void ProbeCap::afterReceive(const ngtcp2_conn_stat& stat) {
  if (stat.pto_count != 0) return;
  lastPtoCount_ = 0;
  phase_ = Phase::Idle;
  probes_.clear();
}

void ProbeCap::takeRepeats(PacketBatch& batch, const Address& destination) {
  if (phase_ != Phase::Due) return;
  for (const auto& p : probes_) {
    if (batch.full()) return;  // the rest goes at the next write
    memcpy(batch.space(), p.data(), p.size());
    batch.commit(p.size(), destination);
  }
  phase_ = Phase::Repeating;
}

uint64_t ProbeCap::deadline() const {
  return phase_ == Phase::Repeating ? lastSentNs_ + kMaxGapNs : UINT64_MAX;
}

}  // namespace tavo::engine
