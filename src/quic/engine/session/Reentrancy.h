// Marks a stretch of a session's work that must not be entered again from
// inside itself: a processing pass, or a call into ngtcp2. Application
// handlers run inside such stretches and may call any API function; a call
// that finds the stretch active only asks for work, and the outermost pass
// runs it once the stretch ends (takeAsked()).
//
// One per kind of stretch; single thread.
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
