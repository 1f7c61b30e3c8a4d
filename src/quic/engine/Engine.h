// The process-wide engine: the open count of MsQuicOpenVersion/MsQuicClose,
// the API table, the pool of worker loops and the registry of live handles.
//
// Threads: every member is safe from any thread. The worker loops exist from
// the first open to the last close.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "EventLoop.h"
#include "Handle.h"
#include "QuicApi.h"

namespace tavoquic::engine {

class Engine {
 public:
  // Starts the worker loops on the first open. Returns QUIC_STATUS_SUCCESS
  // or QUIC_STATUS_OUT_OF_MEMORY when a loop could not be created.
  static QUIC_STATUS open();
  // Releases one open; the last one stops and joins the worker loops.
  static void close();

  // The least loaded worker loop. Only valid while the engine is open;
  // returns null otherwise.
  static EventLoop* pickLoop();

  // Handles are registered while the application may name them, so a stale
  // or foreign pointer is refused instead of followed.
  static void registerHandle(Handle* h);
  static void unregisterHandle(Handle* h);
  static Handle* lookup(HQUIC h, Handle::Type type);
  static Handle* lookupAny(HQUIC h);

  template <typename T>
  static T* lookupAs(HQUIC h, Handle::Type type) {
    return static_cast<T*>(lookup(h, type));
  }

  static const QUIC_API_TABLE* table();
};

}  // namespace tavoquic::engine
