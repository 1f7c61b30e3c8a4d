#include "SessionStreams.h"

#include <algorithm>
#include <bit>

namespace tavo::engine {
namespace {

QUIC_STREAM_EVENT streamEvent(QUIC_STREAM_EVENT_TYPE type) {
  QUIC_STREAM_EVENT ev{};
  ev.Type = type;
  return ev;
}

}  // namespace

bool SessionStreams::onData(SessionStream* s, uint32_t flags, int64_t id, uint64_t,
                            const uint8_t* data, size_t length) {
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (flags & NGTCP2_STREAM_DATA_FLAG_EARLY) earlyBytesReceived_ += length;
  if (s == nullptr || !s->receiving() || s->appClosed || s->ended()) {
    // Nobody will read these bytes: their credit goes back at once.
    if (!context_.connectionClosed()) {
      ngtcp2_conn_extend_max_stream_offset(context_.conn(), id, length);
      ngtcp2_conn_extend_max_offset(context_.conn(), length);
    }
    return true;
  }
  // Queued first, delivered from the queue: a RECEIVE the handler leaves
  // pending keeps pointing at bytes that stay, and what is not consumed
  // holds its credit back from the peer.
  if (!s->inbox.append(data, length)) return false;
  if (fin) s->finQueued = true;
  deliver(*s);
  return true;
}

void SessionStreams::deliver(SessionStream& s) {
  using D = SessionStream::Delivery;
  while (!s.inbox.empty() && s.receiving() && s.delivery == D::Ready && s.receiveEnabled &&
         !s.ended()) {
    const size_t length = s.inbox.frontLength();
    QUIC_BUFFER buf{static_cast<uint32_t>(length), const_cast<uint8_t*>(s.inbox.frontData())};
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_RECEIVE);
    ev.RECEIVE.AbsoluteOffset = s.inbox.offset();
    ev.RECEIVE.TotalBufferLength = length;
    ev.RECEIVE.Buffers = &buf;
    ev.RECEIVE.BufferCount = 1;
    ev.RECEIVE.Flags =
        s.finQueued && s.inbox.frontIsLast() ? QUIC_RECEIVE_FLAG_FIN : QUIC_RECEIVE_FLAG_NONE;
    s.completion.reset();  // a completion asked from this handler belongs to this event
    const QUIC_STATUS st = s.emit(ev);
    if (st == QUIC_STATUS_PENDING && !s.appClosed) {
      s.delivery = D::Pending;
      if (s.completion) noteDelivery(s);
      return;
    }
    s.completion.reset();
    // A handler may say it consumed less by lowering TotalBufferLength; a
    // failure is taken as all consumed, as nothing would ever take them.
    size_t consumed = length;
    if (QUIC_SUCCEEDED(st) && ev.RECEIVE.TotalBufferLength < length && !s.appClosed)
      consumed = size_t(ev.RECEIVE.TotalBufferLength);
    consume(s, consumed);
    if (consumed < length) s.receiveEnabled = false;
  }
  if (s.inbox.empty() && s.finQueued && s.receiving() && s.receiveEnabled &&
      s.delivery == D::Ready && !s.ended()) {
    s.recv = SessionStream::RecvPhase::Finished;
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN);
    s.emit(ev);
    if (s.unidirectional && !s.local) endPeerUniStream(s);
  }
  if (s.closedByPeer && !s.receiving()) finish(s, false);
}

void SessionStreams::consume(SessionStream& s, size_t length) {
  // Credit for what left the queue only: bytes a reset or a stop dropped
  // under a pending RECEIVE had theirs back with the drop.
  const size_t taken = s.inbox.consume(length);
  if (taken == 0 || context_.connectionClosed() || !s.hasId()) return;
  ngtcp2_conn_extend_max_stream_offset(context_.conn(), s.id, taken);
  ngtcp2_conn_extend_max_offset(context_.conn(), taken);
  context_.requestWork();  // the new limits go out
}

