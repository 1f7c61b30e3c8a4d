/*
 * Keeps one stream's sends in a deque addressed by ever-growing sequence numbers (front_ is the
 * sequence of the deque's first entry) and follows them with three byte ends and two cursors. push
 * appends at queuedEnd_. unsent and markSent move sentEnd_ and toSend_ forward, rewind moves them
 * back to ackedEnd_, and markAcked raises ackedEnd_. takeNext advances toComplete_ for the
 * application. dropDone frees an entry from the front only when it is behind toComplete_ and
 * acknowledged in full, so cost follows the entries passed.
 */
#include "SendQueue.h"

#include <algorithm>

namespace tavo::engine {

void SendQueue::push(SendChunk chunk) {
  const uint64_t offset = queuedEnd_;
  queuedEnd_ += chunk.length;
  // The early run only ever goes from true to false: once one send disallows 0-RTT, earlyEnd_
  // stops at the end of the last send before it.
  earlyRun_ = earlyRun_ && chunk.early;
  if (earlyRun_) earlyEnd_ = queuedEnd_;
  entries_.push_back({std::move(chunk), offset});
}

// Example: A at offset 0 with 100 bytes, B at 100 with 50, sentEnd_ 40 and limit 120 give A+40 for
// 60 bytes and B for 20 bytes. The walk then stops, and *toEnd is false because 120 < 150.
size_t SendQueue::unsent(ngtcp2_vec* vecs, size_t max, bool* toEnd, uint64_t limit) const {
  size_t n = 0;
  uint64_t seq = toSend_;
  for (; seq < endSeq() && n < max; ++seq) {
    const Entry& e = at(seq);
    if (e.end() <= sentEnd_) continue;
    // A zero-length entry at or past limit does not stop the walk here.
    if (e.offset >= limit && e.chunk.length > 0) break;
    const size_t skip = sentEnd_ > e.offset ? size_t(sentEnd_ - e.offset) : 0;
    const size_t length = size_t(std::min(e.end(), std::max(limit, e.offset)) - e.offset) - skip;
    vecs[n++] = {const_cast<uint8_t*>(e.chunk.data) + skip, length};
    if (e.end() > limit) {
      ++seq;
      break;
    }
  }
  *toEnd = seq == endSeq() && (limit >= queuedEnd_);
  return n;
}

void SendQueue::markSent(uint64_t bytes) {
  // Clamped to queuedEnd_, so an overcount never runs sentEnd_ past the queued bytes.
  sentEnd_ = std::min(sentEnd_ + bytes, queuedEnd_);
  while (toSend_ < endSeq() && at(toSend_).end() <= sentEnd_) ++toSend_;
}

void SendQueue::rewind() {
  sentEnd_ = ackedEnd_;
  toSend_ = front_;
  while (toSend_ < endSeq() && at(toSend_).end() <= sentEnd_) ++toSend_;
}

void SendQueue::markAcked(uint64_t end) {
  // Taking the max keeps ackedEnd_ from moving back, and the min keeps it within the queued bytes.
  ackedEnd_ = std::max(ackedEnd_, std::min(end, queuedEnd_));
  dropDone();
}

bool SendQueue::nextCompletable(void** clientContext) { return takeNext(true, clientContext); }

bool SendQueue::nextUncompleted(void** clientContext) { return takeNext(false, clientContext); }

bool SendQueue::takeNext(bool acked, void** clientContext) {
  while (toComplete_ < endSeq()) {
    const Entry& e = at(toComplete_);
    // A zero-length send (a FIN alone) completes with the bytes before it.
    if (acked && e.end() > ackedEnd_) return false;
    // A buffer that does not complete its send is passed over without a report; the walk goes on
    // to the send's last buffer.
    ++toComplete_;
    if (e.chunk.completes) {
      *clientContext = e.chunk.clientContext;
      dropDone();
      return true;
    }
  }
  dropDone();
  return false;
}

void SendQueue::dropDone() {
  // Both conditions are needed: an acknowledged but unreported send keeps its clientContext, and a
  // reported but unacknowledged one still has bytes ngtcp2 points at.
  while (!entries_.empty() && front_ < toComplete_ && entries_.front().end() <= ackedEnd_) {
    entries_.pop_front();
    ++front_;
  }
  // Freed entries were sent; toSend_ never points below the front.
  toSend_ = std::max(toSend_, front_);
}

}  // namespace tavo::engine
