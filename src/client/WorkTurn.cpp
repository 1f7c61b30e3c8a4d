#include "client/WorkTurn.h"

namespace quicclient::client {

WorkTurn::Scope::Scope(WorkTurn& owner) : turn(owner) {
  std::lock_guard<std::mutex> guard(turn.mutex);
  if (turn.busy) {
    turn.asked = true;
    return;
  }
  turn.busy = true;
  turn.asked = false;
  held = true;
}

WorkTurn::Scope::~Scope() {
  if (!held) return;
  std::lock_guard<std::mutex> guard(turn.mutex);
  turn.busy = false;
}

bool WorkTurn::Scope::again() {
  if (!held) return false;
  std::lock_guard<std::mutex> guard(turn.mutex);
  if (turn.asked) {
    turn.asked = false;
    return true;
  }
  turn.busy = false;
  held = false;
  return false;
}

}  // namespace quicclient::client
