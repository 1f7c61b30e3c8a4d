/*
 * Keeps the single CONNECTION_CLOSE datagram of a closing connection and decides when to send it
 * again. beginWith has ngtcp2 write the datagram, and begin sets its schedule. onDatagram answers
 * incoming traffic on exponentially spaced counts. expire repeats the datagram every PTO and drops
 * it after three. takeDue copies it into the batch whenever it is due.
 */
#include "ClosingPeriod.h"

#include <cstring>

namespace tavo::engine {

void ClosingPeriod::beginWith(ngtcp2_conn* conn, const ngtcp2_connection_close_error& error,
                              uint64_t nowNs) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  std::vector<uint8_t> datagram(PacketBatch::kMaxPacketSize);
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn, &ps.path, &pi, datagram.data(),
      std::min(datagram.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn)), &error, nowNs);
  // If nothing is written or an error occurs, the period does not begin.
  if (n <= 0) return;
  datagram.resize(size_t(n));
  begin(std::move(datagram), nowNs, ngtcp2_conn_get_pto(conn));
}

void ClosingPeriod::begin(std::vector<uint8_t> datagram, uint64_t nowNs, uint64_t ptoNs) {
  datagram_ = std::move(datagram);
  ptoNs_ = ptoNs;
  repeatAtNs_ = nowNs + ptoNs;
  // For example, with nowNs 0 and a PTO of 100 ms, the first repeat is at 100 ms and the datagram
  // is dropped at 300 ms.
  untilNs_ = nowNs + 3 * ptoNs;
  due_ = !datagram_.empty();
  received_ = 0;
  // Answers go to the 1st, 2nd, 4th and 8th datagrams, and so on; the 3rd, 5th, 6th and 7th get
  // none.
  nextAnswer_ = 1;
}

void ClosingPeriod::onDatagram(uint64_t nowNs) {
  if (!active(nowNs)) return;
  if (++received_ < nextAnswer_) return;
  nextAnswer_ *= 2;
  due_ = true;
}

void ClosingPeriod::takeDue(PacketBatch& batch, const Address& destination) {
  // A full batch leaves due_ set, so a later call sends the datagram.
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
    // Each repeat moves the next one a further PTO ahead.
    repeatAtNs_ += ptoNs_;
  }
}

}  // namespace tavo::engine
