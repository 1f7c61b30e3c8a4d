/*
 * Holds the application's datagrams from queue() to a final state. write() hands the oldest queued
 * one to ngtcp2, one packet each, and moves it into inFlight_ under a fresh id only when ngtcp2
 * took it. onAcked(), onLost() and cancelAll() remove an in-flight id, so each datagram reaches at
 * most one of Acknowledged, LostDiscarded or Canceled. Every state change and every received
 * datagram is appended to events_ in the order it happened, and takeEvents() hands them over in
 * that order.
 */
#include "DatagramChannel.h"

#include <algorithm>

namespace tavo::engine {
namespace {

// A 1-RTT packet around one DATAGRAM frame: flags, a destination id of up to
// 20 bytes, a packet number of up to 4 bytes and the AEAD tag; the frame's
// type and a 2-byte length.
constexpr size_t kPacketOverhead = 1 + 20 + 4 + 16;
constexpr size_t kFrameOverhead = 1 + 2;
constexpr size_t kSmallestPath = 1200;

}  // namespace

// The smaller of what the peer's frame limit leaves and what a 1,200-byte packet leaves after 41
// bytes of packet and 3 of frame overhead. For example, peerMaxFrame 65535 gives min(65532, 1156)
// = 1156, and peerMaxFrame 100 gives 97. A peerMaxFrame of 3 or less gives 0, which also keeps the
// unsigned subtraction from wrapping.
uint16_t DatagramChannel::maxSendLength(uint64_t peerMaxFrame) {
  if (peerMaxFrame <= kFrameOverhead) return 0;
  const uint64_t byPeer = peerMaxFrame - kFrameOverhead;
  const uint64_t byPath = kSmallestPath - kPacketOverhead - kFrameOverhead;
  return static_cast<uint16_t>(std::min(byPeer, byPath));
}

void DatagramChannel::queue(std::vector<uint8_t> bytes, void* clientContext) {
  // At kMaxQueued the oldest is canceled, with its event, before the new one is appended, so the
  // queue never grows past kMaxQueued.
  if (queued_.size() >= kMaxQueued) {
    state(queued_.front().clientContext, DatagramSendState::Canceled);
    queued_.pop_front();
  }
  queued_.push_back({std::move(bytes), clientContext});
}

DatagramChannel::Result DatagramChannel::write(ngtcp2_conn* conn, PacketBatch& batch,
                                               size_t maxDatagram, uint64_t nowNs, int* liberr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  while (!queued_.empty()) {
    if (batch.full()) return Result::Full;
    Pending& next = queued_.front();
    const ngtcp2_vec vec{next.bytes.data(), next.bytes.size()};
    int accepted = 0;
    // The id is read before nextId_ moves, so a datagram that is not taken is tried again with the
    // same id.
    const uint64_t id = nextId_;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, batch.space(), maxDatagram, &accepted,
                                    NGTCP2_WRITE_DATAGRAM_FLAG_NONE, id, &vec, 1, nowNs);
    if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
      // Larger than the peer takes, or the peer takes none: it cannot go.
      state(next.clientContext, DatagramSendState::LostDiscarded);
      queued_.pop_front();
      continue;
    }
    // Any other error is fatal; the datagram stays at the front of the queue.
    if (n < 0) {
      *liberr = static_cast<int>(n);
      return Result::Failed;
    }
    // A packet can fill with ACKs or control frames without the datagram. When n > 0 the loop
    // writes another packet and offers the same datagram again.
    if (accepted) {
      ++nextId_;
      inFlight_.emplace(id, next.clientContext);
      state(next.clientContext, DatagramSendState::Sent);
      queued_.pop_front();
    }
    if (n == 0) return Result::Idle;  // congestion control, or the amplification limit
    // Whatever ngtcp2 wrote, with or without the datagram, is committed to the path's remote
    // address.
    batch.commit(size_t(n), Address(ps.path.remote.addr, ps.path.remote.addrlen));
  }
  return Result::Idle;
}

void DatagramChannel::onReceived(const uint8_t* data, size_t length) {
  Event e{Event::Kind::Received, std::vector<uint8_t>(data, data + length)};
  events_.push_back(std::move(e));
}

void DatagramChannel::onAcked(uint64_t id) {
  auto it = inFlight_.find(id);
  if (it == inFlight_.end()) return;  // declared lost before: done with
  state(it->second, DatagramSendState::Acknowledged);
  inFlight_.erase(it);
}

void DatagramChannel::onLost(uint64_t id) {
  auto it = inFlight_.find(id);
  // An id that is no longer in flight was already acknowledged or canceled, so it is ignored.
  if (it == inFlight_.end()) return;
  state(it->second, DatagramSendState::LostDiscarded);
  inFlight_.erase(it);
}

// Queued datagrams are reported first, then in-flight ones in the hash map's order, not the order
// they were sent.
void DatagramChannel::cancelAll() {
  for (const auto& p : queued_) state(p.clientContext, DatagramSendState::Canceled);
  queued_.clear();
  for (const auto& [id, context] : inFlight_) state(context, DatagramSendState::Canceled);
  inFlight_.clear();
}

void DatagramChannel::state(void* clientContext, DatagramSendState s) {
  Event e{Event::Kind::SendState, {}, clientContext, s};
  events_.push_back(std::move(e));
}

// The swap leaves events_ empty for the next events and keeps the order they were pushed.
std::vector<DatagramChannel::Event> DatagramChannel::takeEvents() {
  std::vector<Event> out;
  out.swap(events_);
  return out;
}

}  // namespace tavo::engine
