// Where a session's stream delivers its events, and how the session reaches
// what the application asked for on the stream but has not handed over yet.
// The engine's stream handle is one; a simulation's recorder another.
//
// Called on the session's thread. onEvent and onReceive run application
// handlers, which may call back into the session (any application command,
// on this or another stream, or the close of the whole connection); the
// others run none.
#pragma once

#include "StreamEvent.h"

namespace tavo::engine {

class StreamSink {
 public:
  virtual ~StreamSink() = default;

  // Delivers one event.
  virtual void onEvent(const StreamEvent& event) = 0;
  // Offers received bytes; the reply says how many the application took.
  virtual ReceiveReply onReceive(const ReceivedBytes& bytes) = 0;
  // The application asked for the stream's start, and the request has not
  // reached the session yet.
  [[nodiscard]] virtual bool startPending() const { return false; }
  // Hands the session, now, the sends (and the start among them) that are
  // still on their way to it, so that they are completed before the
  // stream's last events.
  virtual void flushCommands() {}
  // The stream takes no more sends: it ended, was reset or the peer asked
  // it to stop.
  virtual void sendClosed() {}
  // The session is done with the stream; nothing is delivered afterwards
  // and the session's stream object goes away after this call.
  virtual void retired() = 0;
};

}  // namespace tavo::engine
