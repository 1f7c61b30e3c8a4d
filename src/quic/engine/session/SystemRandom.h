// The system's cryptographic generator (GnuTLS), shared by every session;
// safe from any thread.
#pragma once

#include "Random.h"

namespace tavo::engine {

class SystemRandom final : public Random {
 public:
  static SystemRandom& instance();
  void fill(uint8_t* out, size_t length) override;
};

}  // namespace tavo::engine
