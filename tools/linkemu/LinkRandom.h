// The random source of one link direction: xoshiro256** seeded through
// splitmix64. Written out here rather than taken from <random> because the
// standard library's distributions may differ between library versions, and a
// seed must replay the same decisions wherever it runs.
// Threads: one owner, no locking.
#pragma once

#include <cstdint>

namespace tavo::linkemu {

class LinkRandom {
 public:
  explicit LinkRandom(uint64_t seed);

  uint64_t next();
  // Uniform in [0, 1), 53 bits.
  double unit();

 private:
  uint64_t s_[4];
};

}  // namespace tavo::linkemu
