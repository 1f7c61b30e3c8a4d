// One QUIC connection's protocol, apart from any I/O: the ngtcp2 connection
// and its TLS session, the streams with their send queues, and the delivery
// of their events. Bytes and a time go in (a datagram with its path, a timer
// that expired, application commands); packets come out into a batch the
// caller supplies, with the time by which the session wants to be called
// again (deadline()). The session reads no clock, opens no socket and arms
// no timer: whoever runs it (the engine's connection with its path driver, a
// simulation in virtual time) does, so that a run replays exactly from its
// inputs and its Random.
//
// A pass. The caller runs process() then write() (sending the batch each
// time it fills), again while takeMoreWork() says more work was asked for,
// then arms its timer from deadline() and calls reap(). Commands may come at
// any point, from the caller or from inside a handler.
//
// State first, events after. Every member below that changes the session
// (an input, a pass, an application command) changes state and appends what
// must be told to the connection's outbox (Outbox.h); when the outermost
// change is complete, the outbox drains before the member returns. So no
// handler runs while ngtcp2 is on the stack or a change is half made. A
// handler's call into the session is a new command: it sees settled state,
// and its events are delivered after the handler returns, in order. The
// closes are the exception, synchronous for every caller: closeFromApp()
// delivers everything still waiting before it returns, closeStream() what
// its stream has waiting, its SHUTDOWN_COMPLETE last. A connection the
// transport or the peer ends does so in two settled steps: the cause is
// delivered, then the streams end and SHUTDOWN_COMPLETE follows.
// The one question asked mid-change is the server's acceptance
// (SessionHost::onNewConnection, while ngtcp2 reads the ClientHello): its
// handler configures, shuts down or closes the connection, and events it
// causes wait for the end of that read.
//
// Ownership: owns its streams (SessionStream), which live until the reap
// after they retire; references its host and Random, which outlive it.
// Threads: one thread at a time, the host's.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Address.h"
#include "ClosingPeriod.h"
#include "DatagramChannel.h"
#include "Outbox.h"
#include "PacketBatch.h"
#include "PacketWriter.h"
#include "PathMtuGuard.h"
#include "ProbeCap.h"
#include "QlogTap.h"
#include "Reentrancy.h"
#include "Resumption.h"
#include "SessionConfig.h"
#include "SessionHost.h"
#include "SessionStatistics.h"
#include "SessionStream.h"
#include "Status.h"
#include "StreamSet.h"
#include "TlsSession.h"
#include "TrafficCounters.h"

namespace tavo::engine {

class Random;

class Session : private StreamSet::Context, private Outbox::Delivery {
 public:
  enum class Role : uint8_t { Client, Server };
  enum class Phase : uint8_t {
    Idle,          // a client not started yet
    Accepting,     // a server before NEW_CONNECTION
    Refused,       // a server whose application refused the connection
    Handshake,     // started (or accepted); handshake under way
    Connected,     // handshake completed
    ShuttingDown,  // the application asked for a shutdown; applied at the next pass
    Closed,        // SHUTDOWN_COMPLETE told; nothing more goes out but a close
  };
  enum class WriteResult : uint8_t {
    Idle,  // nothing more may go now
    Full,  // the batch is full: send it and call again
  };

  Session(Role role, SessionHost& host, Random& random);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- Setting up ---------------------------------------------------------
  // Client: starts towards remote from local. The first packets go out at
  // the next write(). Returns Success, InvalidState when already started,
  // OutOfMemory or TlsError when ngtcp2 or GnuTLS refuse the setup (the
  // session is then started and ends at closeFromApp()). config's
  // credentials must outlive the session.
  Status startClient(const SessionConfig& config, const Address& local, const Address& remote,
                     const std::string& sni, const std::string& verifyHost, uint64_t nowNs);
  // Client, before startClient(): resume with a ticket from
  // ConnectionEvent::TicketReceived. When the ticket allows early data, the
  // stream data sent before the handshake is done and marked early
  // (SendChunk::early, as far as each stream's sends all allow it) goes in
  // 0-RTT packets, and again in 1-RTT when the server refuses it; other
  // tickets resume in 1-RTT and send nothing early. InvalidState for a
  // server or once started, InvalidParameter for bytes that are no ticket.
  // A ticket issued for an ALPN id the configuration does not offer is not
  // used.
  Status setResumptionTicket(std::span<const uint8_t> bytes);
  // Server: from the client's first Initial (the caller then passes the same
  // datagram to receive()). alpns: what this side serves, in its order of
  // preference. transport: what the connection is created with before the
  // application configures it (its congestion control stays). False when
  // the datagram is no acceptable Initial or setup failed; the session is
  // then unused.
  bool acceptInitial(const std::vector<std::string>& alpns, const TransportSettings& transport,
                     const uint8_t* data, size_t length, const Address& local,
                     const Address& remote, uint64_t nowNs);
  // Server: the application's configuration, from inside
  // SessionHost::onNewConnection. InvalidState for a client or a second
  // call, InvalidParameter without credentials, TlsError when GnuTLS
  // refuses them.
  Status setConfiguration(const SessionConfig& config);

