// The streams of one Session: the lists they wait in (for an id, to send,
// with completions or aborts due, to be let go), the application's stream
// commands, the stream frames ngtcp2 reports, and the delivery of every
// stream's events, each once and in order.
//
// Every step costs work for the streams and sends it moves past, not for the
// others: lists are joined and left in O(1), and a stream is freed by
// swapping it with the last.
//
// Owned by its Session, which it reaches through Context; session thread
// only. Handlers run from here may call back into the session; streams are
// freed only by reap(), never under a caller still using them.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "PacketWriter.h"
#include "SendSchedule.h"
#include "SessionStream.h"

namespace tavo::engine {

class SessionStreams : public PacketWriter::Events {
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
    // A peer's stream: attach its sink and tell the application.
    virtual void onPeerStream(SessionStream& s) = 0;
  };

  // Sends are completed to the application while no more than this much of
  // a stream is buffered; past it, completions wait for acknowledgements.
  static constexpr uint64_t kSendBufferCap = 4u << 20;

  explicit SessionStreams(Context& context) : context_(context) {}

  SendSchedule& schedule() { return schedule_; }

  // ---- Application commands ----------------------------------------------
  SessionStream& open(StreamSink& sink, bool unidirectional);
  void start(SessionStream& s);
  void send(SessionStream& s, SendChunk chunk, bool starts, bool fin);
  void shutdown(SessionStream& s, QUIC_STREAM_SHUTDOWN_FLAGS flags, uint64_t errorCode);
  void close(SessionStream& s);

  // ---- What ngtcp2 reports -------------------------------------------------
  void onOpened(int64_t id);
  void onData(SessionStream* s, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
              size_t length);
  void onAcked(SessionStream& s, uint64_t end);
  void onClosed(SessionStream* s, int64_t id, uint64_t code);
  void onReset(SessionStream& s, uint64_t code);
  void onMoreCredit(SessionStream& s) { scheduleIfDue(s); }
  // PacketWriter::Events
  void onPeerStopped(SessionStream& s) override { peerStoppedSending(s, 0); }

  // ---- A pass ----------------------------------------------------------------
  // Opens the streams waiting for an id, as far as the peer's limit allows.
  void startWaiting();
  void applyAborts();
  void completeDue();

  // ---- Ending ----------------------------------------------------------------
  // The connection ended: every stream gets its last events.
  void finishAll();
  // Lets go of every stream (the connection is torn down).
  void retireAll();
  // Lets go of the streams that are done, and frees them.
  void reap();

 private:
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
  void doom(SessionStream& s);
  void retire(SessionStream& s);
  void forget(SessionStream& s);

  Context& context_;
  std::vector<std::unique_ptr<SessionStream>> streams_;
  std::unordered_map<int64_t, SessionStream*> byId_;
  std::deque<SessionStream*> waitingForId_;
  SendSchedule schedule_;
  std::vector<SessionStream*> completions_;
  std::vector<SessionStream*> aborts_;
  std::vector<SessionStream*> doomed_;   // ended and closed: to retire at the next reap
  std::vector<SessionStream*> retired_;  // to free at the next reap
};

}  // namespace tavo::engine
