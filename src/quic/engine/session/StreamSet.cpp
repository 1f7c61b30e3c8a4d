#include "StreamSet.h"

#include <algorithm>
#include <bit>

namespace tavo::engine {

using L = SessionStream::Lifecycle;

void StreamSet::tell(SessionStream& s, StreamEvent::Kind event) {
  // Nothing reaches a handle the application closed, and nothing follows
  // SHUTDOWN_COMPLETE.
  if (s.appClosed_ || s.retired() || s.sink_ == nullptr || s.shutdownTold_) return;
  if (std::holds_alternative<StreamEvent::ShutdownComplete>(event)) s.shutdownTold_ = true;
  outbox_.push(s, StreamEvent{std::move(event)});
}

// ---------------------------------------------------------------------------
// Receiving

bool StreamSet::onData(SessionStream* s, uint32_t flags, int64_t id, const uint8_t* data,
                       size_t length) {
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (flags & NGTCP2_STREAM_DATA_FLAG_EARLY) earlyBytesReceived_ += length;
  if (s == nullptr || !s->recv.receiving() || s->appClosed_ || s->ended()) {
    // Nobody will read these bytes: their credit goes back at once.
    if (!context_.connectionClosed()) {
      ngtcp2_conn_extend_max_stream_offset(context_.conn(), id, length);
      ngtcp2_conn_extend_max_offset(context_.conn(), length);
    }
    return true;
  }
  // Queued first, offered from the queue: a RECEIVE the handler leaves
  // pending keeps pointing at bytes that stay, and what is not consumed
  // holds its credit back from the peer.
  if (!s->recv.append(data, length, fin)) return false;
  deliver(*s);
  return true;
}

void StreamSet::deliver(SessionStream& s) {
  if (s.ended()) return;
  if (s.recv.canOffer() && !s.appClosed_) {
    s.recv.offered();
    outbox_.pushOffer(s);
    return;
  }
  if (s.recv.finDue()) {
    s.recv.finished();
    tell(s, StreamEvent::PeerSendShutdown{});
    if (s.unidirectional && !s.local) endPeerUniStream(s);
  }
  if (s.recv.closedByPeer() && !s.recv.receiving()) finish(s, false);
}

void StreamSet::offer(SessionStream& s) {
  if (s.retired() || s.recv.delivery() != ReceiveHalf::Delivery::Offered) return;
  if (s.ended() || s.appClosed_ || !s.recv.receiving() || s.sink_ == nullptr) {
    s.recv.withdraw();
    return;
  }
  const ReceiveReply reply = s.sink_->onReceive(s.recv.present());
  // The answer is a change of its own, on whatever the handler left: it may
  // have closed the stream or the whole connection.
  if (s.retired()) return;
  returnConsumed(s, s.recv.answer(reply, s.appClosed_));
  if (s.recv.delivery() == ReceiveHalf::Delivery::Pending) {
    if (s.recv.completionAsked()) noteDelivery(s);
    return;
  }
  deliver(s);
}

void StreamSet::returnConsumed(SessionStream& s, size_t length) {
  // Credit for what left the queue only: bytes a reset or a stop dropped
  // under a pending RECEIVE had theirs back with the drop.
  if (length == 0 || context_.connectionClosed() || !s.hasId()) return;
  ngtcp2_conn_extend_max_stream_offset(context_.conn(), s.id_, length);
  ngtcp2_conn_extend_max_offset(context_.conn(), length);
  context_.requestWork();  // the new limits go out
}

void StreamSet::dropInbox(SessionStream& s) {
  if (s.recv.closedByPeer()) noteDelivery(s);  // ends it
  const uint64_t dropped = s.recv.drop();
  // The stream's own limit no longer matters; the connection's does.
  if (dropped > 0 && !context_.connectionClosed()) {
    ngtcp2_conn_extend_max_offset(context_.conn(), dropped);
    context_.requestWork();
  }
}

void StreamSet::receiveComplete(SessionStream& s, uint64_t length) {
  if (s.appClosed_ || s.retired()) return;
  s.recv.askCompletion(length);
  noteDelivery(s);
}

void StreamSet::setReceiveEnabled(SessionStream& s, bool enabled) {
  if (s.appClosed_ || s.retired()) return;
  s.recv.setEnabled(enabled);
  if (enabled) noteDelivery(s);
}

void StreamSet::noteDelivery(SessionStream& s) {
  if (!s.toDeliver_) {
    s.toDeliver_ = true;
    deliveries_.push_back(&s);
  }
  context_.requestWork();
}

std::vector<SessionStream*>& StreamSet::walk(std::vector<SessionStream*>& noted,
                                             std::vector<SessionStream*>& walking) {
  walking.clear();
  walking.swap(noted);
  return walking;
}

void StreamSet::deliverDue() {
  for (SessionStream* s : walk(deliveries_, delivering_)) {
    s->toDeliver_ = false;
    if (s->retired()) continue;
    returnConsumed(*s, s->recv.applyCompletion());
    deliver(*s);
  }
}

void StreamSet::onReset(SessionStream& s, uint64_t code) {
  if (!s.recv.reset()) return;
  dropInbox(s);
  tell(s, StreamEvent::PeerSendAborted{code});
  if (s.unidirectional && !s.local) endPeerUniStream(s);
}

void StreamSet::endPeerUniStream(SessionStream& s) {
  // ngtcp2 0.12 never closes a peer's unidirectional stream: its close test
  // waits for an acknowledged FIN on a send side such a stream does not have.
  // So once the receive side is done the session ends the stream itself:
  // the peer gets its credit back (else it could never open more than the
  // initial count) and the application the stream's last events. ngtcp2
  // keeps only its own small record of the stream until the connection ends.
  if (s.ended() || context_.connectionClosed()) return;
  returnCredit(s.id_);
  finish(s, false);
}

void StreamSet::returnCredit(int64_t id) {
  // One more stream for the peer for each one that ended, so the count
  // applies to concurrent streams, not to streams over time.
  if (id & 0x2) {
    ngtcp2_conn_extend_max_streams_uni(context_.conn(), 1);
  } else {
    ngtcp2_conn_extend_max_streams_bidi(context_.conn(), 1);
  }
}

// ---------------------------------------------------------------------------
// Sending

void StreamSet::onAcked(SessionStream& s, uint64_t end) {
  s.send.markAcked(end);
  noteCompletions(s);
  context_.requestWork();
}

void StreamSet::peerStoppedSending(SessionStream& s, uint64_t code) {
  if (!s.send.stopped()) return;
  if (s.sink_) s.sink_->sendClosed();
  tell(s, StreamEvent::PeerReceiveAborted{code});
  cancelSends(s, true);
}

void StreamSet::completeDue() {
  for (SessionStream* s : walk(completions_, completing_)) {
    s->toComplete_ = false;
    completeSends(*s);
  }
}

void StreamSet::completeSends(SessionStream& s) {
  if (s.retired()) return;
  void* context = nullptr;
  while (s.send.nextCompletable(&context)) tell(s, StreamEvent::SendComplete{context, false});
  if (s.send.completeFin()) tell(s, StreamEvent::SendShutdownComplete{true});
}

void StreamSet::cancelSends(SessionStream& s, bool canceled) {
  void* context = nullptr;
  while (s.send.nextUncompleted(&context)) tell(s, StreamEvent::SendComplete{context, canceled});
}

void StreamSet::scheduleIfDue(SessionStream& s) {
  if (s.hasId() && !s.ended() && s.send.hasWork()) schedule_.add(s);
}

void StreamSet::scheduleHeld() {
  for (auto& p : streams_) scheduleIfDue(*p);
}

void StreamSet::noteCompletions(SessionStream& s) {
  if (s.toComplete_) return;
  s.toComplete_ = true;
  completions_.push_back(&s);
}

void StreamSet::noteAborts(SessionStream& s) {
  if (s.toAbort_) return;
  if (s.send.phase() != SendHalf::Phase::ResetPending &&
      s.recv.phase() != ReceiveHalf::Phase::StopPending)
    return;
  s.toAbort_ = true;
  aborts_.push_back(&s);
}

void StreamSet::applyAborts() {
  if (context_.connectionClosed()) return;
  for (SessionStream* s : walk(aborts_, aborting_)) {
    s->toAbort_ = false;
    if (!s->hasId() || s->retired() || (s->ended() && s->appClosed_)) continue;
    if (s->send.phase() == SendHalf::Phase::ResetPending) {
      const uint64_t code = s->send.applyReset();
      if (s->sink_) s->sink_->sendClosed();
      ngtcp2_conn_shutdown_stream_write(context_.conn(), s->id_, code);
      cancelSends(*s, true);
    }
    if (s->recv.phase() == ReceiveHalf::Phase::StopPending) {
      ngtcp2_conn_shutdown_stream_read(context_.conn(), s->id_, s->recv.applyStop());
      dropInbox(*s);
    }
  }
}

void StreamSet::updateIdealSendBuffer() {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(context_.conn(), &stat);
  // What the path holds: twice the measured rate over one round trip (the
  // bytes in flight, and as many again to send while their acknowledgements
  // come back), never more than the congestion window lets go; the window
  // alone until a rate is measured. The window by itself overshoots where
  // nothing is lost (on loopback it grows to megabytes), and every byte a
  // sender hands over beyond what the path holds only waits.
  uint64_t estimate = stat.cwnd;
  if (stat.delivery_rate_sec != 0) {
    const double bdp =
        double(stat.delivery_rate_sec) * double(stat.smoothed_rtt) / double(NGTCP2_SECONDS);
    estimate = std::min(stat.cwnd, uint64_t(2 * bdp));
  }
  if (estimate == 0) return;
  const uint64_t rounded = std::bit_ceil(estimate);
  // Up at once, so a sender never starves a growing window; down only
  // once well below, so a window that wobbles around a power of two does
  // not raise an event for each wobble.
  if (rounded <= idealSendBuffer_ && rounded * 4 > idealSendBuffer_) return;
  idealSendBuffer_ = rounded;
  for (auto& s : streams_) tellIdealSendBuffer(*s);
}

void StreamSet::tellIdealSendBuffer(SessionStream& s) {
  if (idealSendBuffer_ == 0 || !s.hasId() || !s.send.sending() || s.ended()) return;
  tell(s, StreamEvent::IdealSendBuffer{idealSendBuffer_});
}

// ---------------------------------------------------------------------------
// Ids

SessionStream& StreamSet::open(StreamSink& sink, bool unidirectional) {
  streams_.push_back(std::make_unique<SessionStream>(&sink, unidirectional, true));
  SessionStream& s = *streams_.back();
  s.index_ = streams_.size() - 1;
  return s;
}

void StreamSet::onOpened(int64_t id) {
  // Ended while ngtcp2 still reads the packet (the application closed it
  // from NEW_CONNECTION, earlier in the same packet): nobody would be told of the stream, and
  // nothing would ever end it. ngtcp2 keeps its own record; its data is dropped.
  if (context_.connectionClosed()) return;
  const bool uni = (id & 0x2) != 0;
  streams_.push_back(std::make_unique<SessionStream>(nullptr, uni, false));
  SessionStream& s = *streams_.back();
  s.index_ = streams_.size() - 1;
  s.id_ = id;
  byId_[id] = &s;
  ngtcp2_conn_set_stream_user_data(context_.conn(), id, &s);
  context_.onPeerStream(s);
}

bool StreamSet::openOnWire(SessionStream& s, int* rv) {
  int64_t id = -1;
  *rv = s.unidirectional ? ngtcp2_conn_open_uni_stream(context_.conn(), &id, &s)
                         : ngtcp2_conn_open_bidi_stream(context_.conn(), &id, &s);
  if (*rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return false;  // retried when the peer allows more
  if (*rv == 0) {
    s.id_ = id;
    byId_[id] = &s;
  }
  return true;
}

void StreamSet::start(SessionStream& s) {
  if (s.appClosed_ || (s.lifecycle_ != L::Unstarted && s.lifecycle_ != L::EndedUnstarted)) return;
  if (context_.connectionClosed() || s.lifecycle_ == L::EndedUnstarted) {
    // Started after its end (or its connection's) reached the session: the
    // start is refused with the stream's last events.
    s.lifecycle_ = L::Starting;
    finish(s, context_.connectionClosed());
    return;
  }
  s.lifecycle_ = L::Starting;
  waitingForId_.push_back(&s);
  context_.requestWork();
}

void StreamSet::startWaiting() {
  while (!waitingForId_.empty() && !context_.connectionClosed()) {
    SessionStream& s = *waitingForId_.front();
    int rv = 0;
    if (!openOnWire(s, &rv)) return;
    waitingForId_.pop_front();
    s.lifecycle_ = L::Open;
    if (rv != 0) {
      tell(s, StreamEvent::StartComplete{Status::InternalError, 0});
      cancelSends(s, true);
      finish(s, false);
      continue;
    }
    tell(s, StreamEvent::StartComplete{Status::Success, uint64_t(s.id_)});
    noteAborts(s);
    scheduleIfDue(s);
    tellIdealSendBuffer(s);
  }
}

int StreamSet::earlyDataRejected() {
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
            [](const SessionStream* a, const SessionStream* b) { return a->id_ < b->id_; });
  for (SessionStream* s : list) {
    byId_.erase(s->id_);
    s->id_ = -1;
    schedule_.remove(*s);
    s->send.rewind();
    s->recv.rewind();
    reopen_.push_back(s);
  }
  context_.requestWork();
  return rv;
}

void StreamSet::reopenRejected() {
  while (!reopen_.empty() && !context_.connectionClosed()) {
    SessionStream& s = *reopen_.front();
    if (s.ended()) {
      reopen_.pop_front();
      continue;
    }
    int rv = 0;
    if (!openOnWire(s, &rv)) return;
    reopen_.pop_front();
    if (rv != 0) {
      peerStoppedSending(s, 0);
      finish(s, false);
      continue;
    }
    noteAborts(s);
    scheduleIfDue(s);
  }
}

// ---------------------------------------------------------------------------
// Commands

void StreamSet::send(SessionStream& s, std::span<SendChunk> chunks, bool starts, bool fin) {
  if (s.appClosed_ || s.retired()) return;
  if (s.send.phase() != SendHalf::Phase::Ready || context_.connectionClosed() || s.ended()) {
    // The stream ended (or its sending side did) while the call was on its
    // way here. Sends queued before it that will not go either are told
    // first: completions keep the order of the sends. (After a FIN the
    // earlier ones still go; a send behind the FIN is the caller's fault.)
    if (context_.connectionClosed() || s.ended() || s.send.resetAsked()) {
      if (chunks.empty()) s.send.push(SendChunk{});
      for (SendChunk& chunk : chunks) s.send.push(std::move(chunk));
      completeSends(s);
      cancelSends(s, true);
    } else {
      tell(s,
           StreamEvent::SendComplete{chunks.empty() ? nullptr : chunks.back().clientContext, true});
    }
    if (starts) start(s);
    return;
  }
  for (SendChunk& chunk : chunks) s.send.push(std::move(chunk));
  if (fin) s.send.finish();
  noteCompletions(s);
  scheduleIfDue(s);
  // Started only now, behind the send: a start that fails ends the stream,
  // and this send is then completed with it.
  if (starts) start(s);
  context_.requestWork();
}

void StreamSet::shutdown(SessionStream& s, StreamShutdown how, uint64_t errorCode) {
  // Sends made before this call go before its FIN or reset.
  if (s.sink_) s.sink_->flushCommands();
  if (s.ended()) return;
  if (how.abortSend) {
    s.send.askReset(errorCode);
  } else if (how.graceful && s.send.finish()) {
    scheduleIfDue(s);
  }
  if (how.abortReceive) s.recv.askStop(errorCode);
  noteAborts(s);
  context_.requestWork();
}

void StreamSet::close(SessionStream& s) {
  if (s.appClosed_ || s.retired()) return;
  if (s.sink_) s.sink_->flushCommands();
  if (!s.ended()) {
    if (s.lifecycle_ == L::Unstarted && !s.startAsked()) {
      // Never started: nothing on the wire, nothing to tell.
      s.lifecycle_ = L::Ended;
    } else {
      if (s.send.phase() == SendHalf::Phase::Ready ||
          s.send.phase() == SendHalf::Phase::ResetPending ||
          (s.send.finAsked() && !s.send.queue().allAcked())) {
        // Closing without a graceful shutdown aborts what is still queued;
        // so does closing before the peer acknowledged the bytes: they are
        // the application's, which gets them back now, and the reset keeps
        // ngtcp2 from ever reading them again.
        s.send.resetOnClose();
        cancelSends(s, true);
      } else {
        // Every byte is acknowledged: only the FIN may still be on its way,
        // and it goes out after the handle is gone.
        cancelSends(s, false);
      }
      s.recv.askStop(0);
      noteAborts(s);
      tellClosed(s);
    }
  } else if (!s.shutdownTold_ && s.lifecycle_ == L::EndedUnstarted && s.startAsked()) {
    // Ended before its start was asked for, and closed with that start
    // still on its way here: the start will find the handle gone, so the
    // events it would have told are told now.
    cancelSends(s, true);
    tellClosed(s);
  }
  s.appClosed_ = true;
  if (s.ended()) doom(s);
  context_.requestWork();
}

void StreamSet::tellClosed(SessionStream& s) {
  tell(s, StreamEvent::ShutdownComplete{context_.connectionClosed(), true});
}

// ---------------------------------------------------------------------------
// Ending

void StreamSet::onClosed(SessionStream* s, int64_t id, uint64_t code) {
  if (s == nullptr || forgetting_) return;  // never ours, let go, or reopened after a rejection
  const bool remote = ngtcp2_conn_is_local_stream(context_.conn(), id) == 0;
  if (remote && !s->ended()) returnCredit(id);
  byId_.erase(id);
  if (!s->send.done() && !s->send.finAcked()) peerStoppedSending(*s, code);
  // ngtcp2 is done once every byte has arrived; the application may not
  // have consumed them yet. The stream ends once they are delivered.
  if (s->recv.receiving() && s->recv.holdsData()) {
    s->recv.markClosedByPeer();
    return;
  }
  finish(*s, false);
}

void StreamSet::finish(SessionStream& s, bool connectionShutdown) {
  if (s.lifecycle_ == L::Ended || s.lifecycle_ == L::Retired) return;
  const bool startTold = s.lifecycle_ == L::Open;
  const bool startAsked = s.startAsked();
  if (s.lifecycle_ != L::EndedUnstarted) {
    s.lifecycle_ = L::EndedUnstarted;
    std::erase(waitingForId_, &s);
    schedule_.remove(s);
    // A queued send that starts the stream comes back here through the
    // start, which then tells the events.
    if (s.sink_) s.sink_->flushCommands();
    if (s.lifecycle_ != L::EndedUnstarted) return;
  }
  if (s.sink_) {
    // From here on StreamSend is refused; one that got in before is applied
    // (and so completed) ahead of the last events. A send that starts the
    // stream tells them through the start, as above.
    s.sink_->sendClosed();
    s.sink_->flushCommands();
    if (s.lifecycle_ != L::EndedUnstarted) return;
  }
  if (s.shutdownTold_) {
    // Its handle's close told SHUTDOWN_COMPLETE, its last event.
    s.lifecycle_ = L::Ended;
    if (s.appClosed_) doom(s);
    return;
  }
  if (!startTold && !startAsked) {
    // Never started: its events wait for a start, if one comes.
    if (s.appClosed_) doom(s);
    return;
  }
  s.lifecycle_ = L::Ended;
  if (!startTold) tell(s, StreamEvent::StartComplete{Status::Aborted, 0});
  tellEnded(s, connectionShutdown);
  if (s.appClosed_) doom(s);
}

void StreamSet::tellEnded(SessionStream& s, bool connectionShutdown) {
  const bool graceful = s.send.done() || s.send.finAcked();
  cancelSends(s, !graceful);
  if (s.send.end()) tell(s, StreamEvent::SendShutdownComplete{graceful});
  tell(s, StreamEvent::ShutdownComplete{connectionShutdown, false});
}

void StreamSet::finishAll() {
  // Pointers, not the vector: the sends applied on the way may adopt
  // streams the application opened meanwhile.
  std::vector<SessionStream*> list;
  for (auto& s : streams_) list.push_back(s.get());
  for (SessionStream* s : list) {
    // Sends still on their way are completed as canceled before the
    // stream's last events.
    if (s->sink_ && !s->retired()) s->sink_->flushCommands();
    finish(*s, true);
  }
}

void StreamSet::doom(SessionStream& s) {
  if (s.retired() || s.toReap_) return;
  s.toReap_ = true;
  doomed_.push_back(&s);
}

void StreamSet::retire(SessionStream& s) {
  if (s.retired()) return;
  if (s.toReap_) {
    s.toReap_ = false;
    std::erase(doomed_, &s);
  }
  if (s.hasId()) {
    auto it = byId_.find(s.id_);
    if (it != byId_.end() && it->second == &s) {
      byId_.erase(it);
      if (context_.conn() && !context_.connectionClosed())
        ngtcp2_conn_set_stream_user_data(context_.conn(), s.id_, nullptr);
    }
  }
  schedule_.remove(s);
  std::erase(waitingForId_, &s);
  s.lifecycle_ = L::Retired;
  retired_.push_back(&s);
  if (StreamSink* sink = s.sink_) sink->retired();
}

void StreamSet::retireAll() {
  for (auto& s : streams_) retire(*s);
}

void StreamSet::reap() {
  std::vector<SessionStream*> list;
  list.swap(doomed_);
  for (SessionStream* s : list) {
    s->toReap_ = false;
    retire(*s);
  }
  std::vector<SessionStream*> gone;
  gone.swap(retired_);
  for (SessionStream* s : gone) {
    forget(*s);
    // Swap with the last: freeing costs O(1) whatever the number of streams.
    const size_t i = s->index_;
    streams_[i] = std::move(streams_.back());
    streams_[i]->index_ = i;
    streams_.pop_back();
  }
}

void StreamSet::forget(SessionStream& s) {
  if (s.toDeliver_) std::erase(deliveries_, &s);
  if (s.toComplete_) std::erase(completions_, &s);
  if (s.toAbort_) std::erase(aborts_, &s);
}

}  // namespace tavo::engine
