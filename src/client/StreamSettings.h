// What the host chose for its streams, by stream name: the send queue's limit,
// overflow policy and delivery deadline, the send priority, and the receive
// limit of buffered streams. Names without a choice of their own take the defaults below.
//
// Ownership: the client holds it through std::shared_ptr and shares it with
// each connection it makes, which reads it when it opens a stream and when
// the client tells it that a setting changed.
// Threads: every member is safe from any thread (one mutex; the receive
// limit is atomic because every receive event reads it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "TavoQuicClient.h"

namespace quicclient::client {

class StreamSettings {
 public:
  struct SendLimit {
    uint64_t bytes;
    OverflowPolicy policy;
    std::chrono::milliseconds deadline{0};  // 0: none
  };

  // About 0.7 s of queue at 100 Mbit/s, 70 ms at 1 Gbit/s.
  static constexpr uint64_t kDefaultQueueLimit = uint64_t{8} << 20;
  static constexpr uint64_t kDefaultReceiveLimit = uint64_t{64} << 20;
  // The engine's own default: every stream the host gave no priority.
  static constexpr uint16_t kOtherPriority = 0x7FFF;
  // Frames ("vid_", "colr", "dpth", "occ_") go before other streams, and the
  // small, urgent "imu_" samples before them.
  static constexpr uint16_t kMediaPriority = 0x8000;
  static constexpr uint16_t kImuPriority = 0xC000;

  // The empty name sets the default of every name without a limit of its
  // own; the streams of unnamed sends use the default.
  void setSendLimit(const std::string& name, uint64_t bytes, OverflowPolicy policy);
  // The empty name sets the default of every name without a deadline of its
  // own; 0 means none.
  void setDeadline(const std::string& name, std::chrono::milliseconds deadline);
  // The name's own limit, else the default (8 MiB, Wait unless set), with
  // the name's deadline, else the default (none unless set).
  SendLimit sendLimitFor(const std::string& name) const;

  // The empty name sets the priority of every stream without one by name
  // outside the five known names, unnamed sends included.
  void setPriority(const std::string& name, uint16_t priority);
  uint16_t priorityFor(const std::string& name) const;

  void setReceiveLimit(uint64_t bytes) { receiveLimit.store(bytes); }
  uint64_t getReceiveLimit() const { return receiveLimit.load(); }

 private:
  static std::optional<uint16_t> knownNamePriority(const std::string& name);

  mutable std::mutex mutex;
  SendLimit defaultLimit{kDefaultQueueLimit, OverflowPolicy::Wait};
  std::map<std::string, SendLimit> limits;
  std::chrono::milliseconds defaultDeadline{0};
  std::map<std::string, std::chrono::milliseconds> deadlines;
  std::optional<uint16_t> otherPriority;
  std::map<std::string, uint16_t> priorities;
  std::atomic<uint64_t> receiveLimit{kDefaultReceiveLimit};
};

}  // namespace quicclient::client