void SessionStreams::dropInbox(SessionStream& s) {
  s.finQueued = false;
  if (s.closedByPeer) noteDelivery(s);  // ends it
  const uint64_t dropped = s.inbox.clear();
  // The stream's own limit no longer matters; the connection's does.
  if (dropped > 0 && !context_.connectionClosed()) {
    ngtcp2_conn_extend_max_offset(context_.conn(), dropped);
    context_.requestWork();
  }
}

void SessionStreams::receiveComplete(SessionStream& s, uint64_t length) {
  if (s.appClosed || s.lifecycle == SessionStream::Lifecycle::Retired) return;
  s.completion = length;
  noteDelivery(s);
}

void SessionStreams::setReceiveEnabled(SessionStream& s, bool enabled) {
  if (s.appClosed || s.lifecycle == SessionStream::Lifecycle::Retired) return;
  s.receiveEnabled = enabled;
  if (enabled) noteDelivery(s);
}

void SessionStreams::noteDelivery(SessionStream& s) {
  if (!s.toDeliver) {
    s.toDeliver = true;
    deliveries_.push_back(&s);
  }
  context_.requestWork();
}

void SessionStreams::deliverDue() {
  // A handler may add streams (or this one again); the loop re-reads the size.
  for (size_t i = 0; i < deliveries_.size(); ++i) {
    SessionStream& s = *deliveries_[i];
    s.toDeliver = false;
    if (s.lifecycle == SessionStream::Lifecycle::Retired) continue;
    if (s.delivery == SessionStream::Delivery::Pending && s.completion) {
      // The pending RECEIVE's block is still the oldest: nothing else
      // consumes while it is pending, and a drop empties the queue.
      const size_t pending = s.inbox.frontLength();
      const size_t done = size_t(std::min<uint64_t>(*s.completion, pending));
      const bool partial = done < pending;
      s.completion.reset();
      s.delivery = SessionStream::Delivery::Ready;
      if (partial) s.receiveEnabled = false;
      consume(s, done);
    }
    s.completion.reset();
    deliver(s);
  }
  deliveries_.clear();
}

void SessionStreams::onOpened(int64_t id) {
  // Ended while ngtcp2 still reads the packet (a handler closed or shut the
  // connection down): nobody would be told of the stream, and nothing would
  // ever end it. ngtcp2 keeps its own record; its data is dropped.
  if (context_.connectionClosed()) return;
  const bool uni = (id & 0x2) != 0;
  streams_.push_back(std::make_unique<SessionStream>(nullptr, uni, false));
  SessionStream& s = *streams_.back();
  s.index = streams_.size() - 1;
  s.id = id;
  byId_[id] = &s;
  ngtcp2_conn_set_stream_user_data(context_.conn(), id, &s);
  context_.onPeerStream(s);
}

void SessionStreams::onClosed(SessionStream* s, int64_t id, uint64_t code) {
  if (s == nullptr || forgetting_) return;  // never ours, let go, or reopened after a rejection
  const bool remote = ngtcp2_conn_is_local_stream(context_.conn(), id) == 0;
  if (remote && !s->ended()) returnCredit(id);
  byId_.erase(id);
  const bool allAcked = s->send == SessionStream::SendPhase::FinSent && s->queue.allAcked();
  if (s->send != SessionStream::SendPhase::Done && !allAcked) peerStoppedSending(*s, code);
  // ngtcp2 is done once every byte has arrived; the application may not
  // have consumed them yet. The stream ends once they are delivered.
  if (s->receiving() && (!s->inbox.empty() || s->finQueued)) {
    s->closedByPeer = true;
    return;
  }
  finish(*s, false);
}

void SessionStreams::onAcked(SessionStream& s, uint64_t end) {
  s.queue.markAcked(end);
  noteCompletions(s);
  context_.requestWork();
}

void SessionStreams::returnCredit(int64_t id) {
  // One more stream for the peer for each one that ended, so the count
  // applies to concurrent streams, not to streams over time.
  if (id & 0x2) {
    ngtcp2_conn_extend_max_streams_uni(context_.conn(), 1);
  } else {
    ngtcp2_conn_extend_max_streams_bidi(context_.conn(), 1);
  }
}

