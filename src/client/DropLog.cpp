#include "client/DropLog.h"

namespace quicclient::client {

void logDrops(const SendQueue::DropReport& dropped, const std::string& label,
              const TaggedLog& log) {
  if (dropped.expired > 0) {
    log.warning(
        "Send queue of stream %s: dropped %llu message(s), %llu bytes, past the "
        "stream's deadline [ %d ]",
        label.c_str(), static_cast<unsigned long long>(dropped.expired),
        static_cast<unsigned long long>(dropped.expiredBytes), __LINE__);
  }
  if (dropped.messages == 0) return;
  log.warning("Send queue of stream %s full: dropped the %llu oldest message(s), %llu bytes [ %d ]",
              label.c_str(), static_cast<unsigned long long>(dropped.messages),
              static_cast<unsigned long long>(dropped.bytes), __LINE__);
}

}  // namespace quicclient::client
