// The connection ids of every connection that receives through one shared
// UDP port, each naming the path (PathDriver) that its datagrams go to, and
// the secret from which the port derives the stateless reset token of every
// id issued through it, so that the port can still answer for an id after
// its connection is gone (RFC 9000, 10.3).
//
// Owned by the shared port (Binding); each path adds the ids its connection
// issues and removes them when it retires one or stops. Loop thread only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tavo::engine {

class PathDriver;

class ConnectionIdTable {
 public:
  ConnectionIdTable();
  ConnectionIdTable(const ConnectionIdTable&) = delete;
  ConnectionIdTable& operator=(const ConnectionIdTable&) = delete;

  // Routes cid to path; an id already routed elsewhere now goes to path.
  void add(const ngtcp2_cid& cid, PathDriver& path);
  // Stops routing cid; nothing when it is not routed.
  void remove(const ngtcp2_cid& cid);
  // The path an id routes to, or null.
  PathDriver* find(const uint8_t* id, size_t length);
  [[nodiscard]] size_t size() const { return byId_.size(); }
  // Writes the NGTCP2_STATELESS_RESET_TOKENLEN bytes of cid's token: the
  // same for the same id for the table's whole life.
  void resetToken(const ngtcp2_cid& cid, uint8_t* token) const;

 private:
  std::unordered_map<std::string, PathDriver*> byId_;
  // The datagrams of one read mostly go to one connection: the id found
  // last and its path, dropped when that id is added or removed.
  std::string lastId_;
  PathDriver* lastPath_ = nullptr;
  uint8_t resetSecret_[32];
};

}  // namespace tavo::engine
