// A session's unreliable datagrams (RFC 9221 DATAGRAM frames): the ones the
// application queued to send, those in flight until ngtcp2 reports them
// acknowledged or lost, and the events owed to the application (a datagram
// received, a send's new state), which the session takes into its outbox.
//
// A datagram is never sent again: one declared lost is done with. At most
// kMaxQueued wait to be sent; past that the oldest is canceled, since a
// newer sample makes it worthless.
//
// Owned by its Session; session thread only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "ConnectionEvent.h"
#include "PacketBatch.h"

namespace tavo::engine {

class DatagramChannel {
 public:
  static constexpr size_t kMaxQueued = 256;
  // What the transport parameter offers the peer when receiving is enabled.
  static constexpr uint64_t kMaxFrameSize = 65535;

  enum class Result : uint8_t { Idle, Full, Failed };

  struct Event {
    enum class Kind : uint8_t { Received, SendState };
    Kind kind;
    std::vector<uint8_t> bytes;  // Received
    void* clientContext = nullptr;
    DatagramSendState state = DatagramSendState::Sent;
  };

  // The largest datagram payload that fits one packet of a 1,200-byte path
  // for a peer that takes frames of up to peerMaxFrame bytes; 0 when the
  // peer takes none.
  static uint16_t maxSendLength(uint64_t peerMaxFrame);

  // Queues a copy for the next write().
  void queue(std::vector<uint8_t> bytes, void* clientContext);
  [[nodiscard]] bool hasQueued() const { return !queued_.empty(); }

  // Writes queued datagrams into batch, one packet each (with whatever
  // ngtcp2 adds), until none is left, the batch is full or congestion
  // control says stop. Failed: a fatal ngtcp2 error, in *liberr.
  Result write(ngtcp2_conn* conn, PacketBatch& batch, size_t maxDatagram, uint64_t nowNs,
               int* liberr);

  // ngtcp2's reports.
  void onReceived(const uint8_t* data, size_t length);
  void onAcked(uint64_t id);
  void onLost(uint64_t id);
  // The connection ended: every datagram not done with is canceled.
  void cancelAll();

  // Takes the events owed, in order.
  std::vector<Event> takeEvents();

 private:
  struct Pending {
    std::vector<uint8_t> bytes;
    void* clientContext;
  };
  void state(void* clientContext, DatagramSendState s);

  std::deque<Pending> queued_;
  std::unordered_map<uint64_t, void*> inFlight_;  // by id
  uint64_t nextId_ = 1;
  std::vector<Event> events_;
};

}  // namespace tavo::engine