void SessionStreams::peerStoppedSending(SessionStream& s, uint64_t code) {
  using P = SessionStream::SendPhase;
  if (s.send == P::None || s.send == P::Reset || s.send == P::Done) return;
  s.send = P::Reset;
  if (s.sink()) s.sink()->sendClosed();
  QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED);
  ev.PEER_RECEIVE_ABORTED.ErrorCode = code;
  s.emit(ev);
  cancelSends(s, true);
}

void SessionStreams::onReset(SessionStream& s, uint64_t code) {
  if (!s.receiving()) return;
  s.recv = SessionStream::RecvPhase::Finished;
  dropInbox(s);
  QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_PEER_SEND_ABORTED);
  ev.PEER_SEND_ABORTED.ErrorCode = code;
  s.emit(ev);
  if (s.unidirectional && !s.local) endPeerUniStream(s);
}

void SessionStreams::endPeerUniStream(SessionStream& s) {
  // ngtcp2 0.12 never closes a peer's unidirectional stream: its close test
  // waits for an acknowledged FIN on a send side such a stream does not have.
  // So once the receive side is done the session ends the stream itself:
  // the peer gets its credit back (else it could never open more than the
  // initial count) and the application the stream's last events. ngtcp2
  // keeps only its own small record of the stream until the connection ends.
  if (s.ended() || context_.connectionClosed()) return;
  returnCredit(s.id);
  finish(s, false);
}

int SessionStreams::earlyDataRejected() {
  forgetting_ = true;
  const int rv = ngtcp2_conn_early_data_rejected(context_.conn());
  forgetting_ = false;
  std::vector<SessionStream*> list;
  for (auto& p : streams_) {
    SessionStream& s = *p;
    if (s.local && s.hasId() && !s.ended()) list.push_back(&s);
  }
  // Opened again in the order they were first: a peer sees the same ids.
  std::sort(list.begin(), list.end(),
            [](const SessionStream* a, const SessionStream* b) { return a->id < b->id; });
  using P = SessionStream::SendPhase;
  for (SessionStream* s : list) {
    byId_.erase(s->id);
    s->id = -1;
    if (s->toSend) schedule_.remove(*s);
    s->queue.rewind();
    if (s->send == P::FinSent) s->send = P::Finishing;
    if (s->send == P::Reset) s->send = P::ResetPending;
    if (s->recv == SessionStream::RecvPhase::Stopped)
      s->recv = SessionStream::RecvPhase::StopPending;
    reopen_.push_back(s);
  }
  context_.requestWork();
  return rv;
}

void SessionStreams::reopenRejected() {
  while (!reopen_.empty() && !context_.connectionClosed()) {
    SessionStream& s = *reopen_.front();
    if (s.ended()) {
      reopen_.pop_front();
      continue;
    }
    int64_t id = -1;
    const int rv = s.unidirectional ? ngtcp2_conn_open_uni_stream(context_.conn(), &id, &s)
                                    : ngtcp2_conn_open_bidi_stream(context_.conn(), &id, &s);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // retried when the peer allows more
    reopen_.pop_front();
    if (rv != 0) {
      peerStoppedSending(s, 0);
      finish(s, false);
      continue;
    }
    s.id = id;
    byId_[id] = &s;
    noteAborts(s);
    scheduleIfDue(s);
  }
}

void SessionStreams::startWaiting() {
  while (!waitingForId_.empty() && !context_.connectionClosed()) {
    SessionStream& s = *waitingForId_.front();
    int64_t id = -1;
    const int rv = s.unidirectional ? ngtcp2_conn_open_uni_stream(context_.conn(), &id, &s)
                                    : ngtcp2_conn_open_bidi_stream(context_.conn(), &id, &s);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // retried when the peer allows more
    waitingForId_.pop_front();
    s.lifecycle = SessionStream::Lifecycle::Open;  // START_COMPLETE is told now
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_START_COMPLETE);
    if (rv != 0) {
      ev.START_COMPLETE.Status = QUIC_STATUS_INTERNAL_ERROR;
      s.emit(ev);
      cancelSends(s, true);
      finish(s, false);
      continue;
    }
    s.id = id;
    byId_[id] = &s;
    ev.START_COMPLETE.Status = QUIC_STATUS_SUCCESS;
    ev.START_COMPLETE.ID = static_cast<QUIC_UINT62>(id);
    ev.START_COMPLETE.PeerAccepted = 1;
    s.emit(ev);
    noteAborts(s);
    scheduleIfDue(s);
    tellIdealSendBuffer(s);
  }
}

