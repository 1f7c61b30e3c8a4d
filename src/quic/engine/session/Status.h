// The outcomes a session reports: what its setup calls return, why a
// connection ended (ConnectionEvent::ShutdownByTransport) and how a
// stream's start went (StreamEvent::StartComplete). The session's own
// terms; the API layer maps them onto its status codes.
#pragma once

#include <cstdint>

namespace tavo::engine {

enum class Status : uint8_t {
  Success,
  InvalidParameter,
  InvalidState,
  OutOfMemory,
  TlsError,
  InternalError,
  Aborted,      // a stream that ended before its start was applied
  Unreachable,  // the path reported the peer unreachable
  ConnectionIdle,
  ConnectionTimeout,  // the handshake timed out
  ConnectionRefused,
  ProtocolError,
  UserCanceled,  // the peer's application closed during the handshake
  AlpnNegotiationFailure,
  HandshakeFailure,
  BadCertificate,
  CertExpired,
};

}  // namespace tavo::engine
