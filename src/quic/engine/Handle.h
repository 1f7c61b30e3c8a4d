// The common header of every object behind an HQUIC: a type tag, the
// application's handler and its context.
//
// Threads: the handler and context may be changed from any thread (an app may
// call SetCallbackHandler from inside an event or from its own thread) while
// the owning loop reads them, so both are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "QuicApi.h"

struct QUIC_HANDLE {
  enum class Type : uint32_t {
    Registration = 0x51524547,
    Configuration = 0x51434647,
    Listener = 0x514c5354,
    Connection = 0x51434f4e,
    Stream = 0x51535452,
  };

  explicit QUIC_HANDLE(Type t) : type(t) {}
  QUIC_HANDLE(const QUIC_HANDLE&) = delete;
  QUIC_HANDLE& operator=(const QUIC_HANDLE&) = delete;
  virtual ~QUIC_HANDLE() = default;

  const Type type;
  std::atomic<void*> handler{nullptr};
  std::atomic<void*> context{nullptr};
};

namespace tavoquic::engine {
using Handle = QUIC_HANDLE;
}  // namespace tavoquic::engine
