// The state of one engine handle that host threads and the engine's worker
// both use: whether it is live, how many callers are passing it to the engine
// right now (leases), and whether a close is waiting for them.
//
// No lock is held while the handle is in the engine's hands, so a caller may
// be the engine's own worker (a host callback calling back into the library)
// and an engine call that waits for the worker cannot deadlock against it.
// A close requested while leases are out is carried out by the last lease to
// end, so the engine never sees a handle after it was closed.
// Threads: every member is safe from any thread. Its place in the lock order:
// src/client/THREADING.md.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "quic/engine/QuicApi.h"

namespace quicclient::client {

class HandleLease {
 public:
  // The handle becomes live and gets a generation number no other handle of
  // any lease in the process has had. False (nothing changes) while an
  // earlier handle is still live or waiting to be closed.
  bool open(HQUIC handle);
  // A lease on the live handle, or null when there is none or it is closing.
  // Every non-null result is paired with one release(). generation, when
  // given, receives the handle's generation.
  HQUIC acquire(uint64_t* generation = nullptr);
  // Ends a lease. Returns the handle when a close was requested meanwhile and
  // this was the last lease: the caller closes it. Null otherwise.
  HQUIC release(uint64_t* generation = nullptr);
  // Requests the close. Returns the handle to close now (no lease out), or
  // null when it is not live or the last lease will return it.
  HQUIC requestClose(uint64_t* generation = nullptr);
  // Live and not closing.
  bool usable();
  // Neither live nor waiting to be closed: a new handle may be opened.
  bool idle();
  // Waits up to timeout for idle(); true once it holds. The caller must
  // hold no lease of its own, or the wait lasts the whole timeout.
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex;
  // Told each time the handle stops being live.
  std::condition_variable becameIdle;
  HQUIC handle = nullptr;
  bool live = false;
  bool closing = false;
  int leases = 0;
  uint64_t generation = 0;
};

// A lease held for one scope: taken by the constructor, ended by the
// destructor through owner.endLease(), which closes the handle when a close
// waited for this lease. Owner makes LeaseScope<Owner> a friend.
template <typename Owner>
class LeaseScope {
 public:
  LeaseScope(HandleLease& lease, Owner& owner) : owner(owner), leased(lease.acquire(&generation)) {}
  ~LeaseScope() {
    if (leased != nullptr) owner.endLease();
  }
  LeaseScope(const LeaseScope&) = delete;
  LeaseScope& operator=(const LeaseScope&) = delete;

  // The leased handle; null (and the scope holds nothing) when there was none.
  HQUIC handle() const { return leased; }
  uint64_t handleGeneration() const { return generation; }
  explicit operator bool() const { return leased != nullptr; }

 private:
  Owner& owner;
  uint64_t generation = 0;
  HQUIC leased;
};

}  // namespace quicclient::client
