#include "SendSchedule.h"

namespace tavo::engine {

void SendSchedule::add(SessionStream& s) {
  if (s.toSend) return;
  s.toSend = true;
  s.nextToSend = nullptr;
  s.prevToSend = tail_;
  if (tail_) {
    tail_->nextToSend = &s;
  } else {
    head_ = &s;
  }
  tail_ = &s;
}

void SendSchedule::remove(SessionStream& s) {
  if (!s.toSend) return;
  s.toSend = false;
  if (s.prevToSend) {
    s.prevToSend->nextToSend = s.nextToSend;
  } else {
    head_ = s.nextToSend;
  }
  if (s.nextToSend) {
    s.nextToSend->prevToSend = s.prevToSend;
  } else {
    tail_ = s.prevToSend;
  }
  s.nextToSend = s.prevToSend = nullptr;
}

void SendSchedule::rotate() {
  if (head_ == nullptr || head_ == tail_) return;
  SessionStream& s = *head_;
  remove(s);
  add(s);
}

}  // namespace tavo::engine
