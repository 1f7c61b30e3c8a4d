#include "client/HandleLease.h"

#include <atomic>

namespace quicclient::client {

namespace {
// Shared by every lease, so that a generation names one handle in the
// process (a connection's unnamed sends, spread over many streams, are told
// apart by it).
std::atomic<uint64_t> lastGeneration{0};
}  // namespace

bool HandleLease::open(HQUIC newHandle) {
  std::lock_guard<std::mutex> guard(mutex);
  if (live || newHandle == nullptr) return false;
  handle = newHandle;
  live = true;
  closing = false;
  leases = 0;
  generation = lastGeneration.fetch_add(1) + 1;
  return true;
}

HQUIC HandleLease::acquire(uint64_t* handleGeneration) {
  std::lock_guard<std::mutex> guard(mutex);
  if (!live || closing) return nullptr;
  ++leases;
  if (handleGeneration) *handleGeneration = generation;
  return handle;
}

HQUIC HandleLease::release(uint64_t* handleGeneration) {
  std::lock_guard<std::mutex> guard(mutex);
  if (leases > 0) --leases;
  if (leases > 0 || !closing || !live) return nullptr;
  live = false;
  closing = false;
  becameIdle.notify_all();
  if (handleGeneration) *handleGeneration = generation;
  return handle;
}

HQUIC HandleLease::requestClose(uint64_t* handleGeneration) {
  std::lock_guard<std::mutex> guard(mutex);
  if (!live || closing) return nullptr;
  if (leases > 0) {
    closing = true;
    return nullptr;
  }
  live = false;
  becameIdle.notify_all();
  if (handleGeneration) *handleGeneration = generation;
  return handle;
}

bool HandleLease::usable() {
  std::lock_guard<std::mutex> guard(mutex);
  return live && !closing;
}

bool HandleLease::idle() {
  std::lock_guard<std::mutex> guard(mutex);
  return !live;
}

bool HandleLease::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(mutex);
  return becameIdle.wait_for(guard, timeout, [this] { return !live; });
}

}  // namespace quicclient::client
