// Where TLS secrets go when the operator asked for them (a key log file), one
// line each in the NSS key log format, for a packet capture to be decrypted.
//
// Shared by every session that was given it, which it outlives; called on
// the sessions' threads, so an implementation takes whole lines atomically.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavo::engine {

class KeyLogSink {
 public:
  virtual ~KeyLogSink() = default;
  // label: GnuTLS's name of the secret (CLIENT_HANDSHAKE_TRAFFIC_SECRET...);
  // clientRandom: the 32 bytes of the ClientHello's random.
  virtual void secret(const char* label, const uint8_t* clientRandom, size_t randomLength,
                      const uint8_t* secret, size_t secretLength) = 0;
};

}  // namespace tavo::engine
