/*
 * Keeps each delivery as its own copied block in a deque, consumed from the front. bytes_ counts
 * what is unconsumed, and offset_ moves forward on consume or clear, so offset() stays the stream
 * position.
 */
#include "ReceiveQueue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tavo::engine {

bool ReceiveQueue::append(const uint8_t* data, size_t length) {
  if (length == 0) return true;
  // Allocation failure, here or in push_back, returns false with nothing queued; unique_ptr frees
  // the copy.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length]);
  if (!copy) return false;
  memcpy(copy.get(), data, length);
  try {
    blocks_.push_back(Block{std::move(copy), length});
  } catch (const std::bad_alloc&) {
    return false;
  }
  bytes_ += length;
  return true;
}

const uint8_t* ReceiveQueue::frontData() const {
  if (blocks_.empty()) return nullptr;
  return blocks_.front().bytes.get() + blocks_.front().consumed;
}

size_t ReceiveQueue::frontLength() const {
  if (blocks_.empty()) return 0;
  return blocks_.front().length - blocks_.front().consumed;
}

size_t ReceiveQueue::consume(size_t length) {
  // Any consume frees a block kept by clear(true).
  held_.reset();
  if (blocks_.empty()) return 0;
  Block& b = blocks_.front();
  length = std::min(length, b.length - b.consumed);
  b.consumed += length;
  bytes_ -= length;
  offset_ += length;
  if (b.consumed == b.length) blocks_.pop_front();
  return length;
}

uint64_t ReceiveQueue::clear(bool keepFront) {
  const uint64_t dropped = bytes_;
  if (keepFront && !blocks_.empty()) held_ = std::move(blocks_.front().bytes);
  // Example: offset 100 with 30 bytes queued becomes 130.
  offset_ += bytes_;
  bytes_ = 0;
  blocks_.clear();
  return dropped;
}

}  // namespace tavo::engine
