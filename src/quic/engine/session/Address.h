// A socket address held by value (IPv4 or IPv6), as ngtcp2 and the sockets
// take it: ngtcp2's address types are the system's. Plain data; copy freely.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstring>

namespace tavo::engine {

struct Address {
  ngtcp2_sockaddr_storage storage{};
  ngtcp2_socklen length = 0;

  Address() = default;
  Address(const ngtcp2_sockaddr* addr, ngtcp2_socklen len) {
    if (len > sizeof(storage)) len = sizeof(storage);
    memcpy(&storage, addr, len);
    length = len;
  }

  [[nodiscard]] const ngtcp2_sockaddr* get() const {
    return reinterpret_cast<const ngtcp2_sockaddr*>(&storage);
  }
  [[nodiscard]] ngtcp2_sockaddr* get() { return reinterpret_cast<ngtcp2_sockaddr*>(&storage); }
  [[nodiscard]] bool empty() const { return length == 0; }
  // ngtcp2's view; points into this object.
  [[nodiscard]] ngtcp2_addr view() const { return {const_cast<ngtcp2_sockaddr*>(get()), length}; }

  // Same family, address and port (and IPv6 scope); padding is ignored.
  friend bool operator==(const Address& a, const Address& b) {
    if (a.storage.ss_family != b.storage.ss_family) return false;
    if (a.storage.ss_family == NGTCP2_AF_INET) {
      const auto& x = reinterpret_cast<const ngtcp2_sockaddr_in&>(a.storage);
      const auto& y = reinterpret_cast<const ngtcp2_sockaddr_in&>(b.storage);
      return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.storage.ss_family == NGTCP2_AF_INET6) {
      const auto& x = reinterpret_cast<const ngtcp2_sockaddr_in6&>(a.storage);
      const auto& y = reinterpret_cast<const ngtcp2_sockaddr_in6&>(b.storage);
      return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
             memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
    }
    return a.length == b.length && memcmp(&a.storage, &b.storage, a.length) == 0;
  }
  friend bool operator!=(const Address& a, const Address& b) { return !(a == b); }
};

}  // namespace tavo::engine
