// One thread at a time does a piece of work that any thread may ask for (a
// stream handing its queued messages to the engine in order, say). A thread
// that asks while another is at it leaves a note instead of waiting, and the
// busy thread goes round once more before it lets go, so no request is lost
// and nobody blocks: the busy thread may be the engine's worker, called back
// from inside the work itself.
//
// Threads: safe from any thread. Its place in the lock order:
// src/client/THREADING.md.
#pragma once

#include <mutex>

namespace quicclient::client {

class WorkTurn {
 public:
  // Takes the turn when it is free; otherwise notes that the holder must go
  // round again. Released when the scope ends.
  class Scope {
   public:
    explicit Scope(WorkTurn& turn);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Whether this scope holds the turn.
    explicit operator bool() const { return held; }
    // Call when the work ran out: true (and the note is cleared) when
    // another thread asked meanwhile, so the holder looks again; false when
    // the turn is given up, after which the scope holds nothing.
    bool again();

   private:
    WorkTurn& turn;
    bool held = false;
  };

 private:
  std::mutex mutex;
  bool busy = false;
  bool asked = false;
};

}  // namespace quicclient::client
