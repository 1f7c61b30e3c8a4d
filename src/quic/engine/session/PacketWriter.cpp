#include "PacketWriter.h"

#include <cstring>

namespace tavo::engine {
namespace {

constexpr size_t kMaxVecs = 16;
// A client's UDP datagrams that carry an Initial packet are at least this
// long (RFC 9000 14.1); servers discard shorter ones.
constexpr size_t kMinInitialDatagram = 1200;

}  // namespace

size_t PacketWriter::padInitial(uint8_t* datagram, size_t length, size_t maxDatagram) const {
  // ngtcp2 0.12 leaves a resumed client's Initial unpadded when it holds the
  // padding for 0-RTT data it means to coalesce and the congestion window
  // then refuses that data: early data fills the window and its first
  // flight is lost, so every probe after it would be dropped by the server
  // and the handshake never recovers. Bytes after the last packet make an
  // invalid packet that the receiver discards: RFC 9000 14.1 allows an
  // Initial to be coalesced with one.
  const bool longHeader = (datagram[0] & 0x80) != 0;
  const bool initial = longHeader && (datagram[0] & 0x30) == 0;  // QUIC v1's type 0
  if (!padInitials_ || !initial || length >= kMinInitialDatagram ||
      maxDatagram < kMinInitialDatagram)
    return length;
  memset(datagram + length, 0, kMinInitialDatagram - length);
  return kMinInitialDatagram;
}

SessionStream* PacketWriter::nextStream(bool earlyOnly) {
  while (SessionStream* s = schedule_.front()) {
    const SendQueue& q = s->send.queue();
    bool finDue = s->send.phase() == SendHalf::Phase::Finishing;
    bool unsent = q.hasUnsent();
    if (earlyOnly) {
      finDue = finDue && q.allEarly();
      unsent = q.sentEnd() < q.earlyEnd();
    }
    if (s->send.sending() && !s->ended() && (unsent || finDue)) return s;
    schedule_.remove(*s);
  }
  return nullptr;
}

PacketWriter::Result PacketWriter::write(ngtcp2_conn* conn, PacketBatch& batch, size_t maxDatagram,
                                         uint64_t nowNs, bool earlyOnly, int* liberr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_vec vecs[kMaxVecs];
  while (!batch.full()) {
    SessionStream* s = nextStream(earlyOnly);
    size_t nvec = 0;
    // MORE only with stream data to coalesce.
    uint32_t flags = 0;
    int64_t streamId = -1;
    if (s) {
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      streamId = s->id();
      bool toEnd = false;
      nvec = s->send.unsent(vecs, kMaxVecs, &toEnd,
                            earlyOnly ? s->send.queue().earlyEnd() : UINT64_MAX);
      if (s->send.phase() == SendHalf::Phase::Finishing && toEnd)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize taken = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn, &ps.path, &pi, batch.space(), maxDatagram, &taken, flags,
                                  streamId, vecs, nvec, nowNs);
    if (s && taken >= 0) {
      s->send.markSent(uint64_t(taken), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
      schedule_.rotate();
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        // Parked until the peer raises the stream's limit.
        schedule_.remove(*s);
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        schedule_.remove(*s);
        events_.onPeerStopped(*s);
        continue;
      }
      *liberr = static_cast<int>(n);
      return Result::Failed;
    }
    if (n == 0) return Result::Idle;
    batch.commit(padInitial(batch.space(), size_t(n), maxDatagram),
                 Address(ps.path.remote.addr, ps.path.remote.addrlen));
  }
  return Result::Full;
}

}  // namespace tavo::engine
