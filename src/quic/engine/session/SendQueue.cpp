#include "SendQueue.h"

#include <algorithm>

namespace tavo::engine {

void SendQueue::push(SendChunk chunk) {
  const uint64_t offset = queuedEnd_;
  queuedEnd_ += chunk.length;
  entries_.push_back({std::move(chunk), offset});
}

size_t SendQueue::unsent(ngtcp2_vec* vecs, size_t max, bool* toEnd) const {
  size_t n = 0;
  uint64_t seq = toSend_;
  for (; seq < endSeq() && n < max; ++seq) {
    const Entry& e = at(seq);
    if (e.end() <= sentEnd_) continue;
    const size_t skip = sentEnd_ > e.offset ? size_t(sentEnd_ - e.offset) : 0;
    vecs[n++] = {const_cast<uint8_t*>(e.chunk.data) + skip, e.chunk.length - skip};
  }
  *toEnd = seq == endSeq();
  return n;
}

void SendQueue::markSent(uint64_t bytes) {
  sentEnd_ = std::min(sentEnd_ + bytes, queuedEnd_);
  while (toSend_ < endSeq() && at(toSend_).end() <= sentEnd_) ++toSend_;
}

void SendQueue::markAcked(uint64_t end) {
  ackedEnd_ = std::max(ackedEnd_, std::min(end, queuedEnd_));
  dropDone();
}

bool SendQueue::nextCompletable(uint64_t ahead, void** clientContext) {
  if (toComplete_ >= endSeq()) return false;
  const Entry& e = at(toComplete_);
  if (e.end() > ackedEnd_ && e.end() - ackedEnd_ > ahead) return false;
  *clientContext = e.chunk.clientContext;
  ++toComplete_;
  dropDone();
  return true;
}

bool SendQueue::nextUncompleted(void** clientContext) {
  if (toComplete_ >= endSeq()) return false;
  *clientContext = at(toComplete_).chunk.clientContext;
  ++toComplete_;
  dropDone();
  return true;
}

void SendQueue::dropDone() {
  while (!entries_.empty() && front_ < toComplete_ && entries_.front().end() <= ackedEnd_) {
    entries_.pop_front();
    ++front_;
  }
  // Freed entries were sent; toSend_ never points below the front.
  toSend_ = std::max(toSend_, front_);
}

}  // namespace tavo::engine
