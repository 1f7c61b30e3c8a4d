// One stream of a Session: its identity, where it is in its life, and its
// two directions (SendHalf, ReceiveHalf), each of which owns its own state.
//
// A stream opened by the application starts Unstarted; StreamStart makes it
// Starting until ngtcp2 gives it an id (Open). A peer's stream is Open from
// its first frame. It is Ended once its last events have been told
// (finished on the wire, or with its connection), or EndedUnstarted when it
// ended before its start was asked for: a later start then tells those
// events. Retired: the session let go of it and only its memory is left,
// until the session's next reap.
//
// Who writes what: the stream set (StreamSet) its id, life and list
// memberships; the send schedule (SendSchedule) its priority and links;
// each direction its own fields.
// Owned by its Session's StreamSet; session thread only.
#pragma once

#include <cstdint>

#include "ReceiveHalf.h"
#include "SendHalf.h"
#include "StreamSink.h"

namespace tavo::engine {

// What Session::shutdownStream asks for; any combination.
struct StreamShutdown {
  bool graceful = false;      // a FIN after what is queued
  bool abortSend = false;     // RESET_STREAM
  bool abortReceive = false;  // STOP_SENDING
};

class SessionStream {
 public:
  static constexpr uint16_t kDefaultPriority = 0x7FFF;
  enum class Lifecycle : uint8_t { Unstarted, Starting, Open, EndedUnstarted, Ended, Retired };

  // A peer's stream gets its sink from the host (attach()) before any
  // event.
  SessionStream(StreamSink* sink, bool unidirectional, bool local);
  void attach(StreamSink& sink) { sink_ = &sink; }
  [[nodiscard]] StreamSink* sink() const { return sink_; }

  [[nodiscard]] bool hasId() const { return id_ >= 0; }
  // -1 until ngtcp2 gave the stream one.
  [[nodiscard]] int64_t id() const { return id_; }
  [[nodiscard]] bool ended() const {
    return lifecycle_ == Lifecycle::EndedUnstarted || lifecycle_ == Lifecycle::Ended ||
           lifecycle_ == Lifecycle::Retired;
  }
  [[nodiscard]] bool retired() const { return lifecycle_ == Lifecycle::Retired; }
  // Its start was asked for: by StreamStart (still waiting for its id),
  // or by a command on its way here.
  [[nodiscard]] bool startAsked() const {
    return lifecycle_ == Lifecycle::Starting || (sink_ != nullptr && sink_->startPending());
  }

  const bool unidirectional;
  const bool local;
  SendHalf send;
  ReceiveHalf recv;

 private:
  friend class StreamSet;
  friend class SendSchedule;

  int64_t id_ = -1;
  Lifecycle lifecycle_;
  // The application closed its handle: nothing more is told; the stream
  // goes once it has ended.
  bool appClosed_ = false;
  // SHUTDOWN_COMPLETE is told (in the outbox at least): nothing follows it.
  bool shutdownTold_ = false;
  StreamSink* sink_;

  // The stream set's lists.
  size_t index_ = 0;         // in the list of streams
  bool toComplete_ = false;  // completions due
  bool toAbort_ = false;     // a reset or stop due
  bool toDeliver_ = false;   // a receive completion or re-enabling due
  bool toReap_ = false;      // ended and closed: to retire at the next reap

  // The send schedule's.
  uint16_t priority_ = kDefaultPriority;
  bool toSend_ = false;
  SessionStream* nextToSend_ = nullptr;
  SessionStream* prevToSend_ = nullptr;
};

}  // namespace tavo::engine
