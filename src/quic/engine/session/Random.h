// Where a session takes its random bytes from: connection ids, reset tokens,
// path challenges and ngtcp2's own needs. The engine uses the system's
// generator (SystemRandom); a simulation passes a seeded one so that a run
// replays exactly. Called on the session's thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavo::engine {

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(uint8_t* out, size_t length) = 0;
};

}  // namespace tavo::engine
