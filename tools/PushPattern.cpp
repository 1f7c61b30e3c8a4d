#include "PushPattern.h"

#include <array>

namespace tavo::server {

const uint8_t* PushPattern::chunk() {
  static const std::array<uint8_t, kChunkSize> data = [] {
    std::array<uint8_t, kChunkSize> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = byteAt(i);
    return a;
  }();
  return data.data();
}

}  // namespace tavo::server
