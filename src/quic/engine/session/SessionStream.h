// One stream of a Session: where it is in its life and in each direction,
// its send queue, and its events.
//
// A stream opened by the application starts Unstarted; StreamStart makes it
// Starting until ngtcp2 gives it an id (Open). A peer's stream is Open from
// its first frame. It is Ended once its last events have been delivered
// (finished on the wire, or with its connection), or EndedUnstarted when it
// ended before its start was asked for: a later start then delivers those
// events. Retired: the session let go of it and only its memory is left,
// until the session's next reap.
//
// Owned by its Session; session thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "ReceiveQueue.h"
#include "SendQueue.h"
#include "StreamSink.h"

namespace tavo::engine {

class SessionStream {
 public:
  static constexpr uint16_t kDefaultPriority = 0x7FFF;
  enum class Lifecycle : uint8_t { Unstarted, Starting, Open, EndedUnstarted, Ended, Retired };
  // None: a peer's unidirectional stream, on which we never send.
  enum class SendPhase : uint8_t {
    None,
    Ready,         // takes data
    Finishing,     // FIN asked for; queued data and the FIN still to go
    FinSent,       // data and FIN handed to ngtcp2; waiting for acknowledgement
    ResetPending,  // abort asked for; applied once the stream has an id
    Reset,         // reset sent, or the peer asked us to stop
    Done,          // SEND_SHUTDOWN_COMPLETE delivered
  };
  // None: our unidirectional stream, on which we never receive.
  enum class RecvPhase : uint8_t {
    None,
    Open,
    StopPending,  // abort asked for; applied once the stream has an id
    Stopped,      // we asked the peer to stop (STOP_SENDING)
    Finished,     // the peer's FIN or reset has been delivered
  };
  // Where the delivery of received bytes stands. Ready: RECEIVE goes out
  // while bytes are queued (and the application has not disabled it).
  // Pending: a RECEIVE handler returned QUIC_STATUS_PENDING; nothing more
  // until StreamReceiveComplete. An application that consumed part of a
  // RECEIVE gets nothing more until StreamReceiveSetEnabled(TRUE): the
  // partial consumption clears receiveEnabled, as msquic does.
  enum class Delivery : uint8_t { Ready, Pending };

  // A peer's stream gets its sink from the host (attach()) before any
  // event.
  SessionStream(StreamSink* sink, bool unidirectional, bool local);
  void attach(StreamSink& sink) { sink_ = &sink; }

  // Delivers an event unless the application closed the stream (or it is
  // retired). Returns the handler's status, QUIC_STATUS_SUCCESS otherwise.
  QUIC_STATUS emit(QUIC_STREAM_EVENT& event);
  [[nodiscard]] StreamSink* sink() const { return sink_; }

  // Its start was asked for: by StreamStart (still waiting for its id),
  // or by a command on its way here.
  [[nodiscard]] bool startAsked() const {
    return lifecycle == Lifecycle::Starting || (sink_ != nullptr && sink_->startPending());
  }
  [[nodiscard]] bool ended() const {
    return lifecycle == Lifecycle::EndedUnstarted || lifecycle == Lifecycle::Ended ||
           lifecycle == Lifecycle::Retired;
  }
  [[nodiscard]] bool hasId() const { return id >= 0; }
  // Whether the sending side may still put data or a FIN on the wire.
  [[nodiscard]] bool sending() const {
    return send == SendPhase::Ready || send == SendPhase::Finishing;
  }
  [[nodiscard]] bool finAsked() const {
    return send == SendPhase::Finishing || send == SendPhase::FinSent;
  }
  [[nodiscard]] bool receiving() const {
    return recv == RecvPhase::Open || recv == RecvPhase::StopPending;
  }

  const bool unidirectional;
  const bool local;
  int64_t id = -1;
  Lifecycle lifecycle;
  SendPhase send;
  RecvPhase recv;
  // The application closed its handle: no more events; the stream goes
  // once it has ended.
  bool appClosed = false;
  // SHUTDOWN_COMPLETE has been delivered: the handle's last event.
  bool shutdownTold = false;
  uint64_t resetCode = 0;  // for ResetPending
  uint64_t stopCode = 0;   // for StopPending
  // QUIC_PARAM_STREAM_PRIORITY: higher goes first. Changed only through the
  // send schedule, which files the stream by it.
  uint16_t priority = kDefaultPriority;
  SendQueue queue;
  // Receiving: bytes not consumed yet, the peer's FIN behind them, and the
  // application's say on delivery.
  ReceiveQueue inbox;
  bool finQueued = false;  // the peer's FIN arrived behind the inbox
  // ngtcp2 closed the stream while bytes (or the FIN) still waited for the
  // application: it ends once they are delivered.
  bool closedByPeer = false;
  bool receiveEnabled = true;  // StreamReceiveSetEnabled
  Delivery delivery = Delivery::Ready;
  // StreamReceiveComplete asked during or after the pending RECEIVE, for
  // the next round of the pass.
  std::optional<uint64_t> completion;

  // Bookkeeping of the session's lists.
  size_t index = 0;  // in the session's list of streams
  SessionStream* nextToSend = nullptr;
  SessionStream* prevToSend = nullptr;
  bool toSend = false;      // in the session's send schedule
  bool toComplete = false;  // in the session's list of streams with completions due
  bool toAbort = false;     // in the session's list of streams with aborts due
  bool toDeliver = false;   // in the session's list of streams with receives due
  bool toReap = false;      // in the session's list of streams to let go

 private:
  StreamSink* sink_;
};

}  // namespace tavo::engine
