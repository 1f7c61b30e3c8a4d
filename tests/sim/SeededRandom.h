// A session's random source in a simulation: the link model's generator,
// seeded, so that connection ids, tokens and ngtcp2's own draws replay
// exactly from a run's seed.
#pragma once

#include <cstring>

#include "LinkRandom.h"
#include "Random.h"

namespace tavo::test {

class SeededRandom final : public engine::Random {
 public:
  explicit SeededRandom(uint64_t seed) : random_(seed) {}

  void fill(uint8_t* out, size_t length) override {
    while (length > 0) {
      const uint64_t v = random_.next();
      const size_t n = length < sizeof(v) ? length : sizeof(v);
      memcpy(out, &v, n);
      out += n;
      length -= n;
    }
  }

 private:
  linkemu::LinkRandom random_;
};

}  // namespace tavo::test
