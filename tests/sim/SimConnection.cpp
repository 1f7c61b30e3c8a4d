/*
 * Runs one end of a simulated connection in virtual time. The network calls start, accept, receive
 * and wake with the current time; every one but accept ends in pass, which drives the Session and
 * hands each datagram it writes to the network. Session callbacks (onEvent directly, stream events
 * through SimStream) fill the Record and the streams' counters and drive the workload's
 * application: the client opens its streams once connected and keeps a window of pattern bytes
 * queued, while the server sinks, echoes or stops streams. deadline tells the network when to come
 * back: the earliest of the session's timer, a timed client close and a server's stop of an unread
 * stream, or now when a pass was requested.
 */
#include "SimConnection.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include "ConnectionId.h"
#include "PatternBytes.h"
#include "SimCredentials.h"
#include "SimNetwork.h"

namespace tavo::test {
namespace {

// Size of each chunk sendMore hands to the session, and also what one successful send completion
// credits back to the window.
constexpr uint64_t kChunk = 64 * 1024;
// Bytes of a stream handed to the session and not completed yet, at most.
constexpr uint64_t kSendWindow = 1 << 20;
// Fixed secret for stateless reset tokens, so a token depends only on the connection id it is made
// for.
constexpr uint8_t kResetSecret[32] = {7};
// Shutdown kinds the application uses: kAbort cuts both directions with the error code passed
// alongside, and kFinish ends sending gracefully.
constexpr engine::StreamShutdown kAbort{.abortSend = true, .abortReceive = true};
constexpr engine::StreamShutdown kFinish{.graceful = true};

// Stream ids grow by four per stream of one kind, so id >> 2 is the stream's number, which picks
// its pattern: ids 0, 4 and 8 give 0, 1 and 2.
uint32_t patternStream(const engine::SessionStream& s) { return uint32_t(s.id() >> 2); }

}  // namespace

void SimStream::onEvent(const engine::StreamEvent& event) { owner_.onStreamEvent(*this, event); }

void SimStream::sendClosed() {
  const SimConnection::Record& r = owner_.record();
  // Only a send side that closed before any transport, peer or application shutdown was recorded
  // counts as closed while live.
  if (!r.transportShutdown && !r.peerShutdown && !r.closedByApplication) sendClosedWhileLive = true;
}

engine::ReceiveReply SimStream::onReceive(const engine::ReceivedBytes& bytes) {
  return owner_.onStreamReceive(*this, bytes);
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
  // Zero in the workload keeps the transport's default.
  if (workload.idleTimeoutMs) config_.transport.idleTimeoutMs = workload.idleTimeoutMs;
  if (workload.handshakeTimeoutMs)
    config_.transport.handshakeIdleTimeoutMs = workload.handshakeTimeoutMs;
  if (role == engine::Session::Role::Server) {
    config_.resumption = workload.serverResumption;
    if (workload.serverConnectionWindow)
      config_.transport.connFlowControlWindow = workload.serverConnectionWindow;
    // One flag per listed stream number; dropUnreadDue sets it once that stream has been stopped.
    dropped_.resize(workload.serverDropsUnreadAtNs.size());
  }
}

void SimConnection::start(uint64_t nowNs) {
  nowNs_ = nowNs;
  // With a resumption ticket the client opens its streams before the handshake, so bytes within
  // earlyBytesPerStream can go as early data; without one the streams open at Connected.
  const bool early = !workload_.resumptionTicket.empty();
  if (early) session_.setResumptionTicket(workload_.resumptionTicket);
  session_.startClient(config_, SimNetwork::clientAddress(), SimNetwork::serverAddress(),
                       "sim.example", "sim.example", nowNs);
  if (early) openStreams();
  pass(nowNs);
}

bool SimConnection::accept(std::span<const uint8_t> datagram, uint64_t nowNs) {
  nowNs_ = nowNs;
  // Only checks and takes the first datagram; the network then calls receive with the same bytes,
  // which processes them and runs a pass.
  return session_.acceptInitial(config_.alpns, config_.transport, datagram.data(), datagram.size(),
                                SimNetwork::serverAddress(), SimNetwork::clientAddress(), nowNs);
}

void SimConnection::receive(std::span<const uint8_t> datagram, uint64_t nowNs) {
  nowNs_ = nowNs;
  // There are only two addresses, so the sender is always the other end.
  const engine::Address from = role_ == engine::Session::Role::Client ? SimNetwork::serverAddress()
                                                                      : SimNetwork::clientAddress();
  session_.receive(from, datagram.data(), datagram.size(), nowNs);
  pass(nowNs);
}

void SimConnection::wake(uint64_t nowNs) {
  nowNs_ = nowNs;
  // The timed close runs before the unread-stream stops and the session's timer due at the same
  // instant.
  if (closeDueAt() <= nowNs) {
    // As ConnectionClose does: the application ends the connection at once.
    closedAtTime_ = true;
    record_.closedByApplication = true;
    session_.closeFromApp(nowNs);
  }
  dropUnreadDue(nowNs);
  if (session_.deadline() <= nowNs) session_.expire(nowNs);
  pass(nowNs);
}

uint64_t SimConnection::closeDueAt() const {
  // Only the client closes at a set time, once, and not after its session has closed;
  // clientClosesAtNs of 0 means no timed close.
  const bool due = role_ == engine::Session::Role::Client && workload_.clientClosesAtNs != 0 &&
                   !closedAtTime_ && !session_.closed();
  return due ? workload_.clientClosesAtNs : UINT64_MAX;
}

bool SimConnection::leavesUnread(const SimStream& s) const {
  return role_ == engine::Session::Role::Server &&
         s.number < workload_.serverDropsUnreadAtNs.size() &&
         workload_.serverDropsUnreadAtNs[s.number] != 0;
}

uint64_t SimConnection::dropDueAt() const {
  uint64_t due = UINT64_MAX;
  // A closed session has nothing left to stop.
  if (session_.closed()) return due;
  for (size_t i = 0; i < dropped_.size(); ++i) {
    const uint64_t at = workload_.serverDropsUnreadAtNs[i];
    if (at != 0 && !dropped_[i]) due = std::min(due, at);
  }
  return due;
}

void SimConnection::dropUnreadDue(uint64_t nowNs) {
  for (size_t i = 0; i < dropped_.size(); ++i) {
    const uint64_t at = workload_.serverDropsUnreadAtNs[i];
    if (at == 0 || dropped_[i] || at > nowNs) continue;
    dropped_[i] = true;
    for (const auto& s : streams_) {
      // Streams not attached yet or already aborted are skipped; the abort uses the same code as
      // the serverStops stop in received.
      if (s->number != i || s->state == nullptr || s->aborted) continue;
      s->aborted = true;
      session_.shutdownStream(*s->state, kAbort, 9);
    }
  }
}

uint64_t SimConnection::deadline() const {
  // A requested pass makes the connection due now, so the network wakes it before time moves on;
  // otherwise each source gives UINT64_MAX when it has nothing due.
  return passDue_ ? nowNs_ : std::min({session_.deadline(), closeDueAt(), dropDueAt()});
}

// Alternates process and write for at most 16 rounds while the session reports more work; work
// left over sets passDue_, so deadline returns now and the network wakes this connection again at
// the same instant.
void SimConnection::pass(uint64_t nowNs) {
  passDue_ = false;
  // Its result is ignored: the first round runs regardless.
  session_.takeMoreWork();
  bool more = true;
  for (int round = 0; more && round < 16; ++round) {
    session_.process(nowNs);
    for (;;) {
      const engine::Session::WriteResult r = session_.write(batch_, nowNs);
      while (!batch_.empty()) {
        const engine::PacketBatch::Run run = batch_.firstRun();
        // A run can pack several datagrams of segment bytes back to back, the last one shorter:
        // 3000 bytes in 1200-byte segments go out as 1200, 1200 and 600.
        for (size_t off = 0; off < run.bytes; off += run.segment)
          network_.transmit(*this, run.data + off, std::min(run.segment, run.bytes - off));
        batch_.consumed(run.bytes);
      }
      // The batch is drained after every write, and writing repeats until the session reports
      // Idle.
      if (r == engine::Session::WriteResult::Idle) break;
    }
    more = session_.takeMoreWork();
  }
  if (more) passDue_ = true;
  session_.reap();
}

// streamsDone_ counts client streams whose ShutdownComplete arrived; with no streams asked for it
// holds at once.
bool SimConnection::streamsDone() const { return streamsDone_ >= workload_.streams; }

void SimConnection::checkDone() {
  // Only the client closes when done, only with closeWhenDone, and only once.
  if (role_ != engine::Session::Role::Client || !workload_.closeWhenDone || shutdownAsked_) return;
  if (!record_.connected || !streamsDone()) return;
  shutdownAsked_ = true;
  record_.closedByApplication = true;
  session_.shutdown(false, 0);
}

// ---------------------------------------------------------------------------
// Connection events

void SimConnection::noteEvent() {
  ++record_.events;
  // Events after SHUTDOWN_COMPLETE are counted apart so a test can check that none arrive.
  if (record_.complete) ++record_.eventsAfterComplete;
}

void SimConnection::closeIfDue() {
  // Closes from inside the handler whose event number equals clientClosesInEvent; noteEvent
  // counted it first, and completeWhenCloseReturned then records whether SHUTDOWN_COMPLETE was
  // delivered before closeFromApp returned.
  if (role_ != engine::Session::Role::Client || record_.events != workload_.clientClosesInEvent ||
      closedAtTime_)
    return;
  closedAtTime_ = true;
  record_.closedByApplication = true;
  session_.closeFromApp(nowNs_);
  record_.completeWhenCloseReturned = record_.complete;
}

void SimConnection::onEvent(const engine::ConnectionEvent& event) {
  using E = engine::ConnectionEvent;
  noteEvent();
  if (const auto* e = std::get_if<E::Connected>(&event.kind)) {
    record_.connected = true;
    record_.connectedAtNs = nowNs_;
    record_.resumed = e->resumed;
    // With a ticket the streams were already opened at start, so they are not opened again.
    if (role_ == engine::Session::Role::Client && streams_.empty()) openStreams();
    checkDone();
  } else if (const auto* e = std::get_if<E::ShutdownByTransport>(&event.kind)) {
    record_.transportShutdown = true;
    record_.transportStatus = e->status;
  } else if (std::holds_alternative<E::ShutdownByPeer>(event.kind)) {
    record_.peerShutdown = true;
  } else if (const auto* e = std::get_if<E::TicketReceived>(&event.kind)) {
    record_.ticket = e->ticket;
  } else if (std::holds_alternative<E::ShutdownComplete>(event.kind)) {
    record_.complete = true;
    record_.completeAtNs = nowNs_;
  }
  // Runs after the event's own effects, so a close here sees the updated Record.
  closeIfDue();
}

engine::Status SimConnection::onNewConnection(const engine::NewConnectionInfo&) {
  record_.newConnection = true;
  // The server applies its configuration, credentials included, when its application takes the
  // connection; the status goes back to the session.
  return session_.setConfiguration(config_);
}

void SimConnection::attachPeerStream(engine::SessionStream& stream) {
  // A peer's stream takes its number from its id, so the server checks it against the pattern of
  // the client stream that sent it.
  streams_.push_back(std::make_unique<SimStream>(*this, patternStream(stream)));
  SimStream& s = *streams_.back();
  s.state = &stream;
  stream.attach(s);
}

void SimConnection::onConnectionIdIssued(const ngtcp2_cid& cid) {
  // Only the server registers ids: the network routes datagrams for the server by destination
  // connection id, while the client gets every datagram sent towards it.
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
    // Priorities apply to the first streams in order; streams past the list keep the default.
    if (size_t(i) < workload_.priorities.size())
      session_.setStreamPriority(*s.state, workload_.priorities[size_t(i)]);
    session_.startStream(*s.state);
    sendMore(s);
  }
}

