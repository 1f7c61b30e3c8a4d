// The resumption tickets the client keeps, one per server: the latest ticket
// each server (host:port, and the role's ALPN id) sent, handed to the next
// connection to that server so that it resumes and sends its first stream
// data in 0-RTT.
//
// In memory by default. With a file (setFile), tickets are read from it once
// and every new ticket rewrites it: a temporary file created with mode 0600
// next to it, then renamed over it, so a crash leaves the old file or the
// new one, never half of one. Nothing is read or written through a symbolic
// link: a link at the path counts as a file that is not ours (and one put
// there later is replaced by the rename, not followed). A file that is not
// ours (another format, not a regular file, a link) is left alone and not
// used; one of ours that is damaged is ignored
// and replaced by the next ticket. Either case is told once through the
// warning sink. What a file holds is used for nothing but a resumption
// attempt, and the engine checks each ticket before it uses it.
//
// Tickets are secrets (whoever holds one can resume the session): they are
// never logged, and the file should sit where only this user reads it.
//
// Ownership: shared by the client and its connections. Thread-safe: the
// host's threads take tickets as they connect, the engine's worker puts
// them (and writes the file, a few KiB) as servers send them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quicclient::client {

class SessionTicketStore {
 public:
  using Ticket = std::vector<uint8_t>;
  using WarningSink = std::function<void(const std::string&)>;

  static constexpr size_t kMaxServers = 64;
  static constexpr size_t kMaxTicket = 32 * 1024;

  explicit SessionTicketStore(WarningSink warn = {}) : warn_(std::move(warn)) {}

  // The server's key: "host:port/alpn|trust", trust naming what validated
  // the server's certificate (see the client's trust id). A ticket is
  // offered only to a connection that validates the same way.
  static std::string keyFor(const std::string& host, uint16_t port, const std::string& alpn,
                            const std::string& trust);

  // Keeps tickets in path from now on, after reading those it holds (a
  // ticket already in memory for a server wins). Empty: memory only.
  void setFile(const std::string& path);
  // The latest ticket of the server, if any.
  [[nodiscard]] std::optional<Ticket> find(const std::string& key) const;
  // Replaces the server's ticket (an empty or oversized one is dropped);
  // with a file, rewrites it. Past kMaxServers servers, the one whose
  // ticket is oldest goes.
  void put(const std::string& key, Ticket ticket);
  // Drops the server's ticket (the engine refused it).
  void forget(const std::string& key);
  // Drops the server's ticket after a handshake that offered it failed.
  // True the first time for this server in this store's life (so that the
  // caller warns once per server).
  bool forgetFailed(const std::string& key);

 private:
  struct Entry {
    Ticket ticket;
    uint64_t age = 0;  // order of arrival
  };
  // Caller holds lock_.
  void load();
  void save();
  void warn(const std::string& text) const;

  mutable std::mutex lock_;
  std::map<std::string, Entry> tickets_;
  std::set<std::string> failed_;  // servers whose resumption failed once
  uint64_t arrivals_ = 0;
  std::string path_;
  // The file at path_ is not ours: it is neither read nor written.
  bool fileRefused_ = false;
  WarningSink warn_;
};

}  // namespace quicclient::client
