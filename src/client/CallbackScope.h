// Marks the calling thread as inside one of the library's engine event
// handlers for as long as the scope lives. Host callbacks run inside them,
// on the engine's worker threads, so a call that would block (a send waiting
// for room in its queue) asks inside() first: blocking there would stop the
// very thread that makes room.
//
// Threads: each thread has its own mark; scopes nest. Which threads run
// inside a scope, and what they may call: src/client/THREADING.md.
#pragma once

namespace quicclient::client {

class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  // True on a thread that is inside at least one scope.
  static bool inside();
};

}  // namespace quicclient::client