  // ---- Input --------------------------------------------------------------
  // One datagram from remote.
  void receive(const Address& remote, const uint8_t* data, size_t length, uint64_t nowNs);
  // The deadline passed (a datagram may be due, or a time-out).
  void expire(uint64_t nowNs);
  // The path told us the peer cannot be reached (ICMP unreachable).
  void pathUnreachable();

  // ---- A pass -------------------------------------------------------------
  // Applies what commands asked for and completes sends.
  void process(uint64_t nowNs);
  // Writes packets into batch: first a close due (the first one, or an
  // answer in the closing period), then what ngtcp2 may send now.
  WriteResult write(PacketBatch& batch, uint64_t nowNs);
  // Whether a handler asked for work during the pass; clears the record.
  bool takeMoreWork() { return pass_.takeAsked(); }
  // When the session wants expire() (UINT64_MAX: never); once closed, the
  // end of its closing period.
  [[nodiscard]] uint64_t deadline() const;
  // Lets go of the streams that are done and frees them; nothing while
  // the outbox drains (from inside a handler: the next reap does it).
  void reap();

  // ---- Application commands -----------------------------------------------
  // Ends the connection at the next pass: with CONNECTION_CLOSE carrying
  // the application's errorCode, or silently (the peer finds out by its
  // idle time-out).
  void shutdown(bool silent, uint64_t errorCode);
  // Ends a live connection at once (SHUTDOWN_COMPLETE with
  // appCloseInProgress), the peer told with application error 0 once the
  // handshake is done (before, it finds out by its idle time-out); every
  // queued send is completed as canceled. A session never started just
  // closes. nowNs: the time of the close, when its closing period starts.
  void closeFromApp(uint64_t nowNs);
  // A stream the application opened; Unstarted until startStream().
  SessionStream& openStream(StreamSink& sink, bool unidirectional);
  void startStream(SessionStream& s);
  // One StreamSend of one or more buffers; SEND_COMPLETE comes once every
  // byte of it is acknowledged (or canceled), with the last buffer's
  // context.
  void send(SessionStream& s, std::span<SendChunk> chunks, bool start, bool fin);
  void send(SessionStream& s, SendChunk chunk, bool start, bool fin) {
    send(s, std::span<SendChunk>(&chunk, 1), start, fin);
  }
  void shutdownStream(SessionStream& s, StreamShutdown how, uint64_t errorCode);
  // The application closed the stream's handle: no more events; sends not
  // yet completed are completed (canceled unless a FIN was asked for), an
  // open stream is aborted unless it was shut down gracefully.
  void closeStream(SessionStream& s);
  // The stream's priority: from the next packet on, s is served before
  // every stream of a lower priority and in turn with its equals.
  void setStreamPriority(SessionStream& s, uint16_t priority);
  // A block the application kept (ReceiveReply::pending) is done, length
  // of its bytes consumed (less: delivery waits for
  // setReceiveEnabled(true)). The rest is applied at the next pass.
  void receiveComplete(SessionStream& s, uint64_t length);
  // Stops or resumes the offers of received bytes; while stopped, the bytes wait in the
  // session and the peer is held back by flow control.
  void setReceiveEnabled(SessionStream& s, bool enabled);
  // Queues an unreliable datagram (DATAGRAM frame) for the next write; its
  // DatagramSendStateChanged events follow. Dropped without an event
  // once the connection has ended (SHUTDOWN_COMPLETE is the last event).
  void sendDatagram(std::vector<uint8_t> bytes, void* clientContext);
  // Lets go of every stream (the connection is torn down): each gets its
  // last events if it has not ended, delivered, then its sink's retired().
  void retireAll();

  // ---- State --------------------------------------------------------------
  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] bool closed() const { return phase_ == Phase::Closed; }
  // Closed by this side, and still answering the peer's datagrams with its
  // CONNECTION_CLOSE (ClosingPeriod); the caller keeps the path until then.
  [[nodiscard]] bool closing(uint64_t nowNs) const { return closed() && closing_.active(nowNs); }
  [[nodiscard]] bool started() const { return phase_ != Phase::Idle; }
  [[nodiscard]] const Address& remote() const { return remote_; }
  [[nodiscard]] SessionStatistics statistics() const;

 private:
  struct ShutdownRequest {
    bool silent = false;
    uint64_t code = 0;
    bool appClose = false;  // ConnectionClose on a live connection
  };

