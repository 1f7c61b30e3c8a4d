// One stream of a simulated connection: the StreamSink that hands its events
// to its connection's application, and what that application recorded about
// it. Owned by its SimConnection; single thread.
#pragma once

#include <cstdint>

#include "SessionStream.h"
#include "StreamSink.h"

namespace tavo::test {

class SimConnection;

class SimStream final : public engine::StreamSink {
 public:
  SimStream(SimConnection& owner, uint32_t number) : number(number), owner_(owner) {}

  void onEvent(const engine::StreamEvent& event) override;
  engine::ReceiveReply onReceive(const engine::ReceivedBytes& bytes) override;
  void sendClosed() override;
  void retired() override {
    state = nullptr;
    ++retiredCount;
  }

  engine::SessionStream* state = nullptr;
  const uint32_t number;  // the pattern's stream number

  // Sending (client).
  uint64_t queued = 0;     // handed to the session
  uint64_t completed = 0;  // SendComplete (not canceled)
  bool finQueued = false;
  bool aborted = false;  // this side aborted or stopped it
  int canceled = 0;
  // Receiving.
  uint64_t received = 0;
  uint64_t lastReceiveNs = 0;        // virtual time of the latest receive
  uint64_t mismatchAt = UINT64_MAX;  // first offset that was not the pattern's
  bool outOfOrder = false;
  bool peerFin = false;
  bool peerAborted = false;
  bool stopped = false;  // the peer asked us to stop (PeerReceiveAborted)
  bool sendDone = false;
  bool sendGraceful = false;
  bool shutdownComplete = false;
  int retiredCount = 0;
  // What the client's application handed over and got back: each send
  // completes once.
  uint64_t sends = 0;
  uint64_t sendCompletions = 0;
  int eventsAfterShutdown = 0;  // delivered after SHUTDOWN_COMPLETE
  // The session stopped taking sends while, to the application, the
  // connection was live: nobody had ended it and no end was told.
  bool sendClosedWhileLive = false;

 private:
  SimConnection& owner_;
};

}  // namespace tavo::test