void SimConnection::sendMore(SimStream& s) {
  const uint64_t total = workload_.bytesPerStream;
  // Chunks are queued while the stream can still take bytes and fewer than kSendWindow are
  // outstanding; each successful SendComplete calls sendMore again.
  while (s.state != nullptr && !s.finQueued && !s.aborted && !s.stopped &&
         s.queued - s.completed < kSendWindow) {
    // The stream numbered clientAborts aborts once half its bytes are queued, e.g. after 512 KiB
    // of 1 MiB; an empty stream never aborts.
    if (int(s.number) == workload_.clientAborts && s.queued >= total / 2 && total > 0) {
      s.aborted = true;
      session_.shutdownStream(*s.state, kAbort, 7);
      return;
    }
    // The last chunk may be short (150 KiB goes as 64, 64 and 22 KiB); an empty stream sends one
    // zero-length chunk that carries the FIN.
    const uint64_t n = std::min(kChunk, total - s.queued);
    engine::SendChunk chunk;
    chunk.owned = std::make_unique<uint8_t[]>(n > 0 ? n : 1);
    fillPattern(s.number, s.queued, chunk.owned.get(), n);
    chunk.data = chunk.owned.get();
    chunk.length = n;
    // A chunk is early data only if it lies wholly within earlyBytesPerStream.
    chunk.early = s.queued + n <= workload_.earlyBytesPerStream;
    const bool fin = s.queued + n == total;
    s.queued += n;
    s.finQueued = fin;
    ++s.sends;
    session_.send(*s.state, std::move(chunk), false, fin);
  }
}

