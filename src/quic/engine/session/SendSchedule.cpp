/*
 * Keeps a std::vector of rings sorted by descending priority, each a doubly linked list threaded
 * through the streams' own toSend_, prevToSend_ and nextToSend_ fields. add appends at a ring's
 * tail and remove unlinks from anywhere. front returns the head of the first non-empty ring.
 * rotate moves that head to its ring's tail. scheduled_ counts linked streams so empty() and
 * front() can answer without scanning.
 */
#include "SendSchedule.h"

#include <algorithm>

namespace tavo::engine {

SendSchedule::Ring& SendSchedule::ringFor(uint16_t priority) {
  // The comparator makes lower_bound stop at the first ring whose priority is not above the one
  // asked for. Example: rings 7 and 3, asked for 5: it stops at 3 and inserts before it, giving 7,
  // 5, 3.
  auto it = std::lower_bound(rings_.begin(), rings_.end(), priority,
                             [](const Ring& r, uint16_t p) { return r.priority > p; });
  if (it == rings_.end() || it->priority != priority) it = rings_.insert(it, Ring{priority});
  return *it;
}

void SendSchedule::add(SessionStream& s) {
  // toSend_ marks membership, so a second add cannot link the stream twice.
  if (s.toSend_) return;
  Ring& ring = ringFor(s.priority_);
  s.toSend_ = true;
  s.nextToSend_ = nullptr;
  s.prevToSend_ = ring.tail;
  if (ring.tail) {
    ring.tail->nextToSend_ = &s;
  } else {
    ring.head = &s;
  }
  ring.tail = &s;
  ++scheduled_;
}

void SendSchedule::remove(SessionStream& s) {
  if (!s.toSend_) return;
  // The ring is found by the stream's current priority_, so priority_ must not change while the
  // stream is linked; setPriority unlinks first.
  Ring& ring = ringFor(s.priority_);
  s.toSend_ = false;
  if (s.prevToSend_) {
    s.prevToSend_->nextToSend_ = s.nextToSend_;
  } else {
    ring.head = s.nextToSend_;
  }
  if (s.nextToSend_) {
    s.nextToSend_->prevToSend_ = s.prevToSend_;
  } else {
    ring.tail = s.prevToSend_;
  }
  s.nextToSend_ = s.prevToSend_ = nullptr;
  --scheduled_;
}

SessionStream* SendSchedule::front() const {
  // With nothing scheduled, the scan over rings that stay after emptying is skipped.
  if (scheduled_ == 0) return nullptr;
  for (const Ring& ring : rings_) {
    if (ring.head) return ring.head;
  }
  return nullptr;
}

void SendSchedule::rotate() {
  SessionStream* s = front();
  if (s == nullptr || s->nextToSend_ == nullptr) return;  // alone in its ring
  remove(*s);
  add(*s);
}

void SendSchedule::setPriority(SessionStream& s, uint16_t priority) {
  if (s.priority_ == priority) return;
  // Kept before remove, which clears toSend_.
  const bool scheduled = s.toSend_;
  remove(s);
  s.priority_ = priority;
  if (scheduled) add(s);
}

}  // namespace tavo::engine
