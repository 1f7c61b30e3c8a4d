#include "SendSchedule.h"

#include <algorithm>

namespace tavo::engine {

SendSchedule::Ring& SendSchedule::ringFor(uint16_t priority) {
  auto it = std::lower_bound(rings_.begin(), rings_.end(), priority,
                             [](const Ring& r, uint16_t p) { return r.priority > p; });
  if (it == rings_.end() || it->priority != priority) it = rings_.insert(it, Ring{priority});
  return *it;
}

void SendSchedule::add(SessionStream& s) {
  if (s.toSend) return;
  Ring& ring = ringFor(s.priority);
  s.toSend = true;
  s.nextToSend = nullptr;
  s.prevToSend = ring.tail;
  if (ring.tail) {
    ring.tail->nextToSend = &s;
  } else {
    ring.head = &s;
  }
  ring.tail = &s;
  ++scheduled_;
}

void SendSchedule::remove(SessionStream& s) {
  if (!s.toSend) return;
  Ring& ring = ringFor(s.priority);
  s.toSend = false;
  if (s.prevToSend) {
    s.prevToSend->nextToSend = s.nextToSend;
  } else {
    ring.head = s.nextToSend;
  }
  if (s.nextToSend) {
    s.nextToSend->prevToSend = s.prevToSend;
  } else {
    ring.tail = s.prevToSend;
  }
  s.nextToSend = s.prevToSend = nullptr;
  --scheduled_;
}

SessionStream* SendSchedule::front() const {
  if (scheduled_ == 0) return nullptr;
  for (const Ring& ring : rings_) {
    if (ring.head) return ring.head;
  }
  return nullptr;
}

void SendSchedule::rotate() {
  SessionStream* s = front();
  if (s == nullptr || s->nextToSend == nullptr) return;  // alone in its ring
  remove(*s);
  add(*s);
}

void SendSchedule::setPriority(SessionStream& s, uint16_t priority) {
  if (s.priority == priority) return;
  const bool scheduled = s.toSend;
  remove(s);
  s.priority = priority;
  if (scheduled) add(s);
}

}  // namespace tavo::engine