void SimConnection::received(SimStream& s, const engine::ReceivedBytes& bytes) {
  // Stalls are measured between receives only; the first receive just sets the reference time.
  if (record_.lastProgressNs != 0)
    record_.longestStallNs = std::max(record_.longestStallNs, nowNs_ - record_.lastProgressNs);
  record_.lastProgressNs = nowNs_;
  s.lastReceiveNs = nowNs_;
  // Any delivery not at the next expected offset marks the stream as out of order.
  if (bytes.offset != s.received) s.outOfOrder = true;
  if (s.mismatchAt == UINT64_MAX) {
    const uint64_t at = firstMismatch(s.number, s.received, bytes.data, bytes.length);
    // Only the first mismatch is kept; firstMismatch returning the end of the checked range means
    // every byte matched.
    if (at != s.received + bytes.length) s.mismatchAt = at;
  }
  if (role_ == engine::Session::Role::Server && workload_.reply == SimWorkload::Reply::Echo &&
      s.state != nullptr && bytes.length > 0) {
    engine::SendChunk chunk;
    chunk.owned = std::make_unique<uint8_t[]>(bytes.length);
    memcpy(chunk.owned.get(), bytes.data, bytes.length);
    chunk.data = chunk.owned.get();
    chunk.length = bytes.length;
    session_.send(*s.state, std::move(chunk), false, false);
  }
  s.received += bytes.length;
  // The serverStops stream is stopped once half the workload's bytes arrived, e.g. 512 KiB of 1
  // MiB.
  if (role_ == engine::Session::Role::Server && int(s.number) == workload_.serverStops &&
      !s.aborted && s.state != nullptr && s.received >= workload_.bytesPerStream / 2) {
    s.aborted = true;
    session_.shutdownStream(*s.state, kAbort, 9);
  }
}

