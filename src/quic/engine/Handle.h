// The common header of every object behind an HQUIC (a type tag, the
// application's handler and context, a phase and a reference count) and the
// rule by which every engine object lives and dies.
//
// Lifetime. Every registration, configuration, listener, connection and
// stream is reference counted, and is freed only when its count reaches zero;
// one with a loop (listener, connection, stream) is freed on that loop, after
// the dispatch that dropped the last reference has unwound. References are
// held by:
//   - the application's handle, from the open (or the event that hands the
//     handle over) until the close: one reference, dropped by the one close
//     call that removes the handle from the registry;
//   - every API call, for its whole length: Engine::lookup() returns a Ref;
//   - every task the API queues for a loop, until it has run; a task that
//     finds its object Gone does nothing;
//   - every application handler on the stack, for its whole length;
//   - the engine while the object has work on the wire: a listener or
//     connection on its loop until it is torn down; a connection on each of
//     its streams until the stream is reaped; a stream on its connection for
//     the stream's whole life; a connection on its configuration.
// The HQUIC the application holds is the object's id, not its address. Ids
// are never reused, so a closed or stale handle is refused by every call
// (QUIC_STATUS_INVALID_PARAMETER, or nothing for the void calls) instead of
// reaching another object.
//
// Threads: the count, the phase, the handler and the context are atomics; any
// thread may take or drop a reference. The handler and context may be changed
// from any thread while the owning loop reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "QuicApi.h"

struct QUIC_HANDLE {
  enum class Type : uint32_t {
    Registration = 0x51524547,
    Configuration = 0x51434647,
    Listener = 0x514c5354,
    Connection = 0x51434f4e,
    Stream = 0x51535452,
  };

  // Open: the application may name the handle. Closed: the application has
  // closed it; the engine may still finish the object's work on the wire.
  // Gone: the engine is done with it; only references keep the memory.
  enum class Phase : uint8_t { Open, Closed, Gone };

  // Starts with one reference: the application's.
  explicit QUIC_HANDLE(Type t);
  QUIC_HANDLE(const QUIC_HANDLE&) = delete;
  QUIC_HANDLE& operator=(const QUIC_HANDLE&) = delete;

  // The value the application holds for this object.
  HQUIC hquic() const { return reinterpret_cast<HQUIC>(id); }

  void addRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Takes a reference unless the count already reached zero.
  bool tryAddRef();
  // The last release hands the object to destroy().
  void release();

  // Open to Closed; false when the object was no longer Open.
  bool markClosed();
  void markGone() { phase.store(Phase::Gone); }
  bool gone() const { return phase.load() == Phase::Gone; }

  const Type type;
  const uintptr_t id;
  std::atomic<Phase> phase{Phase::Open};
  std::atomic<void*> handler{nullptr};
  std::atomic<void*> context{nullptr};

 protected:
  virtual ~QUIC_HANDLE() = default;
  // Frees the object; objects with a loop override it to free themselves
  // there, after the current dispatch.
  virtual void destroy() { delete this; }

 private:
  std::atomic<uint32_t> refs_{1};
};

namespace tavo::engine {

using Handle = QUIC_HANDLE;

// One counted reference to an engine object; null or held.
template <typename T>
class Ref {
 public:
  Ref() = default;
  // Takes a new reference on p (null allowed).
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->addRef();
  }
  // Takes over a reference the caller already counted.
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->release();
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller, who must release it.
  T* leak() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// Calls h's application handler (of type Handler, taking h's HQUIC, its
// context and the event) and returns its status; QUIC_STATUS_SUCCESS when h
// has none. h is held for the call, since the handler may close it and drop
// every other reference. Nothing may unwind from a handler into the engine:
// an exception becomes QUIC_STATUS_INTERNAL_ERROR.
template <typename Handler, typename Event>
QUIC_STATUS callHandler(Handle& h, Event& event) {
  auto* fn = reinterpret_cast<Handler>(h.handler.load());
  if (fn == nullptr) return QUIC_STATUS_SUCCESS;
  Ref<Handle> hold(&h);
  try {
    return fn(h.hquic(), h.context.load(), &event);
  } catch (...) {
    return QUIC_STATUS_INTERNAL_ERROR;
  }
}

}  // namespace tavo::engine
