#include "client/HandleLease.h"

namespace quicclient::client {

bool HandleLease::open(HQUIC newHandle) {
  std::lock_guard<std::mutex> guard(mutex);
  if (live || newHandle == nullptr) return false;
  handle = newHandle;
  live = true;
  closing = false;
  leases = 0;
  ++generation;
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

}  // namespace quicclient::client
