/*
 * Stores the host's per-name stream choices under one mutex. Each setter writes the default when
 * the name is empty and the name's own entry otherwise, and each lookup takes the name's entry
 * first and falls back to the default.
 */
#include "client/StreamSettings.h"

namespace quicclient::client {

void StreamSettings::setSendLimit(const std::string& name, uint64_t bytes, OverflowPolicy policy) {
  std::lock_guard<std::mutex> guard(mutex);
  if (name.empty()) {
    defaultLimit = {bytes, policy};
  } else {
    limits[name] = {bytes, policy};
  }
}

void StreamSettings::setDeadline(const std::string& name, std::chrono::milliseconds deadline) {
  std::lock_guard<std::mutex> guard(mutex);
  if (name.empty()) {
    defaultDeadline = deadline;
  } else {
    deadlines[name] = deadline;
  }
}

StreamSettings::SendLimit StreamSettings::sendLimitFor(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex);
  const auto it = limits.find(name);
  // Limit and deadline resolve separately: a name with its own deadline but no own limit gets the
  // default bytes and policy plus its own deadline.
  SendLimit limit = it == limits.end() ? defaultLimit : it->second;
  const auto own = deadlines.find(name);
  limit.deadline = own == deadlines.end() ? defaultDeadline : own->second;
  return limit;
}

void StreamSettings::setPriority(const std::string& name, uint16_t priority) {
  std::lock_guard<std::mutex> guard(mutex);
  if (name.empty()) {
    otherPriority = priority;
  } else {
    priorities[name] = priority;
  }
}

uint16_t StreamSettings::priorityFor(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex);
  // Order: the name's own priority, then the built-in names, then the host's default, then
  // kOtherPriority; the empty name reaches the host's default because it is never stored in
  // priorities.
  if (const auto it = priorities.find(name); it != priorities.end()) return it->second;
  if (const auto known = knownNamePriority(name)) return *known;
  return otherPriority.value_or(kOtherPriority);
}

// Matches exact names only: "vid" without the underscore gets no built-in priority.
std::optional<uint16_t> StreamSettings::knownNamePriority(const std::string& name) {
  if (name == "imu_") return kImuPriority;
  if (name == "vid_" || name == "colr" || name == "dpth" || name == "occ_") return kMediaPriority;
  return std::nullopt;
}

}  // namespace quicclient::client