  // ngtcp2 callbacks: short adapters onto the members below.
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);
  static int onClientHelloHook(void* self, const TlsSession::ClientHello& hello);
  static void onTicketHook(void* self);
  static void cbRand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx* ctx);
  static int cbNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user);
  static int cbRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int cbPathChallengeData(ngtcp2_conn*, uint8_t* data, void* user);
  static int cbHandshakeCompleted(ngtcp2_conn*, void* user);
  static int cbRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                              const uint8_t* data, size_t length, void* user, void* sdata);
  static int cbAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length, void* user,
                     void* sdata);
  static int cbStreamOpen(ngtcp2_conn*, int64_t id, void* user);
  static int cbStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user,
                           void* sdata);
  static int cbStreamReset(ngtcp2_conn*, int64_t id, uint64_t finalSize, uint64_t code, void* user,
                           void* sdata);
  static int cbExtendMaxStreams(ngtcp2_conn*, uint64_t max, void* user);
  static int cbExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t max, void* user, void* sdata);
  static void cbQlog(void* user, uint32_t flags, const void* data, size_t length);
  static int cbRecvDatagram(ngtcp2_conn*, uint32_t flags, const uint8_t* data, size_t length,
                            void* user);
  static int cbAckedDatagram(ngtcp2_conn*, uint64_t id, void* user);
  static int cbLostDatagram(ngtcp2_conn*, uint64_t id, void* user);

  void fillCallbacks(ngtcp2_callbacks* cb) const;
  // What ngtcp2_conn_client_new and _server_new take, filled alike for
  // both roles.
  struct NgSetup {
    ngtcp2_path path;
    ngtcp2_callbacks callbacks;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
  };
  // Records the path, the transport and the start time, picks this side's
  // connection id, and fills the setup from them.
  NgSetup beginSetup(const TransportSettings& transport, const Address& local,
                     const Address& remote, uint64_t nowNs);
  ngtcp2_cid randomCid();
  ngtcp2_path pathTo(const Address& remote) const;
  void applyTransport();
  // Moves the datagram events collected so far into the outbox.
  void collectDatagramEvents();
  void tellDatagramState();
  // write() without the count of what it wrote.
  WriteResult writeInto(PacketBatch& batch, uint64_t nowNs);

  int onClientHello(const TlsSession::ClientHello& hello);
  void onHandshakeCompleted();

  // StreamSet::Context
  ngtcp2_conn* conn() override { return conn_; }
  [[nodiscard]] bool connectionClosed() const override { return phase_ == Phase::Closed; }
  // Asks for a pass: the next round of the one running, or a new one.
  void requestWork() override;
  void onPeerStream(SessionStream& s) override;

  // Outbox::Delivery
  void deliver(const ConnectionEvent& event) override { host_.onEvent(event); }
  void deliver(SessionStream& s, const StreamEvent& event) override;
  void offer(SessionStream& s) override { streams_.offer(s); }

  // One change of state from outside (an entry point). When the outermost
  // one ends, the outbox drains: everything, unless a drain runs already
  // (the change is a handler's call, whose events that drain delivers once
  // the handler returns). A close is synchronous: the connection's delivers
  // everything (All), a stream's what that stream has waiting (its
  // stream), whoever calls.
  class Change {
   public:
    enum class Delivery : uint8_t { Ordinary, All, Stream };
    explicit Change(Session& s, Delivery delivery = Delivery::Ordinary,
                    SessionStream* stream = nullptr)
        : s_(s), delivery_(delivery), stream_(stream) {
      ++s_.changing_;
    }
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    Session& s_;
    const Delivery delivery_;
    SessionStream* const stream_;
  };

  // Appends a connection event; nothing follows SHUTDOWN_COMPLETE.
  void tell(ConnectionEvent::Kind event);

  void fail(int liberr);
  void transportShutdown(Status status, uint64_t code);
  // Tells why the connection ends (the peer's close, or the transport's
  // reason), and delivers it before the end is carried out.
  void tellCause(ConnectionEvent::Kind cause);
  // Writes CONNECTION_CLOSE for the next write(); not once closing.
  void writeClose(const ngtcp2_connection_close_error& error);
  void appShutdown();
  void completeShutdown(bool peerAcknowledged);

  const Role role_;
  SessionHost& host_;
  Random& random_;
  Phase phase_;
  ngtcp2_conn* conn_ = nullptr;
  TlsSession tls_;
  TransportSettings transport_;
  gnutls_certificate_credentials_t credentials_ = nullptr;  // a server's, once configured
  Address local_;
  Address remote_;
  ngtcp2_cid originalDcid_{};
  ngtcp2_cid scid_{};
  uint64_t nowNs_ = 0;  // the latest time given

  Outbox outbox_{*this};
  StreamSet streams_{*this, outbox_};
  PacketWriter writer_{streams_.schedule(), streams_, role_ == Role::Client};

  Reentrancy pass_;         // a pass, a read or an expiry is running
  int changing_ = 0;        // Change scopes open
  bool closeTold_ = false;  // SHUTDOWN_COMPLETE is in the outbox
  // The connection is torn down: every change ends by letting go of the
  // streams, once their last events are delivered.
  bool retireDue_ = false;
  std::optional<ShutdownRequest> shutdown_;
  ClosingPeriod closing_;
  ProbeCap probeCap_;
  PathMtuGuard mtuGuard_;

  uint64_t startNs_ = 0;
  std::optional<uint64_t> handshakeDoneNs_;
  // ngtcp2 writes its last record when the destructor frees conn_.
  QlogTap qlog_;
  TrafficCounters traffic_;
  DatagramChannel datagrams_;
  Resumption resumption_;
};

}  // namespace tavo::engine
