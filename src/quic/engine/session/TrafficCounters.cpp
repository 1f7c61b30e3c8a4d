/*
 * Counts a session's sent and received datagrams and bytes, and the congestion events among
 * ngtcp2's loss reports; fill copies all of them into SessionStatistics.
 */
#include "TrafficCounters.h"

namespace tavo::engine {

void TrafficCounters::sent(const PacketBatch& batch, size_t from) {
  for (size_t i = from; i < batch.count(); ++i) {
    ++sentPackets_;
    sentBytes_ += batch.packet(i).size();
  }
}

void TrafficCounters::noteLosses(ngtcp2_conn* conn, uint64_t lostPackets) {
  // An unchanged loss count skips the ngtcp2 query.
  if (lostPackets == lostSeen_) return;
  lostSeen_ = lostPackets;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn, &cs);
  // Several loss reports in one recovery period share its start time, so they count once.
  if (cs.congestion_recovery_start_ts != recoveryStart_ &&
      cs.congestion_recovery_start_ts != UINT64_MAX)
    ++congestionEvents_;
  recoveryStart_ = cs.congestion_recovery_start_ts;
}

void TrafficCounters::fill(SessionStatistics* st) const {
  st->sentBytes = sentBytes_;
  st->sentPackets = sentPackets_;
  st->congestionEvents = congestionEvents_;
  st->receivedBytes = receivedBytes_;
  st->receivedPackets = receivedPackets_;
}

}  // namespace tavo::engine