void SessionStreams::applyAborts() {
  using P = SessionStream::SendPhase;
  std::vector<SessionStream*> list;
  list.swap(aborts_);
  for (SessionStream* s : list) {
    s->toAbort = false;
    if (!s->hasId() || s->lifecycle == SessionStream::Lifecycle::Retired ||
        (s->ended() && s->appClosed))
      continue;
    if (context_.connectionClosed()) return;
    if (s->send == P::ResetPending) {
      s->send = P::Reset;
      if (s->sink()) s->sink()->sendClosed();
      ngtcp2_conn_shutdown_stream_write(context_.conn(), s->id, s->resetCode);
      cancelSends(*s, true);
    }
    if (context_.connectionClosed()) return;
    if (s->recv == SessionStream::RecvPhase::StopPending) {
      s->recv = SessionStream::RecvPhase::Stopped;
      ngtcp2_conn_shutdown_stream_read(context_.conn(), s->id, s->stopCode);
      dropInbox(*s);
    }
  }
}

void SessionStreams::completeDue() {
  // A stream's completions may add it again; the loop re-reads the size.
  for (size_t i = 0; i < completions_.size(); ++i) {
    SessionStream* s = completions_[i];
    s->toComplete = false;
    completeSends(*s);
  }
  completions_.clear();
}

void SessionStreams::updateIdealSendBuffer(uint64_t estimate) {
  if (estimate == 0) return;
  const uint64_t rounded = std::bit_ceil(estimate);
  // Up at once, so a sender never starves a growing window; down only
  // once well below, so a window that wobbles around a power of two does
  // not raise an event for each wobble.
  if (rounded <= idealSendBuffer_ && rounded * 4 > idealSendBuffer_) return;
  idealSendBuffer_ = rounded;
  // Pointers, not the vector: a handler may open streams meanwhile.
  std::vector<SessionStream*> list;
  list.reserve(streams_.size());
  for (auto& s : streams_) list.push_back(s.get());
  for (SessionStream* s : list) tellIdealSendBuffer(*s);
}

void SessionStreams::tellIdealSendBuffer(SessionStream& s) {
  if (idealSendBuffer_ == 0 || !s.hasId() || !s.sending() || s.ended()) return;
  QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE);
  ev.IDEAL_SEND_BUFFER_SIZE.ByteCount = idealSendBuffer_;
  s.emit(ev);
}

void SessionStreams::completeSends(SessionStream& s) {
  if (s.lifecycle == SessionStream::Lifecycle::Retired) return;
  void* context = nullptr;
  while (s.queue.nextCompletable(&context)) {
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_SEND_COMPLETE);
    ev.SEND_COMPLETE.Canceled = 0;
    ev.SEND_COMPLETE.ClientContext = context;
    s.emit(ev);  // may queue more sends, or cancel the rest
  }
  if (s.send == SessionStream::SendPhase::FinSent && s.queue.allAcked()) {
    s.send = SessionStream::SendPhase::Done;
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE);
    ev.SEND_SHUTDOWN_COMPLETE.Graceful = 1;
    s.emit(ev);
  }
}

void SessionStreams::cancelSends(SessionStream& s, bool canceled) {
  void* context = nullptr;
  while (s.queue.nextUncompleted(&context)) {
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_SEND_COMPLETE);
    ev.SEND_COMPLETE.Canceled = canceled ? 1 : 0;
    ev.SEND_COMPLETE.ClientContext = context;
    s.emit(ev);
  }
}

void SessionStreams::scheduleIfDue(SessionStream& s) {
  if (!s.hasId() || !s.sending() || s.ended()) return;
  if (s.queue.hasUnsent() || s.send == SessionStream::SendPhase::Finishing) schedule_.add(s);
}

