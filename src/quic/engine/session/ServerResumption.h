// What a server needs to resume sessions: the key that seals the session
// tickets it issues, and (when early data is taken) GnuTLS's anti-replay
// context with the record of ClientHellos already seen.
//
// The ticket key is random, made when the object is, and lives only in
// memory: a server that restarts issues tickets under a new key and cannot
// open the old ones, so their clients do a full handshake.
//
// Ownership: shared by the configuration that made it and every session set
// up with it. Thread-safe: sessions on every worker use it at once (the
// record of seen hellos has its own lock).
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tavo::engine {

class ServerResumption {
 public:
  // Null when GnuTLS cannot make the key or the anti-replay context.
  static std::shared_ptr<ServerResumption> create(bool earlyData);
  ~ServerResumption();
  ServerResumption(const ServerResumption&) = delete;
  ServerResumption& operator=(const ServerResumption&) = delete;

  // Server session, before its handshake reads the ClientHello's
  // pre-shared key: issue tickets, take them and, when this object allows
  // it, early data. False when GnuTLS refuses.
  bool enable(gnutls_session_t session) const;
  [[nodiscard]] bool earlyData() const { return antiReplay_ != nullptr; }

 private:
  // How long after its ticket was issued a ClientHello's early data is
  // taken (checked against the client's stated ticket age).
  static constexpr unsigned kWindowSeconds = 10;

  ServerResumption() = default;
  // GnuTLS's anti-replay store: GNUTLS_E_DB_ENTRY_EXISTS for a hello seen
  // before (its early data is then refused), else recorded until expiry.
  static int onAdd(void* self, time_t expires, const gnutls_datum_t* key,
                   const gnutls_datum_t* data);
  int add(time_t expires, const gnutls_datum_t* key);

  gnutls_datum_t key_{};
  gnutls_anti_replay_t antiReplay_ = nullptr;
  std::mutex lock_;
  std::multimap<time_t, std::string> byExpiry_;  // guarded by lock_
  std::set<std::string> seen_;                   // guarded by lock_
};

}  // namespace tavo::engine
