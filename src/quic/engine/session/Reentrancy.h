// Marks a session's processing pass, an input or an expiry while it runs.
// Work asked for meanwhile (a handler's command from the drain at its end)
// is only recorded, and the caller runs another round for it once the pass
// is done (takeAsked()), instead of asking its host for a new pass.
//
// Single thread.
#pragma once

#include <utility>

namespace tavo::engine {

class Reentrancy {
 public:
  // Active for its own lifetime; nests.
  class Scope {
   public:
    explicit Scope(Reentrancy& r) : r_(r) { ++r_.depth_; }
    ~Scope() { --r_.depth_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Reentrancy& r_;
  };

  [[nodiscard]] bool active() const { return depth_ > 0; }
  // Records that work waits for the next round of the pass.
  void ask() { asked_ = true; }
  // Whether work was asked for since the last call; clears the record.
  bool takeAsked() { return std::exchange(asked_, false); }

 private:
  int depth_ = 0;
  bool asked_ = false;
};

}  // namespace tavo::engine
