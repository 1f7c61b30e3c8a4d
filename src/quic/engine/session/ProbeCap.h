// Caps the time between probes on a path that loses everything: once a
// connection's probe timeout has backed off past kMaxGapNs, the latest probe
// datagrams are sent again every kMaxGapNs until the peer acknowledges
// something. A path that comes back is then noticed within kMaxGapNs (plus a
// round trip) instead of after ngtcp2's next, ever later, probe.
//
// Why copies: ngtcp2 0.12 has no setting for the back-off (its probe timer is
// the PTO times 2^pto_count) and no call that sends a probe early; its
// keep-alive waits while packets are in flight, and new data waits for the
// congestion window that the lost packets still fill. A copy of a probe is a
// valid packet, though: a receiver that never got the original processes it
// and acknowledges it, and one that did drops it as a duplicate (RFC 9000,
// 12.3). Its acknowledgement resets pto_count, declares the packets sent
// before it lost, and sending resumes at once. ngtcp2 takes the copy's round
// trip from the original's send time, so the RTT estimate rises for a while
// after a long dark spell; it settles with the next samples.
//
// Only on an established connection (no copies before the handshake
// completes, where a server must keep to the amplification limit). The
// copies are not ngtcp2's packets: they neither restart its idle timer nor
// count as in flight, so a path that stays dark still ends the connection
// at its idle time-out. Owned by its Session; session thread only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <vector>

#include "PacketBatch.h"

namespace tavo::engine {

class ProbeCap {
 public:
  static constexpr uint64_t kMaxGapNs = 1'000'000'000;  // at most this between probes
  static constexpr size_t kMaxProbes = 2;               // ngtcp2 sends one or two

  // After the session's timer: pto_count rising means ngtcp2 just fired a
  // probe timeout; once the next one is due more than kMaxGapNs away, the
  // datagrams written next are kept as the probes to repeat. A due repeat
  // is prepared for the next write.
  void afterExpiry(const ngtcp2_conn_stat& stat, uint64_t ptoNs, uint64_t nowNs);
  // The session wrote the batch's packets from index first on.
  void wrote(const PacketBatch& batch, size_t first, uint64_t nowNs);
  // Whether the session should tell afterReceive() what arrived.
  [[nodiscard]] bool watching() const { return phase_ != Phase::Idle; }
  // After a datagram arrived: an acknowledgement (pto_count back at 0) ends
  // the repeats.
  void afterReceive(const ngtcp2_conn_stat& stat);
  // Appends the repeats due to batch (as far as it has room).
  void takeRepeats(PacketBatch& batch, const Address& destination);
  // When the next repeat is due; UINT64_MAX when none is.
  [[nodiscard]] uint64_t deadline() const;

 private:
  // Idle: nothing to repeat. Recording: a backed-off probe timeout fired;
  // its probes are the next datagrams written. Repeating: probes kept, a
  // copy goes every kMaxGapNs. Due: a copy waits for the next write.
  enum class Phase : uint8_t { Idle, Recording, Repeating, Due };

  Phase phase_ = Phase::Idle;
  size_t lastPtoCount_ = 0;
  uint64_t lastSentNs_ = 0;
  std::vector<std::vector<uint8_t>> probes_;
};

}  // namespace tavo::engine
