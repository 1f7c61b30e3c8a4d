// The handle of one QUIC connection: it ties the connection's Session (the
// protocol, with no I/O) to its PathDriver (socket, timer, sending) on one
// loop, hands the application's calls to the session, delivers the session's
// events to the application's handler, and decides when the object goes.
//
// Ownership (Handle.h): the application's handle holds one reference until
// ConnectionClose (an accepted connection's from NEW_CONNECTION on, handed
// over with that event); the engine holds one until the connection is torn
// down, once the handle is closed and the session has closed. Tearing down
// lets the session retire every stream (closing the handles the application
// left open); each stream holds the connection until it is freed. The object
// is freed on its loop.
//
// Threads: every member runs on the owning loop thread. The API layer posts
// calls there (or runs them inline when already on it). Application handlers
// are called from here, one at a time; a handler may call any API function,
// so the session records what is asked and applies it in its pass. Work
// asked for by tasks is applied by one processing pass after the loop's
// current batch of tasks.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Address.h"
#include "Configuration.h"
#include "EventLoop.h"
#include "Handle.h"
#include "PathDriver.h"
#include "PendingStreams.h"
#include "Session.h"
#include "Stream.h"

namespace tavo::engine {

class Binding;
class Registration;

class Connection : public Handle, private SessionHost, private PathDriver::User {
 public:
  // Which side of the connection this engine is.
  enum class Role : uint8_t { Client, Server };

  // A client connection, not yet started.
  Connection(Registration* registration, EventLoop* loop);
  // A server connection made by the shared port of a listener for a
  // client's first Initial; completes setup through acceptInitial().
  Connection(Registration* registration, Binding& binding, EventLoop* loop);

  EventLoop* loop() const { return loop_; }
  // Loop thread: ends a closing period at once (its registration closes);
  // nothing when the connection is not lingering.
  void endLinger();

  // ---- Application calls, on the loop thread ----------------------------
  // Client start to an already resolved address. Returns QUIC_STATUS_SUCCESS,
  // QUIC_STATUS_INVALID_STATE when started before (or closed), or a failure
  // when the socket, ngtcp2 or GnuTLS could not be set up.
  QUIC_STATUS start(Configuration* config, const Address& remote, const std::string& sni,
                    const std::string& verifyHost);
  void shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, uint64_t errorCode);
  // Silently ends a live connection (SHUTDOWN_COMPLETE with
  // AppCloseInProgress), completing every queued send of its streams as
  // canceled, then delivers nothing more and lets go of itself.
  void closeFromApp();
  QUIC_STATUS setConfiguration(Configuration* config);
  QUIC_STATUS getStatistics(QUIC_STATISTICS* stats);
  QUIC_STATUS getRemoteAddress(QUIC_ADDR* addr);
  // QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED: whether this client connection
  // offers DATAGRAM frames, whatever its configuration says. A server's
  // connection or a started one: QUIC_STATUS_INVALID_STATE.
  QUIC_STATUS setDatagramReceive(bool enabled);
  // QUIC_PARAM_CONN_RESUMPTION_TICKET (Session::setResumptionTicket); a
  // server's connection or a started one: QUIC_STATUS_INVALID_STATE.
  QUIC_STATUS setResumptionTicket(std::span<const uint8_t> bytes);

  // Any thread: a stream handle on this connection, holding its one
  // reference (the application's, or the one the peer's start hands over).
  // A stream the application opens then waits for the session (Stream::open;
  // a close adopts the waiting ones too, so a close that runs ahead of them
  // still finds every stream).
  Stream* newStream(bool unidirectional, bool local);
  // Any thread: queues a datagram for takeDatagrams(); true when the queue
  // was empty (the caller posts a task that takes it). A close takes them
  // too, so a DatagramSend that returned ahead of ConnectionClose gets its
  // final event before the close returns.
  bool queueDatagram(std::vector<uint8_t> bytes, void* clientContext);
  void takeDatagrams();

