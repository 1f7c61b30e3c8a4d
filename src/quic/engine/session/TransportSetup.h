// ngtcp2's settings and transport parameters for a session, from its
// transport settings, and the callbacks ngtcp2_crypto serves. Stateless.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>

#include "TransportSettings.h"

namespace tavo::engine {

class Random;

class TransportSetup {
 public:
  // initial_ts is nowNs; ngtcp2's random needs go to random, which must
  // outlive the ngtcp2 connection.
  static void fillSettings(const TransportSettings& t, uint64_t nowNs, Random& random,
                           ngtcp2_settings* out);
  static void fillParams(const TransportSettings& t, ngtcp2_transport_params* out);
  // Clears *out and sets the callbacks ngtcp2_crypto implements for the
  // role; the session adds its own.
  static void fillCryptoCallbacks(bool server, ngtcp2_callbacks* out);
};

}  // namespace tavo::engine