void SessionStreams::scheduleHeld() {
  for (auto& p : streams_) scheduleIfDue(*p);
}

void SessionStreams::noteCompletions(SessionStream& s) {
  if (s.toComplete) return;
  s.toComplete = true;
  completions_.push_back(&s);
}

void SessionStreams::noteAborts(SessionStream& s) {
  if (s.toAbort) return;
  if (s.send != SessionStream::SendPhase::ResetPending &&
      s.recv != SessionStream::RecvPhase::StopPending)
    return;
  s.toAbort = true;
  aborts_.push_back(&s);
}

SessionStream& SessionStreams::open(StreamSink& sink, bool unidirectional) {
  streams_.push_back(std::make_unique<SessionStream>(&sink, unidirectional, true));
  SessionStream& s = *streams_.back();
  s.index = streams_.size() - 1;
  return s;
}

void SessionStreams::start(SessionStream& s) {
  using L = SessionStream::Lifecycle;
  if (s.appClosed || (s.lifecycle != L::Unstarted && s.lifecycle != L::EndedUnstarted)) return;
  if (context_.connectionClosed() || s.lifecycle == L::EndedUnstarted) {
    // Started after its end (or its connection's) reached the session: the
    // start is refused with the stream's last events.
    s.lifecycle = L::Starting;
    finish(s, context_.connectionClosed());
    return;
  }
  s.lifecycle = L::Starting;
  waitingForId_.push_back(&s);
  context_.requestWork();
}

void SessionStreams::send(SessionStream& s, std::span<SendChunk> chunks, bool starts, bool fin) {
  if (s.appClosed || s.lifecycle == SessionStream::Lifecycle::Retired) return;
  if (s.send != SessionStream::SendPhase::Ready || context_.connectionClosed() || s.ended()) {
    // The stream ended (or its sending side did) while the call was on its
    // way here. Sends queued before it that will not go either are told
    // first: completions keep the order of the sends. (After a FIN the
    // earlier ones still go; a send behind the FIN is the caller's fault.)
    using P = SessionStream::SendPhase;
    if (context_.connectionClosed() || s.ended() || s.send == P::Reset ||
        s.send == P::ResetPending) {
      // Queued behind them, never to be sent: a handler of an earlier
      // completion may close the connection, and the stream's end then
      // completes this one too, before its SHUTDOWN_COMPLETE.
      if (chunks.empty()) s.queue.push(SendChunk{});
      for (SendChunk& chunk : chunks) s.queue.push(std::move(chunk));
      completeSends(s);
      cancelSends(s, true);
    } else {
      QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_SEND_COMPLETE);
      ev.SEND_COMPLETE.Canceled = 1;
      ev.SEND_COMPLETE.ClientContext = chunks.empty() ? nullptr : chunks.back().clientContext;
      s.emit(ev);
    }
    if (starts) start(s);
    return;
  }
  for (SendChunk& chunk : chunks) s.queue.push(std::move(chunk));
  if (fin) s.send = SessionStream::SendPhase::Finishing;
  noteCompletions(s);
  scheduleIfDue(s);
  // Started only now: START_COMPLETE may close the stream from its handler,
  // and this send must already be queued so that it is completed then.
  if (starts) start(s);
  context_.requestWork();
}

void SessionStreams::shutdown(SessionStream& s, QUIC_STREAM_SHUTDOWN_FLAGS flags,
                              uint64_t errorCode) {
  using P = SessionStream::SendPhase;
  // Sends made before this call go before its FIN or reset.
  if (s.sink()) s.sink()->flushCommands();
  if (s.ended()) return;
  if (flags & (QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE)) {
    if (s.send == P::Ready || s.send == P::Finishing || s.send == P::FinSent) {
      s.send = P::ResetPending;
      s.resetCode = errorCode;
    }
  } else if (flags & QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL) {
    if (s.send == P::Ready) {
      s.send = P::Finishing;
      scheduleIfDue(s);
    }
  }
  if (flags & (QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE)) {
    if (s.recv == SessionStream::RecvPhase::Open) {
      s.recv = SessionStream::RecvPhase::StopPending;
      s.stopCode = errorCode;
    }
  }
  noteAborts(s);
  context_.requestWork();
}

