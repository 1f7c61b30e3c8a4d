// Reads a session's qlog records as ngtcp2 writes them: counts the packets
// ngtcp2 declared lost (its "recovery:packet_lost" events; this ngtcp2 has no
// other report of them) and passes every record on to a sink when one is
// set. A server learns whether it wants them only once the application
// configures the connection, after the first records: until then they are
// held (up to kMaxHeld bytes, the rest dropped).
//
// Owned by its Session; session thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "QlogSink.h"

namespace tavo::engine {

class QlogTap {
 public:
  static constexpr size_t kMaxHeld = 64 * 1024;

  // From now on records also go to sink; null: none.
  void setSink(std::unique_ptr<QlogSink> sink) { sink_ = std::move(sink); }
  // Keeps the records until release().
  void hold() { holding_ = true; }
  // The held records go to sink (null: dropped), and what follows too.
  void release(std::unique_ptr<QlogSink> sink);

  // ngtcp2's qlog writer. fin: the connection's last call (length may be 0).
  void take(const void* data, size_t length, bool fin);

  [[nodiscard]] uint64_t lostPackets() const { return lostPackets_; }

 private:
  std::unique_ptr<QlogSink> sink_;
  bool holding_ = false;
  std::string held_;
  bool finished_ = false;
  uint64_t lostPackets_ = 0;
};

}  // namespace tavo::engine
