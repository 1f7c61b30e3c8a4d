#include "client/TavoQuicBuffer.h"

namespace quicclient::client {

TavoQuicBuffer::TavoQuicBuffer(uint32_t limit)
    : bytes(std::make_shared<quic::quicutils::ByteVector>()), limit(limit) {}

bool TavoQuicBuffer::append(const uint8_t* data, uint32_t length) {
  // Compare against the room left instead of summing, which could wrap.
  if (length > limit - total) return false;
  if (length > 0) bytes->insert(bytes->end(), data, data + length);
  total += length;
  return true;
}

void TavoQuicBuffer::clear() {
  bytes->clear();
  total = 0;
}

}  // namespace quicclient::client
