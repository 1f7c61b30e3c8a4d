#include "PacketWriter.h"

namespace tavo::engine {
namespace {

constexpr size_t kMaxVecs = 16;

}  // namespace

SessionStream* PacketWriter::nextStream() {
  while (SessionStream* s = schedule_.front()) {
    const bool finDue = s->send == SessionStream::SendPhase::Finishing;
    if (s->sending() && !s->ended() && (s->queue.hasUnsent() || finDue)) return s;
    schedule_.remove(*s);
  }
  return nullptr;
}

PacketWriter::Result PacketWriter::write(ngtcp2_conn* conn, PacketBatch& batch, size_t maxDatagram,
                                         uint64_t nowNs, int* liberr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_vec vecs[kMaxVecs];
  while (!batch.full()) {
    SessionStream* s = nextStream();
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t streamId = -1;
    if (s) {
      streamId = s->id;
      bool toEnd = false;
      nvec = s->queue.unsent(vecs, kMaxVecs, &toEnd);
      if (s->send == SessionStream::SendPhase::Finishing && toEnd)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize taken = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn, &ps.path, &pi, batch.space(), maxDatagram, &taken, flags,
                                  streamId, vecs, nvec, nowNs);
    if (s && taken >= 0) {
      s->queue.markSent(uint64_t(taken));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && !s->queue.hasUnsent())
        s->send = SessionStream::SendPhase::FinSent;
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
    batch.commit(size_t(n), Address(ps.path.remote.addr, ps.path.remote.addrlen));
  }
  return Result::Full;
}

}  // namespace tavo::engine
