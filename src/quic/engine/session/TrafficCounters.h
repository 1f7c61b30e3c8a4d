// A session's traffic counts for its statistics: datagrams sent and
// received, and the congestion events seen in the losses ngtcp2 declares.
//
// Owned by its Session; session thread only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

#include "PacketBatch.h"
#include "SessionStatistics.h"

namespace tavo::engine {

class TrafficCounters {
 public:
  // The datagrams of batch from index `from` on, whoever wrote them.
  void sent(const PacketBatch& batch, size_t from);
  void received(size_t length) {
    receivedBytes_ += length;
    ++receivedPackets_;
  }
  // Counts a congestion event when ngtcp2 declared packets lost since the
  // last look (lostPackets, the count so far) and started a new recovery
  // period.
  void noteLosses(ngtcp2_conn* conn, uint64_t lostPackets);
  void fill(SessionStatistics* st) const;

 private:
  uint64_t sentPackets_ = 0;
  uint64_t sentBytes_ = 0;
  uint64_t receivedBytes_ = 0;
  uint64_t receivedPackets_ = 0;
  uint64_t lostSeen_ = 0;
  uint64_t recoveryStart_ = UINT64_MAX;
  uint64_t congestionEvents_ = 0;
};

}  // namespace tavo::engine
