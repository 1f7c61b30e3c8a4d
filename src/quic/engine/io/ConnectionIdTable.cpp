#include "ConnectionIdTable.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <string_view>

#include "ConnectionId.h"
#include "SystemRandom.h"

namespace tavo::engine {

ConnectionIdTable::ConnectionIdTable() {
  SystemRandom::instance().fill(resetSecret_, sizeof(resetSecret_));
}

void ConnectionIdTable::add(const ngtcp2_cid& cid, PathDriver& path) {
  std::string key = connectionIdKey(cid);
  if (key == lastId_) lastPath_ = nullptr;
  byId_[std::move(key)] = &path;
}

void ConnectionIdTable::remove(const ngtcp2_cid& cid) {
  const std::string key = connectionIdKey(cid);
  if (key == lastId_) lastPath_ = nullptr;
  byId_.erase(key);
}

PathDriver* ConnectionIdTable::find(const uint8_t* id, size_t length) {
  const std::string_view key(reinterpret_cast<const char*>(id), length);
  if (lastPath_ != nullptr && key == lastId_) return lastPath_;
  auto it = byId_.find(std::string(key));
  if (it == byId_.end()) return nullptr;
  lastId_.assign(key);
  lastPath_ = it->second;
  return lastPath_;
}

void ConnectionIdTable::resetToken(const ngtcp2_cid& cid, uint8_t* token) const {
  ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret_, sizeof(resetSecret_), &cid);
}

}  // namespace tavo::engine
