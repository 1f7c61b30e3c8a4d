// Writes a session's packets: stream data in the order of its send schedule,
// with ACKs, retransmissions and control frames as ngtcp2 adds them, into a
// batch the caller sends. Stream data goes out without a copy: ngtcp2 packs
// straight from the streams' send queues.
//
// Owned by its Session; session thread only, and never while an ngtcp2 call
// of the same connection is on the stack.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

#include "PacketBatch.h"
#include "SendSchedule.h"

namespace tavo::engine {

class PacketWriter {
 public:
  // What the writer tells its session while writing.
  class Events {
   public:
    virtual ~Events() = default;
    // ngtcp2 refused the stream's data because the peer asked it to stop
    // sending (ngtcp2 has reset the stream).
    virtual void onPeerStopped(SessionStream& stream) = 0;
  };

  enum class Result : uint8_t {
    Idle,    // nothing more may go now (no data, or congestion or flow control)
    Full,    // the batch is full; send it and call again
    Failed,  // a fatal ngtcp2 error, in *liberr
  };

  // padInitials: a client's, whose datagrams with an Initial packet must be
  // 1,200 bytes at least.
  PacketWriter(SendSchedule& schedule, Events& events, bool padInitials)
      : schedule_(schedule), events_(events), padInitials_(padInitials) {}

  // Writes datagrams of at most maxDatagram bytes until the batch is full
  // or nothing more may go. With earlyOnly (a client's 0-RTT, before the
  // handshake is done) stream data goes only as far as each stream's sends
  // allow 0-RTT; a stream held there leaves the schedule until the session
  // puts it back once the handshake is done.
  Result write(ngtcp2_conn* conn, PacketBatch& batch, size_t maxDatagram, uint64_t nowNs,
               bool earlyOnly, int* liberr);

 private:
  // The stream whose data goes next, or null; drops streams with nothing
  // (with earlyOnly: nothing allowed in 0-RTT) to send.
  SessionStream* nextStream(bool earlyOnly);
  // The length to send of the datagram ngtcp2 wrote: with padInitials, one
  // that starts with an Initial packet is padded to 1,200 bytes.
  size_t padInitial(uint8_t* datagram, size_t length, size_t maxDatagram) const;

  SendSchedule& schedule_;
  Events& events_;
  const bool padInitials_;
};

}  // namespace tavo::engine
