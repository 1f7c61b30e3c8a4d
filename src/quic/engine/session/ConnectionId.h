// The connection ids this engine issues, and the key under which a listener
// routes datagrams to the connection that issued one.
//
// Every id the engine issues has kConnectionIdLength bytes: the listener reads
// the id of a short-header packet (which carries no length) with this length,
// so issuing ids of any other length would break routing.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavo::engine {

inline constexpr size_t kConnectionIdLength = 18;

// The routing key of an id: its bytes.
inline std::string connectionIdKey(const uint8_t* data, size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

inline std::string connectionIdKey(const ngtcp2_cid& cid) {
  return connectionIdKey(cid.data, cid.datalen);
}

}  // namespace tavo::engine
