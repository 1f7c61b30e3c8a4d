// The process-wide engine: the open count of MsQuicOpenVersion/MsQuicClose,
// the pool of worker loops and the registry of live handles.
// Handle.h states how engine objects live and die.
//
// Threads: every member is safe from any thread. The worker loops exist from
// the first open to the last close.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "EventLoop.h"
#include "Handle.h"
#include "QuicApi.h"

namespace tavo::engine {

class Engine {
 public:
  // Starts the worker loops on the first open. Returns QUIC_STATUS_SUCCESS
  // or QUIC_STATUS_OUT_OF_MEMORY when a loop could not be created.
  static QUIC_STATUS open();
  // Releases one open; the last one stops and joins the worker loops. On a
  // loop thread (inside a handler) the call is refused with a line on
  // standard error: the loop cannot join itself.
  static void close();

  // The least loaded worker loop. Only valid while the engine is open;
  // returns null otherwise.
  static EventLoop* pickLoop();
  // True on any of the engine's loop threads (inside a handler or a task).
  static bool onLoopThread() { return EventLoop::current() != nullptr; }

  // Handles are registered while the application may name them, so a stale
  // or foreign value is refused instead of followed.
  static void registerHandle(Handle* h);
  // True for the one caller that removed h: the one that then drops the
  // application's reference.
  static bool unregisterHandle(Handle* h);
  // A reference to the live object behind h (of the given type), held for
  // as long as the caller keeps it; null for a closed, stale or foreign h.
  static Ref<Handle> lookup(HQUIC h, Handle::Type type);
  static Ref<Handle> lookupAny(HQUIC h);

  template <typename T>
  static Ref<T> lookupAs(HQUIC h, Handle::Type type) {
    return Ref<T>::adopt(static_cast<T*>(lookup(h, type).leak()));
  }
};

}  // namespace tavo::engine
