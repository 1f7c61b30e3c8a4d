/*
 * One process-wide generator that fills buffers from GnuTLS's random source.
 */
#include "SystemRandom.h"

#include <gnutls/crypto.h>

namespace tavo::engine {

SystemRandom& SystemRandom::instance() {
  // Constructed once, on first use.
  static SystemRandom random;
  return random;
}

void SystemRandom::fill(uint8_t* out, size_t length) { gnutls_rnd(GNUTLS_RND_RANDOM, out, length); }

}  // namespace tavo::engine
