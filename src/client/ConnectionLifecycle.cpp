#include "client/ConnectionLifecycle.h"

namespace quicclient::client {

namespace {

using L = ConnectionLifecycle;

L afterEnded(L from, bool keepOnDrop) {
  if (from != L::Starting && from != L::Connected) return from;
  return keepOnDrop ? L::Dropping : L::Ending;
}

L afterHostEnds(L from) {
  switch (from) {
    case L::Idle:
    case L::Dropped:
      return L::Closed;
    case L::Starting:
    case L::Connected:
    case L::Dropping:
      return L::Ending;
    default:
      return from;
  }
}

L afterHandleClosed(L from, bool keepOnDrop) {
  switch (from) {
    case L::Starting:
    case L::Connected:
      return keepOnDrop ? L::Dropped : L::Closed;
    case L::Dropping:
      return L::Dropped;
    case L::Ending:
      return L::Closed;
    default:
      return from;
  }
}

}  // namespace

ConnectionLifecycle nextLifecycle(ConnectionLifecycle from, LifecycleEvent event, bool keepOnDrop) {
  switch (event) {
    case LifecycleEvent::Start:
      return from == L::Idle ? L::Starting : from;
    case LifecycleEvent::OpenFailed:
      return from == L::Starting ? L::Closed : from;
    case LifecycleEvent::HandshakeDone:
      return from == L::Starting ? L::Connected : from;
    case LifecycleEvent::Ended:
      return afterEnded(from, keepOnDrop);
    case LifecycleEvent::HostEnds:
      return afterHostEnds(from);
    case LifecycleEvent::HandleClosed:
      return afterHandleClosed(from, keepOnDrop);
  }
  return from;
}

bool keepsSends(ConnectionLifecycle state) { return state == L::Dropping || state == L::Dropped; }

bool holdsItself(ConnectionLifecycle state) {
  switch (state) {
    case L::Starting:
    case L::Connected:
    case L::Ending:
    case L::Dropping:
      return true;
    default:
      return false;
  }
}

}  // namespace quicclient::client
