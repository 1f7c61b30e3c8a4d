// The resumption ticket a client keeps between connections to one server:
// the TLS session data (the server's NewSessionTicket as GnuTLS stores it),
// the server's transport parameters that early data must respect, the ALPN
// id the ticket was issued for, and whether the server allows 0-RTT with it.
//
// The bytes are this engine's own format, versioned, opaque to the
// application: "TQRT", a version byte (2), a flags byte (bit 0: early data
// allowed; the others 0), the ALPN (1-byte length), the TLS session data and
// the transport parameters (each a 4-byte big-endian length). A ticket of
// version 1 did not say whether early data was allowed: it is refused, and
// the connection does a full handshake. decode() takes any bytes (a corrupt file, a ticket of
// another version) and refuses what it cannot use whole; it allocates only after checking each
// length against the limits below.
//
// A ticket is a secret: whoever holds it may resume the session. Plain data,
// no thread rules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavo::engine {

struct ResumptionTicket {
  static constexpr uint8_t kVersion = 2;
  static constexpr uint8_t kFlagEarlyData = 0x01;
  static constexpr size_t kMaxTlsData = 16 * 1024;
  static constexpr size_t kMaxTransportParams = 4 * 1024;

  std::string alpn;
  // The server's ticket announced QUIC's early data limit (RFC 9001 4.6.1):
  // a connection resumed with it may send 0-RTT. Otherwise it resumes the
  // session in 1-RTT only.
  bool earlyData = false;
  std::vector<uint8_t> tlsData;
  // Encoded as the server sent them (ngtcp2's EncryptedExtensions form).
  std::vector<uint8_t> transportParams;

  [[nodiscard]] std::vector<uint8_t> encode() const;
  // Nothing when the bytes are not a whole ticket of this version, or any
  // part is empty, too long, or (the transport parameters) malformed.
  static std::optional<ResumptionTicket> decode(std::span<const uint8_t> bytes);
};

}  // namespace tavo::engine