  // Caller-thread view of whether the connection can still take work.
  std::atomic<bool> finished{false};
  std::atomic<bool> started{false};
  // The largest datagram the peer takes (DATAGRAM_STATE_CHANGED); 0: none.
  std::atomic<uint16_t> datagramMaxSend{0};

  // ---- Server side, for the binding that made the connection -------------
  // Sets up the server side from the client's first Initial, which the
  // binding then delivers to the path returned. Null when the packet or
  // setup is refused; the caller then calls abandon().
  PathDriver* acceptInitial(const uint8_t* data, size_t length, const Address& remote);
  // Lets go of a connection that acceptInitial() refused.
  void abandon();

 private:
  // One processing pass: the session's commands and completions, then the
  // packets it has, then the timer, the reaping of finished streams and,
  // once closed, the end of the object.
  void runPass();
  // Who holds the handle. Engine: an accepted connection not handed over
  // (or refused). AppClosed: the application closed it; the object goes
  // once the session has closed. Lingering: gone for the application, its
  // path kept to answer the peer until the session's closing period ends.
  // TornDown: gone but for references.
  enum class Custody : uint8_t { Engine, Application, AppClosed, Lingering, TornDown };
  // How a write ended.
  enum class Written : uint8_t { Done, Blocked, Yielded };

  ~Connection() override;
  void destroy() override;

  // SessionHost
  // Delivers the event as the API's to the application's handler (whose
  // status is ignored), once the engine has taken what it keeps of it.
  void onEvent(const ConnectionEvent& event) override;
  // Hands the connection to the application with NEW_CONNECTION; Success
  // when its listener's handler accepted it, ConnectionRefused otherwise.
  Status onNewConnection(const NewConnectionInfo& info) override;
  void onRefused() override;
  // The handle of the peer's stream; the application gets it with
  // PEER_STREAM_STARTED.
  void attachPeerStream(SessionStream& stream) override;
  void flushStreams() override { pending_.adopt(); }
  void onConnectionIdIssued(const ngtcp2_cid& cid) override;
  void onConnectionIdRetired(const ngtcp2_cid& cid) override;
  void resetToken(const ngtcp2_cid& cid, uint8_t* token) override;
  void requestPass() override;

  // PathDriver::User
  void onDatagram(const UdpSocket::Datagram& datagram, uint64_t nowNs) override;
  void onReceived() override { runPass(); }
  void onTimer() override;
  void onWritable() override { runPass(); }
  void onUnreachable() override;

  // Writes and sends what the session has, up to *budget packets, which it
  // counts down.
  Written writeOut(uint64_t nowNs, size_t* budget);
  // Sends the batch; false when the path took nothing more (full, or a
  // hard error, which is handled here).
  bool flushBatch(bool* blocked);
  // The end of every pass: timer, reaping, release of a closed connection's
  // I/O, and tearing down once nothing is left.
  void settle(uint64_t nowNs, Written written);
  void releaseIo();
  void tearDown();
  // A pass of a lingering connection: its close goes out as answers are
  // due, and the engine lets go once the closing period is over.
  void linger();

  Registration* registration_;
  const Role role_;
  Binding* binding_ = nullptr;  // the shared port of a server connection
  EventLoop* loop_;
  Ref<Configuration> config_;
  // setDatagramReceive(); empty: the configuration's choice. Loop thread.
  std::optional<bool> datagramReceive_;
  Custody custody_;
  Session session_;
  PathDriver driver_;
  bool passQueued_ = false;  // a processing pass waits in the loop's afterTasks()
  bool resumeDue_ = false;   // a pass yielded; the timer's next call goes on with it
  PendingStreams pending_{session_};
  std::mutex datagramMutex_;
  std::vector<std::pair<std::vector<uint8_t>, void*>> datagramsIn_;  // under datagramMutex_
};

}  // namespace tavo::engine
