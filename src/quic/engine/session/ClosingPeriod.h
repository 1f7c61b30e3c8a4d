// The closing period of a connection this side closed (RFC 9000, 10.2.1):
// for three probe timeouts after its CONNECTION_CLOSE, the same
// CONNECTION_CLOSE goes again after one and after two probe timeouts, and a
// datagram from the peer is answered with it, so that a peer whose copy the
// path lost learns of the close then instead of at its idle time-out (a
// quiet peer sends nothing to answer). Answers thin out as datagrams keep
// coming (the 1st, 2nd, 4th, 8th... get one), so a peer that keeps sending
// gets few.
//
// The application is not kept waiting: SHUTDOWN_COMPLETE has been delivered
// when the period starts; only the connection's I/O lingers. Owned by its
// Session; session thread only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Address.h"
#include "PacketBatch.h"

namespace tavo::engine {

class ClosingPeriod {
 public:
  // The close was written at nowNs; it goes out at the next takeDue(),
  // again after ptoNs and 2 * ptoNs, and is kept for answers for 3 * ptoNs.
  void begin(std::vector<uint8_t> datagram, uint64_t nowNs, uint64_t ptoNs);
  // Has ngtcp2 write conn's CONNECTION_CLOSE with error, and begins with
  // it; nothing when ngtcp2 writes none.
  void beginWith(ngtcp2_conn* conn, const ngtcp2_connection_close_error& error, uint64_t nowNs);
  [[nodiscard]] bool active(uint64_t nowNs) const { return !datagram_.empty() && nowNs < untilNs_; }
  // Whether a close waits for takeDue().
  [[nodiscard]] bool due() const { return due_; }
  // A datagram arrived from the peer.
  void onDatagram(uint64_t nowNs);
  // Appends the close to batch when one is due.
  void takeDue(PacketBatch& batch, const Address& destination);
  // A repeat is due, or the period ends, once their time has passed.
  void expire(uint64_t nowNs);
  // When the next repeat is due or the period ends; UINT64_MAX when none is
  // running.
  [[nodiscard]] uint64_t deadline() const {
    return datagram_.empty() ? UINT64_MAX : std::min(repeatAtNs_, untilNs_);
  }

 private:
  std::vector<uint8_t> datagram_;
  uint64_t untilNs_ = 0;
  uint64_t repeatAtNs_ = 0;
  uint64_t ptoNs_ = 0;
  bool due_ = false;
  uint64_t received_ = 0;
  uint64_t nextAnswer_ = 1;  // the count of received datagrams that gets the next answer
};

}  // namespace tavo::engine