void SessionStreams::close(SessionStream& s) {
  using P = SessionStream::SendPhase;
  if (s.appClosed || s.lifecycle == SessionStream::Lifecycle::Retired) return;
  if (s.sink()) s.sink()->flushCommands();
  if (!s.ended()) {
    if (s.lifecycle == SessionStream::Lifecycle::Unstarted && !s.startAsked()) {
      // Never started: nothing on the wire, nothing to tell.
      s.lifecycle = SessionStream::Lifecycle::Ended;
    } else {
      if (s.send == P::Ready || s.send == P::ResetPending ||
          (s.finAsked() && !s.queue.allAcked())) {
        // Closing without a graceful shutdown aborts what is still queued;
        // so does closing before the peer acknowledged the bytes: they are
        // the application's, which gets them back now, and the reset keeps
        // ngtcp2 from ever reading them again.
        if (s.send != P::ResetPending) s.resetCode = 0;
        s.send = P::ResetPending;
        cancelSends(s, true);
      } else {
        // Every byte is acknowledged: only the FIN may still be on its way,
        // and it goes out after the handle is gone.
        cancelSends(s, false);
      }
      if (s.recv == SessionStream::RecvPhase::Open) {
        s.recv = SessionStream::RecvPhase::StopPending;
        s.stopCode = 0;
      }
      noteAborts(s);
      tellClosed(s);
    }
  } else if (!s.shutdownTold &&
             (s.lifecycle == SessionStream::Lifecycle::Ended ||
              (s.lifecycle == SessionStream::Lifecycle::EndedUnstarted && s.startAsked()))) {
    // Closed from a handler of the stream's last events (finish()) before
    // they were all told, or of the completions that come ahead of them:
    // nothing reaches the handle after this, so the sends still open and
    // SHUTDOWN_COMPLETE are delivered now. (A stream whose start was never
    // asked for has nothing to tell.)
    cancelSends(s, true);
    tellClosed(s);
  }
  s.appClosed = true;
  if (s.ended()) doom(s);
  context_.requestWork();
}

void SessionStreams::tellClosed(SessionStream& s) {
  QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE);
  ev.SHUTDOWN_COMPLETE.AppCloseInProgress = 1;
  ev.SHUTDOWN_COMPLETE.ConnectionShutdown = context_.connectionClosed() ? 1 : 0;
  s.shutdownTold = true;
  s.emit(ev);
}

void SessionStreams::finish(SessionStream& s, bool connectionShutdown) {
  using L = SessionStream::Lifecycle;
  if (s.lifecycle == L::Ended || s.lifecycle == L::Retired) return;
  const bool startTold = s.lifecycle == L::Open;
  const bool startAsked = s.startAsked();
  if (s.lifecycle != L::EndedUnstarted) {
    s.lifecycle = L::EndedUnstarted;
    std::erase(waitingForId_, &s);
    schedule_.remove(s);
    // A queued send that starts the stream comes back here through the
    // start, which then delivers the events.
    if (s.sink()) s.sink()->flushCommands();
    if (s.lifecycle != L::EndedUnstarted) return;
  }
  if (s.sink()) {
    // From here on StreamSend is refused; one that got in before is applied
    // (and so completed) ahead of the last events. A send that starts the
    // stream delivers them through the start, as above.
    s.sink()->sendClosed();
    s.sink()->flushCommands();
    if (s.lifecycle != L::EndedUnstarted) return;
  }
  if (s.shutdownTold) {
    // Its handle's close told SHUTDOWN_COMPLETE, its last event (and a
    // handler of it may have closed the connection, which ends it here).
    s.lifecycle = L::Ended;
    if (s.appClosed) doom(s);
    return;
  }
  if (!startTold && !startAsked) {
    // Never started: its events wait for a start, if one comes.
    if (s.appClosed) doom(s);
    return;
  }
  s.lifecycle = L::Ended;
  if (!startTold) {
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_START_COMPLETE);
    ev.START_COMPLETE.Status = QUIC_STATUS_ABORTED;
    s.emit(ev);
  }
  tellEnded(s, connectionShutdown);
  if (s.appClosed) doom(s);
}

