#include "ClosingPeriod.h"

#include <cstring>

namespace tavo::engine {

void ClosingPeriod::begin(std::vector<uint8_t> datagram, uint64_t nowNs, uint64_t ptoNs) {
  datagram_ = std::move(datagram);
  ptoNs_ = ptoNs;
  repeatAtNs_ = nowNs + ptoNs;
  untilNs_ = nowNs + 3 * ptoNs;
  due_ = !datagram_.empty();
  received_ = 0;
  nextAnswer_ = 1;
}

void ClosingPeriod::onDatagram(uint64_t nowNs) {
  if (!active(nowNs)) return;
  if (++received_ < nextAnswer_) return;
  nextAnswer_ *= 2;
  due_ = true;
}

void ClosingPeriod::takeDue(PacketBatch& batch, const Address& destination) {
  if (!due_ || batch.full()) return;
  memcpy(batch.space(), datagram_.data(), datagram_.size());
  batch.commit(datagram_.size(), destination);
  due_ = false;
}

void ClosingPeriod::expire(uint64_t nowNs) {
  if (datagram_.empty()) return;
  if (nowNs >= untilNs_) {
    datagram_.clear();
    datagram_.shrink_to_fit();
    due_ = false;
    return;
  }
  if (nowNs >= repeatAtNs_) {
    due_ = true;
    repeatAtNs_ += ptoNs_;
  }
}

}  // namespace tavo::engine
