// The streams of one Session: their ids (and the streams waiting for one,
// and those refused as early data, to open again), the lists they wait in
// (with completions, aborts or receive completions due, to be let go), the
// application's stream commands, the stream frames ngtcp2 reports, and what
// each stream must tell, each once and in order, appended to the
// connection's outbox.
//
// Every step costs work for the streams and sends it moves past, not for the
// others: lists are joined and left in O(1), and a stream is freed by
// swapping it with the last.
//
// Owned by its Session, which it reaches through Context; session thread
// only. Nothing here runs an application handler but offer(), which only
// the outbox's drain calls, once the change is complete. Streams are freed
// only by reap(), which the session runs outside drains.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "Outbox.h"
#include "PacketWriter.h"
#include "SendSchedule.h"
#include "SessionStream.h"

namespace tavo::engine {

class StreamSet : public PacketWriter::Events {
 public:
  // What the streams need from their session.
  class Context {
   public:
    virtual ~Context() = default;
    // The ngtcp2 connection; null before setup.
    virtual ngtcp2_conn* conn() = 0;
    // The connection has ended (SHUTDOWN_COMPLETE told): ngtcp2 is not
    // touched any more.
    [[nodiscard]] virtual bool connectionClosed() const = 0;
    virtual void requestWork() = 0;
    // A peer's stream: its sink is attached, and the application told.
    virtual void onPeerStream(SessionStream& s) = 0;
  };

  StreamSet(Context& context, Outbox& outbox) : context_(context), outbox_(outbox) {}

  SendSchedule& schedule() { return schedule_; }

  // ---- Application commands ----------------------------------------------
  SessionStream& open(StreamSink& sink, bool unidirectional);
  void start(SessionStream& s);
  // One StreamSend: its buffers (the last one completes it), whether it
  // starts the stream and whether it ends it.
  void send(SessionStream& s, std::span<SendChunk> chunks, bool starts, bool fin);
  void shutdown(SessionStream& s, StreamShutdown how, uint64_t errorCode);
  void close(SessionStream& s);
  void setPriority(SessionStream& s, uint16_t priority) { schedule_.setPriority(s, priority); }
  // StreamReceiveComplete and StreamReceiveSetEnabled: recorded, applied by
  // deliverDue() in the pass.
  void receiveComplete(SessionStream& s, uint64_t length);
  void setReceiveEnabled(SessionStream& s, bool enabled);

  // ---- What ngtcp2 reports -------------------------------------------------
  void onOpened(int64_t id);
  // False when the bytes could not be queued (no memory): the connection
  // fails.
  [[nodiscard]] bool onData(SessionStream* s, uint32_t flags, int64_t id, const uint8_t* data,
                            size_t length);
  void onAcked(SessionStream& s, uint64_t end);
  void onClosed(SessionStream* s, int64_t id, uint64_t code);
  void onReset(SessionStream& s, uint64_t code);
  void onMoreCredit(SessionStream& s) { scheduleIfDue(s); }
  // PacketWriter::Events
  void onPeerStopped(SessionStream& s) override { peerStoppedSending(s, 0); }

  // The server refused the early data: tells ngtcp2, which forgets every
  // stream it opened. Each of ours that had an id keeps it for the
  // application and gets a new one on the wire at the next pass (before the
  // streams still waiting for one), and sends all its bytes again; each send
  // still completes once. Returns ngtcp2's result.
  int earlyDataRejected();
  // The handshake is done: streams whose sends were held back from 0-RTT
  // go back on the schedule. O(streams), once per connection.
  void scheduleHeld();
  // Bytes the peer sent in 0-RTT packets, as they arrived.
  [[nodiscard]] uint64_t earlyBytesReceived() const { return earlyBytesReceived_; }

