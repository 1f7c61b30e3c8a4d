#include "SimConnection.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>

#include "ConnectionId.h"
#include "PatternBytes.h"
#include "SimCredentials.h"
#include "SimNetwork.h"

namespace tavo::test {
namespace {

constexpr uint64_t kChunk = 64 * 1024;
// Bytes of a stream handed to the session and not completed yet, at most.
constexpr uint64_t kSendWindow = 1 << 20;
constexpr uint8_t kResetSecret[32] = {7};

uint32_t patternStream(const engine::SessionStream& s) { return uint32_t(s.id >> 2); }

}  // namespace

QUIC_STATUS SimStream::onEvent(QUIC_STREAM_EVENT& event) {
  return owner_.onStreamEvent(*this, event);
}

SimConnection::SimConnection(SimNetwork& network, engine::Session::Role role, uint64_t seed,
                             const SimWorkload& workload)
    : network_(network),
      role_(role),
      workload_(workload),
      random_(seed),
      session_(role, *this, random_) {
  const SimCredentials& credentials = SimCredentials::get();
  config_.alpns = {"sim"};
  config_.validatePeer = false;
  config_.credentials =
      role == engine::Session::Role::Client ? credentials.client : credentials.server;
  if (workload.idleTimeoutMs) config_.transport.idleTimeoutMs = workload.idleTimeoutMs;
  if (workload.handshakeTimeoutMs)
    config_.transport.handshakeIdleTimeoutMs = workload.handshakeTimeoutMs;
  if (role == engine::Session::Role::Server) config_.resumption = workload.serverResumption;
}

void SimConnection::start(uint64_t nowNs) {
  nowNs_ = nowNs;
  const bool early = !workload_.resumptionTicket.empty();
  if (early) session_.setResumptionTicket(workload_.resumptionTicket);
  session_.startClient(config_, SimNetwork::clientAddress(), SimNetwork::serverAddress(),
                       "sim.example", "sim.example", nowNs);
  if (early) openStreams();
  pass(nowNs);
}

bool SimConnection::accept(std::span<const uint8_t> datagram, uint64_t nowNs) {
  nowNs_ = nowNs;
  return session_.acceptInitial(config_.alpns, config_.transport, datagram.data(), datagram.size(),
                                SimNetwork::serverAddress(), SimNetwork::clientAddress(), nowNs);
}

void SimConnection::receive(std::span<const uint8_t> datagram, uint64_t nowNs) {
  nowNs_ = nowNs;
  const engine::Address from = role_ == engine::Session::Role::Client ? SimNetwork::serverAddress()
                                                                      : SimNetwork::clientAddress();
  session_.receive(from, datagram.data(), datagram.size(), nowNs);
  pass(nowNs);
}

void SimConnection::wake(uint64_t nowNs) {
  nowNs_ = nowNs;
  if (closeDueAt() <= nowNs) {
    // As ConnectionClose does: the application ends the connection at once.
    closedAtTime_ = true;
    session_.closeFromApp();
  }
  if (session_.deadline() <= nowNs) session_.expire(nowNs);
  pass(nowNs);
}

uint64_t SimConnection::closeDueAt() const {
  const bool due = role_ == engine::Session::Role::Client && workload_.clientClosesAtNs != 0 &&
                   !closedAtTime_ && !session_.closed();
  return due ? workload_.clientClosesAtNs : UINT64_MAX;
}

uint64_t SimConnection::deadline() const {
  return passDue_ ? nowNs_ : std::min(session_.deadline(), closeDueAt());
}

void SimConnection::pass(uint64_t nowNs) {
  passDue_ = false;
  session_.takeMoreWork();
  bool more = true;
  for (int round = 0; more && round < 16; ++round) {
    session_.process(nowNs);
    for (;;) {
      const engine::Session::WriteResult r = session_.write(batch_, nowNs);
      while (!batch_.empty()) {
        const engine::PacketBatch::Run run = batch_.firstRun();
        for (size_t off = 0; off < run.bytes; off += run.segment)
          network_.transmit(*this, run.data + off, std::min(run.segment, run.bytes - off));
        batch_.consumed(run.bytes);
      }
      if (r == engine::Session::WriteResult::Idle) break;
    }
    more = session_.takeMoreWork();
  }
  if (more) passDue_ = true;
  session_.reap();
}

bool SimConnection::streamsDone() const { return streamsDone_ >= workload_.streams; }

void SimConnection::checkDone() {
  if (role_ != engine::Session::Role::Client || !workload_.closeWhenDone || shutdownAsked_) return;
  if (!record_.connected || !streamsDone()) return;
  shutdownAsked_ = true;
  session_.shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
}

// ---------------------------------------------------------------------------
// Connection events

QUIC_STATUS SimConnection::onConnectionEvent(QUIC_CONNECTION_EVENT& event) {
  switch (event.Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED:
      record_.connected = true;
      record_.connectedAtNs = nowNs_;
      record_.resumed = event.CONNECTED.SessionResumed != 0;
      if (role_ == engine::Session::Role::Client && streams_.empty()) openStreams();
      checkDone();
      break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
      record_.transportShutdown = true;
      record_.transportStatus = event.SHUTDOWN_INITIATED_BY_TRANSPORT.Status;
      break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
      record_.peerShutdown = true;
      break;
    case QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED:
      record_.ticket.assign(event.RESUMPTION_TICKET_RECEIVED.ResumptionTicket,
                            event.RESUMPTION_TICKET_RECEIVED.ResumptionTicket +
                                event.RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength);
      break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
      record_.complete = true;
      record_.completeAtNs = nowNs_;
      break;
    default:
      break;
  }
  return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS SimConnection::onNewConnection(const QUIC_NEW_CONNECTION_INFO&) {
  record_.newConnection = true;
  return session_.setConfiguration(config_);
}

void SimConnection::onPeerStream(engine::SessionStream& stream) {
  streams_.push_back(std::make_unique<SimStream>(*this, patternStream(stream)));
  SimStream& s = *streams_.back();
  s.state = &stream;
  stream.attach(s);
}

void SimConnection::onConnectionIdIssued(const ngtcp2_cid& cid) {
  if (role_ == engine::Session::Role::Server) network_.route(engine::connectionIdKey(cid), this);
}

void SimConnection::onConnectionIdRetired(const ngtcp2_cid& cid) {
  if (role_ == engine::Session::Role::Server) network_.unroute(engine::connectionIdKey(cid));
}

void SimConnection::resetToken(const ngtcp2_cid& cid, uint8_t* token) {
  ngtcp2_crypto_generate_stateless_reset_token(token, kResetSecret, sizeof(kResetSecret), &cid);
}

// ---------------------------------------------------------------------------
// The application

void SimConnection::openStreams() {
  for (int i = 0; i < workload_.streams; ++i) {
    streams_.push_back(std::make_unique<SimStream>(*this, uint32_t(i)));
    SimStream& s = *streams_.back();
    s.state = &session_.openStream(s, false);
    if (size_t(i) < workload_.priorities.size())
      session_.setStreamPriority(*s.state, workload_.priorities[size_t(i)]);
    session_.startStream(*s.state);
    sendMore(s);
  }
}

void SimConnection::sendMore(SimStream& s) {
  const uint64_t total = workload_.bytesPerStream;
  while (s.state != nullptr && !s.finQueued && !s.aborted && !s.stopped &&
         s.queued - s.completed < kSendWindow) {
    if (int(s.number) == workload_.clientAborts && s.queued >= total / 2 && total > 0) {
      s.aborted = true;
      session_.shutdownStream(*s.state, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, 7);
      return;
    }
    const uint64_t n = std::min(kChunk, total - s.queued);
    engine::SendChunk chunk;
    chunk.owned = std::make_unique<uint8_t[]>(n > 0 ? n : 1);
    fillPattern(s.number, s.queued, chunk.owned.get(), n);
    chunk.data = chunk.owned.get();
    chunk.length = n;
    chunk.early = s.queued + n <= workload_.earlyBytesPerStream;
    const bool fin = s.queued + n == total;
    s.queued += n;
    s.finQueued = fin;
    session_.send(*s.state, std::move(chunk), false, fin);
  }
}

void SimConnection::received(SimStream& s, const QUIC_STREAM_EVENT& event) {
  if (record_.lastProgressNs != 0)
    record_.longestStallNs = std::max(record_.longestStallNs, nowNs_ - record_.lastProgressNs);
  record_.lastProgressNs = nowNs_;
  s.lastReceiveNs = nowNs_;
  if (event.RECEIVE.AbsoluteOffset != s.received) s.outOfOrder = true;
  for (uint32_t i = 0; i < event.RECEIVE.BufferCount; ++i) {
    const QUIC_BUFFER& b = event.RECEIVE.Buffers[i];
    if (s.mismatchAt == UINT64_MAX) {
      const uint64_t at = firstMismatch(s.number, s.received, b.Buffer, b.Length);
      if (at != s.received + b.Length) s.mismatchAt = at;
    }
    if (role_ == engine::Session::Role::Server && workload_.reply == SimWorkload::Reply::Echo &&
        s.state != nullptr && b.Length > 0) {
      engine::SendChunk chunk;
      chunk.owned = std::make_unique<uint8_t[]>(b.Length);
      memcpy(chunk.owned.get(), b.Buffer, b.Length);
      chunk.data = chunk.owned.get();
      chunk.length = b.Length;
      session_.send(*s.state, std::move(chunk), false, false);
    }
    s.received += b.Length;
  }
  if (role_ == engine::Session::Role::Server && int(s.number) == workload_.serverStops &&
      !s.aborted && s.state != nullptr && s.received >= workload_.bytesPerStream / 2) {
    s.aborted = true;
    session_.shutdownStream(*s.state, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, 9);
  }
}

QUIC_STATUS SimConnection::onStreamEvent(SimStream& s, QUIC_STREAM_EVENT& event) {
  switch (event.Type) {
    case QUIC_STREAM_EVENT_RECEIVE:
      received(s, event);
      break;
    case QUIC_STREAM_EVENT_SEND_COMPLETE:
      if (event.SEND_COMPLETE.Canceled) {
        ++s.canceled;
      } else {
        // The window counts whole chunks; the exact size is not needed.
        s.completed = std::min(s.queued, s.completed + kChunk);
        if (role_ == engine::Session::Role::Client) sendMore(s);
      }
      break;
    case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
      s.peerFin = true;
      // The server answers the client's FIN with its own.
      if (role_ == engine::Session::Role::Server && s.state)
        session_.shutdownStream(*s.state, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
      break;
    case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
      s.peerAborted = true;
      break;
    case QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED:
      s.stopped = true;
      break;
    case QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE:
      s.sendDone = true;
      s.sendGraceful = event.SEND_SHUTDOWN_COMPLETE.Graceful != 0;
      break;
    case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
      s.shutdownComplete = true;
      // As the library does: the handle is closed at the stream's last event.
      if (s.state && !event.SHUTDOWN_COMPLETE.AppCloseInProgress) session_.closeStream(*s.state);
      if (role_ == engine::Session::Role::Client) {
        ++streamsDone_;
        checkDone();
      }
      break;
    default:
      break;
  }
  return QUIC_STATUS_SUCCESS;
}

}  // namespace tavo::test
