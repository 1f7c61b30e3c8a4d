#include "Handle.h"

namespace {

// Odd values: an id is never mistaken for an aligned address, and 0 (null)
// is never handed out. 2^63 ids outlast any process.
std::atomic<uintptr_t> nextId{1};

}  // namespace

QUIC_HANDLE::QUIC_HANDLE(Type t) : type(t), id(nextId.fetch_add(2, std::memory_order_relaxed)) {}

bool QUIC_HANDLE::tryAddRef() {
  uint32_t n = refs_.load(std::memory_order_relaxed);
  while (n != 0) {
    if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void QUIC_HANDLE::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
}

bool QUIC_HANDLE::markClosed() {
  Phase expected = Phase::Open;
  return phase.compare_exchange_strong(expected, Phase::Closed);
}
