// One end of a simulated connection: a Session run in virtual time, the host
// it needs, and the application of the run's workload (a client that opens
// streams and sends the pattern, a server that sinks or echoes). What the
// application saw is recorded for the test to check.
//
// Owned by its SimNetwork; single thread, virtual time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Address.h"
#include "PacketBatch.h"
#include "SeededRandom.h"
#include "Session.h"
#include "SimStream.h"
#include "SimWorkload.h"

namespace tavo::test {

class SimNetwork;

class SimConnection final : public engine::SessionHost {
 public:
  struct Record {
    bool connected = false;
    uint64_t events = 0;               // delivered to the application
    uint64_t eventsAfterComplete = 0;  // delivered after SHUTDOWN_COMPLETE
    // The close from inside a handler returned with SHUTDOWN_COMPLETE
    // delivered, as a close must.
    bool completeWhenCloseReturned = false;
    uint64_t connectedAtNs = 0;
    bool transportShutdown = false;
    engine::Status transportStatus = engine::Status::Success;
    bool peerShutdown = false;
    bool complete = false;
    bool closedByApplication = false;  // ended by its own shutdown or close
    uint64_t completeAtNs = 0;
    bool newConnection = false;   // a server asked to take the connection
    uint64_t lastProgressNs = 0;  // the latest receive of stream data
    uint64_t longestStallNs = 0;  // the longest time between receives once data flowed
    bool resumed = false;         // Connected::resumed
    std::vector<uint8_t> ticket;  // the latest TicketReceived
  };

  SimConnection(SimNetwork& network, engine::Session::Role role, uint64_t seed,
                const SimWorkload& workload);

  engine::Session& session() { return session_; }
  const Record& record() const { return record_; }
  const std::vector<std::unique_ptr<SimStream>>& streams() const { return streams_; }

  // Client: starts towards the server.
  void start(uint64_t nowNs);
  // Server: the first datagram of a connection; false when it is no Initial.
  bool accept(std::span<const uint8_t> datagram, uint64_t nowNs);
  void receive(std::span<const uint8_t> datagram, uint64_t nowNs);
  // The deadline came: expire the session if due, then a pass.
  void wake(uint64_t nowNs);
  // When to wake next (UINT64_MAX: never).
  [[nodiscard]] uint64_t deadline() const;

  // The client's streams are all done (or none were asked for).
  [[nodiscard]] bool streamsDone() const;
  // The client's application ended the connection itself.
  [[nodiscard]] bool closedByApplication() const { return shutdownAsked_ || closedAtTime_; }
  // The client's application closed it before its streams were done.
  [[nodiscard]] bool closedEarly() const { return closedAtTime_; }

  // Called by SimStream.
  void onStreamEvent(SimStream& s, const engine::StreamEvent& event);
  engine::ReceiveReply onStreamReceive(SimStream& s, const engine::ReceivedBytes& bytes);

 private:
  // SessionHost
  void onEvent(const engine::ConnectionEvent& event) override;
  engine::Status onNewConnection(const engine::NewConnectionInfo& info) override;
  void onRefused() override {}
  void attachPeerStream(engine::SessionStream& stream) override;
  void flushStreams() override {}
  void onConnectionIdIssued(const ngtcp2_cid& cid) override;
  void onConnectionIdRetired(const ngtcp2_cid& cid) override;
  void resetToken(const ngtcp2_cid& cid, uint8_t* token) override;
  void requestPass() override { passDue_ = true; }

  void pass(uint64_t nowNs);
  // When the client's application closes the connection (UINT64_MAX: not).
  [[nodiscard]] uint64_t closeDueAt() const;
  // Server: whether the application leaves the stream's bytes unread, and
  // when it next stops such a stream (UINT64_MAX: none left).
  [[nodiscard]] bool leavesUnread(const SimStream& s) const;
  [[nodiscard]] uint64_t dropDueAt() const;
  void dropUnreadDue(uint64_t nowNs);
  void openStreams();
  // Keeps up to a window of the stream's bytes handed to the session.
  void sendMore(SimStream& s);
  void received(SimStream& s, const engine::ReceivedBytes& bytes);
  // Counts an event as it arrives, and after its handler's work closes the
  // connection when the workload says so.
  void noteEvent();
  void closeIfDue();
  void onStreamEventOf(SimStream& s, const engine::StreamEvent& event);
  void checkDone();

  SimNetwork& network_;
  const engine::Session::Role role_;
  const SimWorkload workload_;
  SeededRandom random_;
  engine::SessionConfig config_;
  std::vector<std::unique_ptr<SimStream>> streams_;
  engine::Session session_;
  engine::PacketBatch batch_;
  Record record_;
  bool passDue_ = false;
  uint64_t nowNs_ = 0;
  int streamsDone_ = 0;
  bool shutdownAsked_ = false;
  bool closedAtTime_ = false;
  std::vector<bool> dropped_;  // by stream number: stopped with its unread bytes
};

}  // namespace tavo::test
