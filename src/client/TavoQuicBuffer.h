// A stream's receive buffer: the bytes received and not yet handed to the
// host, in arrival order, with their count.
//
// Ownership: each QuicStream owns one. getBuffer() shares the vector itself,
// so a holder sees later appends and clears.
// Threads: used only from the engine's event handler of its stream, one event
// at a time; it has no lock.
#pragma once

#include <cstdint>
#include <limits>

#include "quic/quicutils/Helpers.h"

namespace quicclient::client {

class TavoQuicBuffer {
 public:
  // limit: the most bytes the buffer may hold; the count is 32 bits wide, so
  // it never exceeds 4,294,967,295.
  explicit TavoQuicBuffer(uint32_t limit = std::numeric_limits<uint32_t>::max());

  // Copies length bytes from data to the end. Returns false and appends
  // nothing when the total would pass the limit, so the count never wraps,
  // or when no memory can be had for it. data may be null when length is 0.
  bool append(const uint8_t* data, uint32_t length);
  // The shared vector (not a copy of its bytes).
  quic::quicutils::SharedBytes getBuffer() const { return bytes; }
  uint32_t getTotal() const { return total; }
  // Empties the buffer; its storage stays allocated for the next receive.
  void clear();
  // Empties the buffer and gives its storage back.
  void release();

 private:
  quic::quicutils::SharedBytes bytes;
  uint32_t total = 0;
  uint32_t limit;
};

}  // namespace quicclient::client
