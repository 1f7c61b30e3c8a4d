#include "QlogTap.h"

#include <algorithm>
#include <string_view>

namespace tavo::engine {
namespace {

// An event record starts with the separator, the time and then its name, so
// the name sits within the first bytes.
constexpr std::string_view kPacketLost = "\"name\":\"recovery:packet_lost\"";
constexpr size_t kNameWithin = 64;

}  // namespace

void QlogTap::take(const void* data, size_t length, bool fin) {
  if (length > 0) {
    const std::string_view record(static_cast<const char*>(data), length);
    if (record.substr(0, kNameWithin).find(kPacketLost) != std::string_view::npos) ++lostPackets_;
    if (holding_) {
      if (held_.size() + length <= kMaxHeld) held_.append(record);
    } else if (sink_) {
      sink_->record(data, length);
    }
  }
  if (fin) {
    finished_ = true;
    if (!holding_ && sink_) {
      sink_->finish();
      sink_.reset();
    }
  }
}

void QlogTap::release(std::unique_ptr<QlogSink> sink) {
  if (!holding_) return;
  holding_ = false;
  sink_ = std::move(sink);
  if (sink_ && !held_.empty()) sink_->record(held_.data(), held_.size());
  held_.clear();
  held_.shrink_to_fit();
  if (finished_ && sink_) {
    sink_->finish();
    sink_.reset();
  }
}

}  // namespace tavo::engine
