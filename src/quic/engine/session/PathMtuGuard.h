// Guards a connection against a path MTU black hole: a path that, after the
// handshake and ngtcp2's path MTU discovery, starts dropping datagrams above
// some size (a new route, a tunnel). ngtcp2 0.12 never lowers the size it
// validated once, so every full-sized packet, its retransmissions and its
// probes vanish until the idle time-out ends the connection.
//
// A probe timeout that fires twice in a row, with no acknowledgement in
// between, means the path lost everything for a while: from then on the
// session writes datagrams of at most the size every QUIC path carries (1,200
// bytes), so that the next probes get through whatever the path's limit. The
// cost is more, smaller packets for the rest of the connection, and only
// after such a spell of loss. Owned by its Session; session thread only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>

namespace tavo::engine {

class PathMtuGuard {
 public:
  static constexpr size_t kSafeDatagram = NGTCP2_MAX_UDP_PAYLOAD_SIZE;  // 1,200 bytes
  static constexpr size_t kSuspiciousTimeouts = 2;

  void afterExpiry(const ngtcp2_conn_stat& stat) {
    if (stat.pto_count >= kSuspiciousTimeouts) limited_ = true;
  }
  // The largest datagram to write, given ngtcp2's.
  [[nodiscard]] size_t maxDatagram(size_t largest) const {
    return limited_ && largest > kSafeDatagram ? kSafeDatagram : largest;
  }
  [[nodiscard]] bool limited() const { return limited_; }

 private:
  bool limited_ = false;
};

}  // namespace tavo::engine
