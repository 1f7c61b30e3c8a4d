// The packets a session writes in one go, for the caller to send: up to
// kMaxPackets datagrams of at most kMaxPacketSize bytes each, back to back in
// one buffer, each with its destination. The caller sends them as runs, one
// UDP GSO call each: consecutive packets to one destination whose sizes are
// all the run's first size except the last, which may be smaller. What the
// socket did not take stays in the batch (consumed() moves past what went).
//
// Owned by whoever sends it (the engine's path driver, a simulation); the
// session only appends. Single thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Address.h"

namespace tavo::engine {

class PacketBatch {
 public:
  static constexpr size_t kMaxPackets = 64;
  // The largest datagram we send, probes included: the UDP payload of an
  // Ethernet path (1,500-byte MTU less the IPv6 and UDP headers), so that
  // loopback's 64 KiB MTU never makes a connection look cheaper than it is
  // on a real network.
  static constexpr size_t kMaxPacketSize = 1452;

  struct Run {
    const uint8_t* data = nullptr;
    size_t bytes = 0;    // whole run
    size_t segment = 0;  // every packet's size but the last one's
    size_t packets = 0;
    const Address* destination = nullptr;
  };

  PacketBatch();

  [[nodiscard]] bool empty() const { return packets_.size() == first_; }
  [[nodiscard]] bool full() const { return packets_.size() == kMaxPackets; }
  [[nodiscard]] size_t count() const { return packets_.size() - first_; }

  // Where the next packet is written: kMaxPacketSize bytes. Not when full().
  uint8_t* space() { return buffer_.get() + end_; }
  // Takes the length bytes just written at space(), for destination.
  void commit(size_t length, const Address& destination);

  // The i-th packet not sent yet.
  [[nodiscard]] std::span<const uint8_t> packet(size_t i) const {
    const Packet& p = packets_[first_ + i];
    return {buffer_.get() + p.offset, p.length};
  }
  // The next run to send; empty() must be false.
  [[nodiscard]] Run firstRun() const;
  // bytes of the first run went out (a whole number of its packets, or
  // all of it).
  void consumed(size_t bytes);
  void clear();

 private:
  struct Packet {
    size_t offset;
    size_t length;
    size_t destination;  // index into destinations_
  };

  std::unique_ptr<uint8_t[]> buffer_;
  size_t end_ = 0;
  std::vector<Packet> packets_;
  size_t first_ = 0;  // packets_[first_] is the first one not sent
  std::vector<Address> destinations_;
};

}  // namespace tavo::engine
