// The byte pattern that the reference server sends on the streams it pushes,
// shared with the tests and tools that check what arrives.
//
// The pattern is the same on every stream and repeats every 251 bytes (a prime,
// so it never lines up with power-of-two buffer sizes and a misplaced chunk is
// caught). chunk() holds whole periods, so a send that starts at a multiple of
// kChunkSize starts at the beginning of chunk().
// Threads: stateless; the chunk is built once and read-only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavo::server {

class PushPattern {
 public:
  static constexpr size_t kPeriod = 251;
  static constexpr size_t kChunkSize = kPeriod * 256;  // 64256 bytes

  static uint8_t byteAt(uint64_t offset) {
    return static_cast<uint8_t>((offset % kPeriod) * 7 + 3);
  }
  // kChunkSize bytes of the pattern from offset 0; valid for the process's life.
  static const uint8_t* chunk();
};

}  // namespace tavo::server
