/*
 * Stores packets back to back in one buffer, recording each packet's offset, length and
 * destination index. firstRun() groups the unsent packets into GSO runs, consumed() moves first_
 * past the ones sent, and the buffer is reused from the start once all have gone.
 */
#include "PacketBatch.h"

namespace tavo::engine {

// Not cleared: a packet is written before it is read.
PacketBatch::PacketBatch()
    : buffer_(std::make_unique_for_overwrite<uint8_t[]>(kMaxPackets * kMaxPacketSize)) {
  packets_.reserve(kMaxPackets);
}

void PacketBatch::commit(size_t length, const Address& destination) {
  size_t index = destinations_.size();
  // Only consecutive packets share a destination entry: packets to A, A, B, A give the entries A,
  // B, A.
  if (index > 0 && destinations_.back() == destination) {
    --index;
  } else {
    destinations_.push_back(destination);
  }
  packets_.push_back({end_, length, index});
  end_ += length;
}

PacketBatch::Run PacketBatch::firstRun() const {
  const Packet& head = packets_[first_];
  Run run;
  run.data = buffer_.get() + head.offset;
  run.segment = head.length;
  run.destination = &destinations_[head.destination];
  for (size_t i = first_; i < packets_.size(); ++i) {
    const Packet& p = packets_[i];
    // For example, lengths 1200, 1200, 800, 1200 to one destination give a run of 3 packets and
    // 3200 bytes, with segment 1200.
    if (p.destination != head.destination || p.length > head.length) break;
    run.bytes += p.length;
    ++run.packets;
    // A shorter packet ends the run: GSO allows only the last one shorter.
    if (p.length < head.length) break;
  }
  return run;
}

void PacketBatch::consumed(size_t bytes) {
  while (bytes > 0 && first_ < packets_.size()) {
    const size_t n = packets_[first_].length;
    // A partial packet's bytes still count it as sent. With lengths 1200 and 1200, consumed(2000)
    // moves past both.
    bytes = bytes > n ? bytes - n : 0;
    ++first_;
  }
  // Once nothing is left unsent, clear() lets the next packets start at the buffer's beginning.
  if (first_ == packets_.size()) clear();
}

void PacketBatch::clear() {
  packets_.clear();
  destinations_.clear();
  first_ = 0;
  end_ = 0;
}

}  // namespace tavo::engine
