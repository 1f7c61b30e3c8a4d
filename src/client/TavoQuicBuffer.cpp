#include "client/TavoQuicBuffer.h"

#include <new>

namespace quicclient::client {

TavoQuicBuffer::TavoQuicBuffer(uint32_t limit)
    : bytes(std::make_shared<quic::quicutils::ByteVector>()), limit(limit) {}

bool TavoQuicBuffer::append(const uint8_t* data, uint32_t length) {
  // Compare against the room left instead of summing, which could wrap.
  if (length > limit - total) return false;
  try {
    // Appending at the end leaves the vector as it was when this throws.
    if (length > 0) bytes->insert(bytes->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  total += length;
  return true;
}

void TavoQuicBuffer::clear() {
  bytes->clear();
  total = 0;
}

void TavoQuicBuffer::release() {
  quic::quicutils::ByteVector().swap(*bytes);
  total = 0;
}

}  // namespace quicclient::client
