/*
 * Maps the ways a connection can end to one Status: a TLS alert, the peer's transport close code,
 * or an ngtcp2 error from a local call. closeIsOwed() decides whether a local error should still
 * send a CONNECTION_CLOSE. These are pure functions with no state.
 */
#include "ErrorMap.h"

namespace tavo::engine {

Status ErrorMap::statusForAlert(uint8_t alert) {
  switch (alert) {
    case 42:  // bad_certificate
    case 43:  // unsupported_certificate
    case 44:  // certificate_revoked
    case 46:  // certificate_unknown
    case 48:  // unknown_ca
      return Status::BadCertificate;
    case 45:  // certificate_expired
      return Status::CertExpired;
    case 120:  // no_application_protocol
      return Status::AlpnNegotiationFailure;
    default:
      return Status::HandshakeFailure;
  }
}

Status ErrorMap::statusForPeerClose(const ngtcp2_connection_close_error& error) {
  const uint64_t code = error.error_code;
  // A TLS alert travels as NGTCP2_CRYPTO_ERROR plus the alert in the low byte, a range of 256
  // codes. For example, NGTCP2_CRYPTO_ERROR + 45 gives CertExpired.
  if (code >= NGTCP2_CRYPTO_ERROR && code <= NGTCP2_CRYPTO_ERROR + 0xff)
    return statusForAlert(static_cast<uint8_t>(code & 0xff));
  if (code == NGTCP2_CONNECTION_REFUSED) return Status::ConnectionRefused;
  // The peer's application closed before the handshake was confirmed, when
  // its own code may not be sent yet (RFC 9000, 10.2.3): not a protocol
  // violation.
  if (code == NGTCP2_APPLICATION_ERROR) return Status::UserCanceled;
  // Any other nonzero code is a protocol error. NO_ERROR means the peer closed without one and
  // maps to Aborted.
  if (code != NGTCP2_NO_ERROR) return Status::ProtocolError;
  return Status::Aborted;
}

Status ErrorMap::statusForLocalError(int liberr, uint8_t alert, bool refused) {
  switch (liberr) {
    case NGTCP2_ERR_IDLE_CLOSE:
      return Status::ConnectionIdle;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return Status::ConnectionTimeout;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
    case NGTCP2_ERR_DRAINING:
      return Status::Aborted;
    case NGTCP2_ERR_CRYPTO:
      // When the application refused the connection, that takes precedence over the alert's
      // status.
      return refused ? Status::ConnectionRefused : statusForAlert(alert);
    case NGTCP2_ERR_CALLBACK_FAILURE:
    case NGTCP2_ERR_NOMEM:
      return Status::InternalError;
    // Any error not listed above, including codes unknown here, counts as a protocol error.
    default:
      return Status::ProtocolError;
  }
}

// These are the errors that statusForLocalError maps to time-outs or Aborted. After them the
// connection is gone or already closing, so nothing is sent. Any other error, unlisted ones
// included, owes the peer a close.
bool ErrorMap::closeIsOwed(int liberr) {
  switch (liberr) {
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
    case NGTCP2_ERR_DRAINING:
      return false;
    default:
      return true;
  }
}

}  // namespace tavo::engine