  // ---- A pass ----------------------------------------------------------------
  // Gives the streams of refused early data their new ids, as far as the
  // peer's limit allows.
  void reopenRejected();
  // Opens the streams waiting for an id, as far as the peer's limit allows.
  void startWaiting();
  void applyAborts();
  void completeDue();
  // Applies receive completions and re-enablings, and offers what they let
  // through.
  void deliverDue();
  // The outbox delivers an offer: the stream's oldest block goes to its
  // sink, and the answer is applied.
  void offer(SessionStream& s);
  // Once the handshake is done: the connection's estimate of what should
  // be in flight (twice the bandwidth-delay product, at most the congestion
  // window). When it changed meaningfully (a power of two up, or down to a
  // quarter) every stream that sends is told (IdealSendBuffer), and so is
  // each stream that opens later. Costs O(streams) only when the value
  // changes, which a steady path does not.
  void updateIdealSendBuffer();

  // ---- Ending ----------------------------------------------------------------
  // The connection ended: every stream gets its last events.
  void finishAll();
  // Lets go of every stream (the connection is torn down); their last
  // events must have been delivered (finishAll() and a drain).
  void retireAll();
  // Lets go of the streams that are done, and frees them.
  void reap();

 private:
  void tell(SessionStream& s, StreamEvent::Kind event);
  void finish(SessionStream& s, bool connectionShutdown);
  // The events after START_COMPLETE of a stream that ended: its sends
  // completed, SEND_SHUTDOWN_COMPLETE and SHUTDOWN_COMPLETE, those not told
  // yet.
  void tellEnded(SessionStream& s, bool connectionShutdown);
  // SHUTDOWN_COMPLETE for a handle being closed.
  void tellClosed(SessionStream& s);
  void peerStoppedSending(SessionStream& s, uint64_t code);
  void endPeerUniStream(SessionStream& s);
  void returnCredit(int64_t id);
  void completeSends(SessionStream& s);
  void cancelSends(SessionStream& s, bool canceled);
  void scheduleIfDue(SessionStream& s);
  void noteCompletions(SessionStream& s);
  void noteAborts(SessionStream& s);
  void tellIdealSendBuffer(SessionStream& s);
  // Offers the oldest block while the stream takes them, else the peer's
  // FIN once everything before it was consumed.
  void deliver(SessionStream& s);
  // The application consumed length bytes: their credit goes back.
  void returnConsumed(SessionStream& s, size_t length);
  // Nothing more will be read (reset or stopped): the bytes go, and the
  // connection's credit for them goes back.
  void dropInbox(SessionStream& s);
  void noteDelivery(SessionStream& s);
  // Gives s the id ngtcp2 opens for it; false while the peer allows no
  // more streams, true with *rv set otherwise.
  bool openOnWire(SessionStream& s, int* rv);
  void doom(SessionStream& s);
  void retire(SessionStream& s);
  void forget(SessionStream& s);
  // Hands the streams noted so far over to walking, in order, and gives
  // noted walking's emptied buffer: streams noted during the walk wait for
  // the next one, and once both buffers have grown a pass allocates nothing.
  static std::vector<SessionStream*>& walk(std::vector<SessionStream*>& noted,
                                           std::vector<SessionStream*>& walking);

  Context& context_;
  Outbox& outbox_;
  std::vector<std::unique_ptr<SessionStream>> streams_;
  std::unordered_map<int64_t, SessionStream*> byId_;
  std::deque<SessionStream*> waitingForId_;
  SendSchedule schedule_;
  std::vector<SessionStream*> completions_;
  std::vector<SessionStream*> aborts_;
  std::vector<SessionStream*> deliveries_;
  // Each list above is walked from its own second buffer (walk()).
  std::vector<SessionStream*> completing_;
  std::vector<SessionStream*> aborting_;
  std::vector<SessionStream*> delivering_;
  std::vector<SessionStream*> doomed_;   // ended and closed: to retire at the next reap
  std::vector<SessionStream*> retired_;  // to free at the next reap
  uint64_t idealSendBuffer_ = 0;         // 0: no estimate yet
  std::deque<SessionStream*> reopen_;    // refused early data, to open again in order
  bool forgetting_ = false;  // ngtcp2 is discarding its early streams: their closes are not ours
  uint64_t earlyBytesReceived_ = 0;
};

}  // namespace tavo::engine