void SessionStreams::tellEnded(SessionStream& s, bool connectionShutdown) {
  using P = SessionStream::SendPhase;
  // Each step is marked done before its events go out: a handler that ends
  // the stream again (its connection's close retires it) comes back here
  // for the rest, and the outer call then finds nothing left to tell.
  const bool graceful = s.send == P::Done || (s.send == P::FinSent && s.queue.allAcked());
  cancelSends(s, !graceful);
  if (s.send != P::Done && s.send != P::None) {
    s.send = P::Done;
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE);
    ev.SEND_SHUTDOWN_COMPLETE.Graceful = graceful ? 1 : 0;
    s.emit(ev);
  }
  if (s.shutdownTold) return;
  QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE);
  ev.SHUTDOWN_COMPLETE.ConnectionShutdown = connectionShutdown ? 1 : 0;
  ev.SHUTDOWN_COMPLETE.AppCloseInProgress = 0;
  s.shutdownTold = true;  // before: the handler may close the handle
  s.emit(ev);
}

void SessionStreams::finishAll() {
  // Pointers, not the vector: handlers may open streams meanwhile. No
  // stream is freed before the next reap.
  std::vector<SessionStream*> list;
  for (auto& s : streams_) list.push_back(s.get());
  for (SessionStream* s : list) {
    // Sends still on their way are completed as canceled before the
    // stream's last events.
    if (s->sink() && s->lifecycle != SessionStream::Lifecycle::Retired) s->sink()->flushCommands();
    finish(*s, true);
  }
}

void SessionStreams::doom(SessionStream& s) {
  if (s.lifecycle == SessionStream::Lifecycle::Retired || s.toReap) return;
  s.toReap = true;
  doomed_.push_back(&s);
}

void SessionStreams::retire(SessionStream& s) {
  if (s.lifecycle == SessionStream::Lifecycle::Retired) return;
  // A started stream that has not ended yet (its start reached the session
  // after the connection ended) still gets its last events, as its
  // siblings did.
  finish(s, true);
  // Retired from a handler of its last events (the connection was closed
  // there) before they were all told: nothing reaches the stream after
  // this, so the sends still open and SHUTDOWN_COMPLETE are delivered now.
  if (s.lifecycle == SessionStream::Lifecycle::Ended && !s.shutdownTold) tellEnded(s, true);
  if (s.toReap) {
    s.toReap = false;
    std::erase(doomed_, &s);
  }
  if (s.hasId()) {
    auto it = byId_.find(s.id);
    if (it != byId_.end() && it->second == &s) {
      byId_.erase(it);
      if (context_.conn() && !context_.connectionClosed())
        ngtcp2_conn_set_stream_user_data(context_.conn(), s.id, nullptr);
    }
  }
  schedule_.remove(s);
  std::erase(waitingForId_, &s);
  s.lifecycle = SessionStream::Lifecycle::Retired;
  retired_.push_back(&s);
  if (StreamSink* sink = s.sink()) sink->retired();
}

void SessionStreams::retireAll() {
  std::vector<SessionStream*> list;
  for (auto& s : streams_) list.push_back(s.get());
  for (SessionStream* s : list) retire(*s);
}

void SessionStreams::reap() {
  while (!doomed_.empty()) {
    std::vector<SessionStream*> list;
    list.swap(doomed_);
    for (SessionStream* s : list) {
      s->toReap = false;
      retire(*s);
    }
  }
  std::vector<SessionStream*> gone;
  gone.swap(retired_);
  for (SessionStream* s : gone) {
    forget(*s);
    // Swap with the last: freeing costs O(1) whatever the number of streams.
    const size_t i = s->index;
    streams_[i] = std::move(streams_.back());
    streams_[i]->index = i;
    streams_.pop_back();
  }
}

void SessionStreams::forget(SessionStream& s) {
  if (s.toDeliver) std::erase(deliveries_, &s);
  if (s.toComplete) std::erase(completions_, &s);
  if (s.toAbort) std::erase(aborts_, &s);
}

}  // namespace tavo::engine
