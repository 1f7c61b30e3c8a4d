// The streams that have data or a FIN to send, in the order the packet
// writer serves them: round robin, each stream going behind the others once
// it has had a packet. Adding, removing and rotating cost O(1) (the links
// live in the streams), so a connection with thousands of streams pays
// nothing per packet for the idle ones. Stream priorities slot in here.
//
// Owned by its Session; session thread only.
#pragma once

#include "SessionStream.h"

namespace tavo::engine {

class SendSchedule {
 public:
  // Behind the others; nothing when already scheduled.
  void add(SessionStream& s);
  void remove(SessionStream& s);
  // The stream to serve next, or null.
  [[nodiscard]] SessionStream* front() const { return head_; }
  // The front stream had its turn: it goes behind the others.
  void rotate();
  [[nodiscard]] bool empty() const { return head_ == nullptr; }

 private:
  SessionStream* head_ = nullptr;
  SessionStream* tail_ = nullptr;
};

}  // namespace tavo::engine
