// A socket address held by value (IPv4 or IPv6), as ngtcp2 and the sockets
// take it. Plain data; copy freely.
#pragma once

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <cstring>

namespace tavo::engine {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  Address() = default;
  Address(const sockaddr* addr, socklen_t len) {
    if (len > sizeof(storage)) len = sizeof(storage);
    memcpy(&storage, addr, len);
    length = len;
  }

  [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  [[nodiscard]] sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  [[nodiscard]] bool empty() const { return length == 0; }
  // ngtcp2's view; points into this object.
  [[nodiscard]] ngtcp2_addr view() const { return {const_cast<sockaddr*>(get()), length}; }

  // Same family, address and port (and IPv6 scope); padding is ignored.
  friend bool operator==(const Address& a, const Address& b) {
    if (a.storage.ss_family != b.storage.ss_family) return false;
    if (a.storage.ss_family == AF_INET) {
      const auto& x = reinterpret_cast<const sockaddr_in&>(a.storage);
      const auto& y = reinterpret_cast<const sockaddr_in&>(b.storage);
      return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.storage.ss_family == AF_INET6) {
      const auto& x = reinterpret_cast<const sockaddr_in6&>(a.storage);
      const auto& y = reinterpret_cast<const sockaddr_in6&>(b.storage);
      return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
             memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
    }
    return a.length == b.length && memcmp(&a.storage, &b.storage, a.length) == 0;
  }
  friend bool operator!=(const Address& a, const Address& b) { return !(a == b); }
};

}  // namespace tavo::engine