engine::ReceiveReply SimConnection::onStreamReceive(SimStream& s,
                                                    const engine::ReceivedBytes& bytes) {
  noteEvent();
  if (s.shutdownComplete) ++s.eventsAfterShutdown;
  received(s, bytes);
  closeIfDue();
  // Never completed: the bytes stay with the session until the stop.
  if (leavesUnread(s)) return engine::ReceiveReply{.pending = true};
  return engine::ReceiveReply{.consumed = bytes.length};
}

void SimConnection::onStreamEvent(SimStream& s, const engine::StreamEvent& event) {
  noteEvent();
  if (s.shutdownComplete) ++s.eventsAfterShutdown;
  onStreamEventOf(s, event);
  closeIfDue();
}

void SimConnection::onStreamEventOf(SimStream& s, const engine::StreamEvent& event) {
  using E = engine::StreamEvent;
  if (const auto* e = std::get_if<E::SendComplete>(&event.kind)) {
    ++s.sendCompletions;
    if (e->canceled) {
      ++s.canceled;
    } else {
      // The window counts whole chunks; the exact size is not needed.
      s.completed = std::min(s.queued, s.completed + kChunk);
      // Only the client refills; the server sends nothing but echoes.
      if (role_ == engine::Session::Role::Client) sendMore(s);
    }
  } else if (std::holds_alternative<E::PeerSendShutdown>(event.kind)) {
    s.peerFin = true;
    // The server answers the client's FIN with its own.
    if (role_ == engine::Session::Role::Server && s.state)
      session_.shutdownStream(*s.state, kFinish, 0);
  } else if (std::holds_alternative<E::PeerSendAborted>(event.kind)) {
    s.peerAborted = true;
  } else if (std::holds_alternative<E::PeerReceiveAborted>(event.kind)) {
    // A peer's stop ends sendMore for this stream.
    s.stopped = true;
  } else if (const auto* e = std::get_if<E::SendShutdownComplete>(&event.kind)) {
    s.sendDone = true;
    s.sendGraceful = e->graceful;
  } else if (const auto* e = std::get_if<E::ShutdownComplete>(&event.kind)) {
    s.shutdownComplete = true;
    // As the library does: the handle is closed at the stream's last event.
    if (s.state && !e->appCloseInProgress) session_.closeStream(*s.state);
    if (role_ == engine::Session::Role::Client) {
      // Each client stream counts once here, and the last one can start the shutdown through
      // checkDone.
      ++streamsDone_;
      checkDone();
    }
  }
}

}  // namespace tavo::test
