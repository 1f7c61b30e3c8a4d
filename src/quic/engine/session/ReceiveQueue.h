// The bytes of one stream that ngtcp2 delivered in order and the application
// has not consumed yet: one block per delivery, in order, each handed to the
// application in place (RECEIVE points into it) and freed once consumed.
//
// The queue is bounded by flow control, not by itself: credit for a byte goes
// back to the peer only when the byte is consumed, so a stream never holds
// more than the receive window it advertised.
//
// Owned by its stream; session thread only. Blocks never move, so a RECEIVE
// the application completes later keeps pointing at valid bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace tavo::engine {

class ReceiveQueue {
 public:
  // Copies length bytes behind the others. False when memory cannot be had
  // (nothing is queued then).
  [[nodiscard]] bool append(const uint8_t* data, size_t length);
  [[nodiscard]] bool empty() const { return blocks_.empty(); }
  // Bytes queued and not consumed.
  [[nodiscard]] uint64_t bytes() const { return bytes_; }
  // The stream offset of the first byte not consumed.
  [[nodiscard]] uint64_t offset() const { return offset_; }
  // The unconsumed bytes of the oldest block (null when empty).
  [[nodiscard]] const uint8_t* frontData() const;
  [[nodiscard]] size_t frontLength() const;
  // Whether the oldest block is the only one.
  [[nodiscard]] bool frontIsLast() const { return blocks_.size() == 1; }
  // The application consumed length bytes of the oldest block (at most its
  // length); frees it when used up. Returns the bytes taken off, which is
  // less once the queue was cleared under a pending consumer.
  size_t consume(size_t length);
  // Drops everything (the stream was reset or stopped). Returns the bytes
  // dropped. keepFront: the application still reads the oldest block (its
  // RECEIVE is pending), whose memory stays until the next consume().
  uint64_t clear(bool keepFront);

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t length;
    size_t consumed = 0;
  };
  std::deque<Block> blocks_;
  std::unique_ptr<uint8_t[]> held_;  // a cleared block still being read
  uint64_t bytes_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace tavo::engine
