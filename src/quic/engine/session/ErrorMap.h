// How the end of a connection is told to the application: ngtcp2's error
// codes, the peer's CONNECTION_CLOSE and TLS alerts mapped to a
// session Status, in one place. Stateless; any thread.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>

#include "Status.h"

namespace tavo::engine {

class ErrorMap {
 public:
  // The status for a TLS alert we sent or received.
  static Status statusForAlert(uint8_t alert);
  // The status for a transport-level CONNECTION_CLOSE from the peer:
  // Status::UserCanceled when its application closed during the
  // handshake (APPLICATION_ERROR), the alert's status for a TLS error.
  static Status statusForPeerClose(const ngtcp2_connection_close_error& error);
  // The status for a fatal error of our own ngtcp2 call that ends the
  // connection without a close from the peer: idle and handshake time-outs,
  // a dropped connection, a stateless reset, a callback failure, a TLS
  // failure (with the alert we sent; refused: the application refused the
  // connection) or a protocol violation.
  static Status statusForLocalError(int liberr, uint8_t alert, bool refused);
  // Whether a local error is one after which the peer is owed a
  // CONNECTION_CLOSE (protocol and TLS errors, not time-outs or drops).
  static bool closeIsOwed(int liberr);
};

}  // namespace tavo::engine
