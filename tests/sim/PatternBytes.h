// The bytes simulated streams carry: a function of the stream's number and
// the offset, so that a receiver checks each byte where it lands (a lost,
// repeated or misplaced byte shows) without keeping what was sent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavo::test {

inline uint8_t patternByte(uint32_t stream, uint64_t offset) {
  const uint64_t x = (offset ^ (offset >> 9) ^ (uint64_t(stream) * 0x9e3779b9u)) * 0x2545f491u;
  return static_cast<uint8_t>(x >> 24);
}

inline void fillPattern(uint32_t stream, uint64_t offset, uint8_t* out, size_t length) {
  for (size_t i = 0; i < length; ++i) out[i] = patternByte(stream, offset + i);
}

// The first offset in [offset, offset + length) whose byte is not the
// pattern's, or offset + length when all are.
inline uint64_t firstMismatch(uint32_t stream, uint64_t offset, const uint8_t* data,
                              size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (data[i] != patternByte(stream, offset + i)) return offset + i;
  return offset + length;
}

}  // namespace tavo::test
