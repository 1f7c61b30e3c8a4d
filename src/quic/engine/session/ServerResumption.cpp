#include "ServerResumption.h"

namespace tavo::engine {

std::shared_ptr<ServerResumption> ServerResumption::create(bool earlyData) {
  std::shared_ptr<ServerResumption> r(new ServerResumption());
  if (gnutls_session_ticket_key_generate(&r->key_) != 0) return nullptr;
  if (!earlyData) return r;
  if (gnutls_anti_replay_init(&r->antiReplay_) != 0) {
    r->antiReplay_ = nullptr;
    return nullptr;
  }
  gnutls_anti_replay_set_window(r->antiReplay_, kWindowSeconds * 1000);
  gnutls_anti_replay_set_add_function(r->antiReplay_, &ServerResumption::onAdd);
  gnutls_anti_replay_set_ptr(r->antiReplay_, r.get());
  return r;
}

ServerResumption::~ServerResumption() {
  if (antiReplay_) gnutls_anti_replay_deinit(antiReplay_);
  if (key_.data) {
    gnutls_memset(key_.data, 0, key_.size);
    gnutls_free(key_.data);
  }
}

bool ServerResumption::enable(gnutls_session_t session) const {
  if (gnutls_session_ticket_enable_server(session, &key_) != 0) return false;
  if (antiReplay_ == nullptr) return true;
  gnutls_anti_replay_enable(session, antiReplay_);
  // QUIC carries early data in 0-RTT packets, not TLS records: the ticket
  // says so with this value (RFC 9001, 4.6.1).
  return gnutls_record_set_max_early_data_size(session, 0xffffffffu) == 0;
}

int ServerResumption::onAdd(void* self, time_t expires, const gnutls_datum_t* key,
                            const gnutls_datum_t*) {
  return static_cast<ServerResumption*>(self)->add(expires, key);
}

int ServerResumption::add(time_t expires, const gnutls_datum_t* key) {
  std::string id(reinterpret_cast<const char*>(key->data), key->size);
  std::lock_guard<std::mutex> hold(lock_);
  // GnuTLS hands each hello's expiry as its now plus the window: entries
  // whose expiry is a window older than this one's are past, so the record
  // holds only what the window can still match (and the session reads no
  // clock of its own).
  const time_t now = expires - kWindowSeconds;
  while (!byExpiry_.empty() && byExpiry_.begin()->first < now) {
    seen_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
  if (seen_.count(id) != 0) return GNUTLS_E_DB_ENTRY_EXISTS;
  seen_.insert(id);
  byExpiry_.emplace(expires, std::move(id));
  return 0;
}

}  // namespace tavo::engine
