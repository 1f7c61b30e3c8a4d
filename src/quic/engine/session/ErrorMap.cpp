#include "ErrorMap.h"

namespace tavo::engine {

QUIC_STATUS ErrorMap::statusForAlert(uint8_t alert) {
  switch (alert) {
    case 42:  // bad_certificate
    case 43:  // unsupported_certificate
    case 44:  // certificate_revoked
    case 46:  // certificate_unknown
    case 48:  // unknown_ca
      return QUIC_STATUS_BAD_CERTIFICATE;
    case 45:  // certificate_expired
      return QUIC_STATUS_CERT_EXPIRED;
    case 120:  // no_application_protocol
      return QUIC_STATUS_ALPN_NEG_FAILURE;
    default:
      return QUIC_STATUS_HANDSHAKE_FAILURE;
  }
}

QUIC_STATUS ErrorMap::statusForPeerClose(const ngtcp2_connection_close_error& error) {
  const uint64_t code = error.error_code;
  if (code >= NGTCP2_CRYPTO_ERROR && code <= NGTCP2_CRYPTO_ERROR + 0xff)
    return statusForAlert(static_cast<uint8_t>(code & 0xff));
  if (code == NGTCP2_CONNECTION_REFUSED) return QUIC_STATUS_CONNECTION_REFUSED;
  // The peer's application closed before the handshake was confirmed, when
  // its own code may not be sent yet (RFC 9000, 10.2.3): not a protocol
  // violation.
  if (code == NGTCP2_APPLICATION_ERROR) return QUIC_STATUS_USER_CANCELED;
  if (code != NGTCP2_NO_ERROR) return QUIC_STATUS_PROTOCOL_ERROR;
  return QUIC_STATUS_ABORTED;
}

QUIC_STATUS ErrorMap::statusForLocalError(int liberr, uint8_t alert, bool refused) {
  switch (liberr) {
    case NGTCP2_ERR_IDLE_CLOSE:
      return QUIC_STATUS_CONNECTION_IDLE;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return QUIC_STATUS_CONNECTION_TIMEOUT;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
    case NGTCP2_ERR_DRAINING:
      return QUIC_STATUS_ABORTED;
    case NGTCP2_ERR_CRYPTO:
      return refused ? QUIC_STATUS_CONNECTION_REFUSED : statusForAlert(alert);
    case NGTCP2_ERR_CALLBACK_FAILURE:
    case NGTCP2_ERR_NOMEM:
      return QUIC_STATUS_INTERNAL_ERROR;
    default:
      return QUIC_STATUS_PROTOCOL_ERROR;
  }
}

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
