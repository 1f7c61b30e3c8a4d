// The sends queued on one stream, from StreamSend to the peer's
// acknowledgement: the bytes ngtcp2 still points at, where sending has got
// to, and which sends have been completed to the application.
//
// Every step costs work for the sends it moves past and nothing for the rest
// of the queue: a stream with 100,000 queued sends pays no more per
// acknowledgement or completion than one with ten. ngtcp2 keeps pointing at
// sent bytes until they are acknowledged, so a send completes (and its bytes
// may go back to their owner) only once the peer acknowledged every one of
// them, or once the stream will never send them again (canceled).
//
// Owned by its stream; session thread only. Offsets are stream offsets.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace tavo::engine {

// One buffer of an accepted StreamSend. The bytes are the application's,
// read in place until the send completes; a caller that has nowhere to keep
// them (the simulator) may hand them over in owned.
struct SendChunk {
  std::unique_ptr<uint8_t[]> owned;  // bytes handed over with the send, or null
  const uint8_t* data = nullptr;     // owned.get(), or bytes the application keeps
  size_t length = 0;
  void* clientContext = nullptr;
  // False for every buffer of a send but its last: a send completes once,
  // with its last buffer.
  bool completes = true;
  // The application allows these bytes in 0-RTT packets, which the server
  // may act on before the handshake is done and an attacker may replay.
  bool early = false;
};

class SendQueue {
 public:
  // Appends a send behind the others.
  void push(SendChunk chunk);

  [[nodiscard]] uint64_t queuedEnd() const { return queuedEnd_; }
  [[nodiscard]] uint64_t sentEnd() const { return sentEnd_; }
  [[nodiscard]] uint64_t ackedEnd() const { return ackedEnd_; }
  [[nodiscard]] bool hasUnsent() const { return sentEnd_ < queuedEnd_; }
  // Whether every queued byte has been acknowledged.
  [[nodiscard]] bool allAcked() const { return ackedEnd_ >= queuedEnd_; }
  // The end of the sends at the front of the stream that all allow 0-RTT:
  // before the handshake is done, nothing past it may go (a stream's bytes
  // leave in order, so one send that does not allow it holds back every
  // later one).
  [[nodiscard]] uint64_t earlyEnd() const { return earlyEnd_; }
  // Every send queued so far allows 0-RTT (a FIN among them included).
  [[nodiscard]] bool allEarly() const { return earlyRun_; }

  // Points up to max vectors at the bytes not yet handed to ngtcp2 below
  // limit, in order; *toEnd tells whether they reach the end of the queue.
  // Returns the number of vectors.
  size_t unsent(ngtcp2_vec* vecs, size_t max, bool* toEnd, uint64_t limit = UINT64_MAX) const;
  // ngtcp2 took bytes more of the unsent ones.
  void markSent(uint64_t bytes);
  // Every byte not acknowledged is to go again, from the first such byte:
  // the packets that carried it were refused (early data the server
  // rejected).
  void rewind();
  // The peer acknowledged every byte below end (ngtcp2 reports in order).
  void markAcked(uint64_t end);

  // The next send whose bytes the peer acknowledged in full. Sends
  // complete in order; a send's buffers but its last complete silently.
  // False when the next one must wait (or none is left).
  bool nextCompletable(void** clientContext);
  // The next send not completed yet, whatever its bytes; for canceling.
  bool nextUncompleted(void** clientContext);

 private:
  struct Entry {
    SendChunk chunk;
    uint64_t offset;
    uint64_t end() const { return offset + chunk.length; }
  };
  Entry& at(uint64_t seq) { return entries_[seq - front_]; }
  const Entry& at(uint64_t seq) const { return entries_[seq - front_]; }
  uint64_t endSeq() const { return front_ + entries_.size(); }
  // Frees the entries at the front that are acknowledged and completed.
  void dropDone();
  // The next send not completed yet, in order; with acked, only one whose
  // bytes are all acknowledged.
  bool takeNext(bool acked, void** clientContext);

  std::deque<Entry> entries_;
  uint64_t front_ = 0;       // sequence number of entries_.front()
  uint64_t toSend_ = 0;      // first entry with bytes not yet handed to ngtcp2
  uint64_t toComplete_ = 0;  // first entry not completed to the application
  uint64_t queuedEnd_ = 0;
  uint64_t sentEnd_ = 0;
  uint64_t ackedEnd_ = 0;
  uint64_t earlyEnd_ = 0;
  bool earlyRun_ = true;  // every send so far allowed 0-RTT
};

}  // namespace tavo::engine
