// Datagrams waiting for their arrival time, earliest first; datagrams due at
// the same nanosecond leave in the order they were queued. Buffers go back to
// a pool once sent, so a steady flow allocates nothing after warm-up.
// Threads: the emulator's loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavo::linkemu {

class DeliveryQueue {
 public:
  struct Item {
    uint64_t dueNs;
    uint64_t order;
    int lane;  // which way the datagram goes; the queue does not look at it
    std::vector<uint8_t> bytes;
  };

  // Copies bytes.
  void push(uint64_t dueNs, int lane, std::span<const uint8_t> bytes);
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  // The earliest item; the queue must not be empty.
  const Item& front() const { return heap_.front(); }
  // Removes the earliest item and hands it over; give its bytes back with
  // recycle() once they are sent.
  Item take();
  void recycle(std::vector<uint8_t>&& bytes);
  void clear();

 private:
  // Bounds what the pool keeps after a burst.
  static constexpr size_t kPoolLimit = 4096;

  std::vector<Item> heap_;
  std::vector<std::vector<uint8_t>> pool_;
  uint64_t nextOrder_ = 0;
};

}  // namespace tavo::linkemu
