// The streams that have data or a FIN to send, in the order the packet
// writer serves them: the highest priority first (the application's stream priority,
// higher first), and round robin among streams of the same priority, each
// going behind its equals once it has had a packet. A lower priority is
// served only while no higher one has anything that may go.
//
// One ring per distinct priority, kept in descending order; a ring stays
// when it empties, so a stream that goes idle and busy again costs no
// allocation. Adding, removing and rotating cost O(1) within a ring (the
// links live in the streams) plus O(log P) to find the ring, and front() at
// most O(P), P being the number of distinct priorities the connection has
// used: nothing is ever proportional to the number of streams or sends.
//
// Owned by its Session; session thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "SessionStream.h"

namespace tavo::engine {

class SendSchedule {
 public:
  // Behind the others of its priority; nothing when already scheduled.
  void add(SessionStream& s);
  void remove(SessionStream& s);
  // The stream to serve next, or null.
  [[nodiscard]] SessionStream* front() const;
  // The front stream had its turn: it goes behind its equals.
  void rotate();
  // Gives s a new priority, moving it to that ring when scheduled.
  void setPriority(SessionStream& s, uint16_t priority);
  [[nodiscard]] bool empty() const { return scheduled_ == 0; }

 private:
  struct Ring {
    uint16_t priority;
    SessionStream* head = nullptr;
    SessionStream* tail = nullptr;
  };
  // The ring of that priority, made when missing.
  Ring& ringFor(uint16_t priority);

  std::vector<Ring> rings_;  // by descending priority
  size_t scheduled_ = 0;
};

}  // namespace tavo::engine
