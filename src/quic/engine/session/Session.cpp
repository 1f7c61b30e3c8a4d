/*
 * Drives one QUIC connection through ngtcp2 and GnuTLS, passing ngtcp2's callbacks on to the
 * stream set, the datagram channel, the closing state and the host. Every entry point that can
 * raise events opens a Change; events pile up in outbox_ and are delivered only when the outermost
 * Change ends. receive, expire and writeInto also open a Reentrancy scope, so requestWork inside
 * them asks the running pass instead of the host. phase_ moves from Idle or Accepting through
 * Handshake and Connected (or Refused, or ShuttingDown) to Closed, where only closing_ still
 * answers.
 */
#include "Session.h"

#include <algorithm>
#include <utility>

#include "ConnectionId.h"
#include "ErrorMap.h"
#include "Random.h"
#include "TransportSetup.h"

namespace tavo::engine {
namespace {

// ngtcp2 hands back the this passed at connection creation as user, and the stream pointer as
// sdata, which may be null; callers that need a stream check it.
Session* self(void* user) { return static_cast<Session*>(user); }
SessionStream* stream(void* sdata) { return static_cast<SessionStream*>(sdata); }

}  // namespace

// A client waits in Idle for startClient; a server session is made for an incoming Initial and
// starts Accepting.
Session::Session(Role role, SessionHost& host, Random& random)
    : role_(role),
      host_(host),
      random_(random),
      phase_(role == Role::Client ? Phase::Idle : Phase::Accepting) {}

// conn_ is reset to null when creation fails, so only a made connection is deleted.
Session::~Session() {
  if (conn_) ngtcp2_conn_del(conn_);
}

Session::Change::~Change() {
  // Nested Changes only count down; the outermost one delivers.
  if (--s_.changing_ > 0) return;
  s_.collectDatagramEvents();
  // A handler that calls in while a drain runs leaves its events to that drain, except for
  // Delivery::All, or its own stream's events with Delivery::Stream.
  if (!s_.outbox_.draining() || delivery_ == Delivery::All) {
    s_.outbox_.drain();
  } else if (delivery_ == Delivery::Stream) {
    s_.outbox_.drainFor(*stream_);
  }
  // Once every last event is delivered: a handler's call leaves its own for
  // the drain that runs it.
  if (s_.retireDue_ && s_.outbox_.empty()) s_.streams_.retireAll();
}

void Session::tell(ConnectionEvent::Kind event) {
  if (closeTold_) return;
  // Set as SHUTDOWN_COMPLETE is queued, so it is the last event the application is told.
  if (std::holds_alternative<ConnectionEvent::ShutdownComplete>(event)) closeTold_ = true;
  outbox_.push(ConnectionEvent{std::move(event)});
}

void Session::deliver(SessionStream& s, const StreamEvent& event) {
  // A stream let go of meanwhile (its connection torn down from a handler)
  // has no sink to tell any more.
  if (!s.retired() && s.sink()) s.sink()->onEvent(event);
}

// ---------------------------------------------------------------------------
// Setting up

void Session::fillCallbacks(ngtcp2_callbacks* cb) const {
  TransportSetup::fillCryptoCallbacks(role_ == Role::Server, cb);
  // Only the server reports retired connection IDs, so the host can stop routing them.
  if (role_ == Role::Server) cb->remove_connection_id = cbRemoveCid;
  cb->get_path_challenge_data = cbPathChallengeData;
  cb->rand = cbRand;
  cb->get_new_connection_id = cbNewCid;
  cb->handshake_completed = cbHandshakeCompleted;
  cb->recv_stream_data = cbRecvStreamData;
  cb->acked_stream_data_offset = cbAcked;
  cb->stream_open = cbStreamOpen;
  cb->stream_close = cbStreamClose;
  cb->stream_reset = cbStreamReset;
  cb->extend_max_local_streams_bidi = cbExtendMaxStreams;
  cb->extend_max_local_streams_uni = cbExtendMaxStreams;
  cb->extend_max_stream_data = cbExtendMaxStreamData;
  cb->recv_datagram = cbRecvDatagram;
  cb->ack_datagram = cbAckedDatagram;
  cb->lost_datagram = cbLostDatagram;
}

ngtcp2_cid Session::randomCid() {
  ngtcp2_cid cid;
  cid.datalen = kConnectionIdLength;
  random_.fill(cid.data, kConnectionIdLength);
  return cid;
}

ngtcp2_path Session::pathTo(const Address& remote) const {
  return ngtcp2_path{local_.view(), remote.view(), nullptr};
}

Status Session::startClient(const SessionConfig& config, const Address& local,
                            const Address& remote, const std::string& sni,
                            const std::string& verifyHost, uint64_t nowNs) {
  // A second call fails because phase_ leaves Idle just below.
  if (role_ != Role::Client || phase_ != Phase::Idle) return Status::InvalidState;
  Change change(*this);
  // Started from here on, even when setup fails: the close then ends it.
  phase_ = Phase::Handshake;
  const ngtcp2_cid dcid = randomCid();
  NgSetup setup = beginSetup(config.transport, local, remote, nowNs);
  // The second argument is false here and true in the server's setConfiguration.
  if (config.openQlog) qlog_.setSink(config.openQlog(scid_, false));
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid_, &setup.path, NGTCP2_PROTO_VER_V1,
                             &setup.callbacks, &setup.settings, &setup.params, nullptr,
                             this) != 0) {
    // Left null so the destructor and the other paths see no connection.
    conn_ = nullptr;
    return Status::OutOfMemory;
  }
  // Asked before TLS is set up because initClient takes the answer.
  const bool early = resumption_.offersEarlyData(config.alpns);
  if (!tls_.initClient(config, sni, verifyHost, early, getConn, this)) return Status::TlsError;
  tls_.setKeyLog(config.keyLog);
  tls_.onTicket(onTicketHook);
  // The stored ticket needs both the TLS session and the connection, so it is applied after both
  // exist.
  if (!resumption_.apply(tls_, conn_)) return Status::TlsError;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.session());
  applyTransport();
  // The first Initial is written by a pass, not here.
  requestWork();
  return Status::Success;
}

Status Session::setResumptionTicket(std::span<const uint8_t> bytes) {
  // A ticket can be set only before startClient.
  if (role_ != Role::Client || phase_ != Phase::Idle) return Status::InvalidState;
  return resumption_.setTicket(bytes);
}

void Session::onTicketHook(void* user) {
  Session* s = self(user);
  if (s->phase_ == Phase::Closed) return;
  if (auto ticket = Resumption::makeTicket(s->tls_, s->conn_))
    s->tell(ConnectionEvent::TicketReceived{std::move(*ticket)});
}

bool Session::acceptInitial(const std::vector<std::string>& alpns,
                            const TransportSettings& transport, const uint8_t* data, size_t length,
                            const Address& local, const Address& remote, uint64_t nowNs) {
  // One Initial per server session: a connection already made means this one accepted before.
  if (role_ != Role::Server || conn_ != nullptr) return false;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, length) != 0) return false;
  // Kept because the transport parameters are built twice (here and in setConfiguration) and each
  // needs original_dcid.
  originalDcid_ = hd.dcid;
  NgSetup setup = beginSetup(transport, local, remote, nowNs);
  setup.settings.token = hd.token;
  setup.settings.qlog.odcid = hd.dcid;
  // Whether the application wants the qlog is known once it configures the
  // connection.
  qlog_.hold();
  setup.params.original_dcid = originalDcid_;
  setup.params.stateless_reset_token_present = 1;
  // The host derives the stateless reset token for scid_.
  host_.resetToken(scid_, setup.params.stateless_reset_token);
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid_, &setup.path, hd.version, &setup.callbacks,
                             &setup.settings, &setup.params, nullptr, this) != 0) {
    conn_ = nullptr;
    return false;
  }
  // TLS is set up after the connection because the native handle is set on conn_ next.
  if (!tls_.initServer(alpns, getConn, this, onClientHelloHook)) return false;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.session());
  // Both the client's chosen destination ID and our own route to this session.
  host_.onConnectionIdIssued(originalDcid_);
  host_.onConnectionIdIssued(scid_);
  return true;
}

Session::NgSetup Session::beginSetup(const TransportSettings& transport, const Address& local,
                                     const Address& remote, uint64_t nowNs) {
  // startNs_ is the base of handshakeTimeUs in statistics.
  nowNs_ = startNs_ = nowNs;
  transport_ = transport;
  local_ = local;
  remote_ = remote;
  scid_ = randomCid();
  NgSetup setup;
  setup.path = pathTo(remote_);
  fillCallbacks(&setup.callbacks);
  TransportSetup::fillSettings(transport_, nowNs, random_, &setup.settings);
  setup.settings.qlog.write = cbQlog;
  TransportSetup::fillParams(transport_, &setup.params);
  return setup;
}

Status Session::setConfiguration(const SessionConfig& config) {
  // Once per server session: after acceptInitial made conn_, and while no credentials are set.
  if (role_ != Role::Server || credentials_ != nullptr || conn_ == nullptr)
    return Status::InvalidState;
  if (config.credentials == nullptr) return Status::InvalidParameter;
  credentials_ = config.credentials;
  transport_ = config.transport;
  if (!tls_.setCredentials(credentials_)) return Status::TlsError;
  if (config.resumption && !tls_.enableResumption(*config.resumption)) return Status::TlsError;
  tls_.setKeyLog(config.keyLog);
  // A null sink drops the qlog held since acceptInitial.
  qlog_.release(config.openQlog ? config.openQlog(scid_, true) : nullptr);
  ngtcp2_transport_params params;
  TransportSetup::fillParams(transport_, &params);
  params.original_dcid = originalDcid_;
  params.stateless_reset_token_present = 1;
  // The parameters are rebuilt from the application's transport, so the values from acceptInitial
  // are set again.
  host_.resetToken(scid_, params.stateless_reset_token);
  if (ngtcp2_conn_set_local_transport_params(conn_, &params) != 0) return Status::InvalidState;
  applyTransport();
  return Status::Success;
}

void Session::applyTransport() {
  // ngtcp2 0.12 sends a keep-alive PING that falls due before the handshake
  // is done in a 0-RTT packet too short to protect, and aborts the process
  // on its own assertion (a server that does not answer a resumed client
  // for a while). With early data the keep-alive starts with CONNECTED.
  if (resumption_.earlyData() == Resumption::EarlyData::Attempted) return;
  // Example: 15000 ms becomes 15000 * NGTCP2_MILLISECONDS nanoseconds; 0 or less leaves the
  // keep-alive unset.
  if (transport_.keepAliveIntervalMs > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, uint64_t(transport_.keepAliveIntervalMs) * NGTCP2_MILLISECONDS);
}

// ---------------------------------------------------------------------------
// ngtcp2 and GnuTLS callbacks

ngtcp2_conn* Session::getConn(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->conn_; }

void Session::cbRand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx* ctx) {
  // The context's native handle is cast to a Random and used as one.
  static_cast<Random*>(ctx->native_handle)->fill(dest, length);
}

int Session::cbNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user) {
  Session* s = self(user);
  // An ID of the length ngtcp2 asks for, with a reset token from the host, and the host told to
  // route it.
  cid->datalen = length;
  s->random_.fill(cid->data, length);
  s->host_.resetToken(*cid, token);
  s->host_.onConnectionIdIssued(*cid);
  return 0;
}

int Session::cbRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  self(user)->host_.onConnectionIdRetired(*cid);
  return 0;
}

int Session::cbPathChallengeData(ngtcp2_conn*, uint8_t* data, void* user) {
  self(user)->random_.fill(data, NGTCP2_PATH_CHALLENGE_DATALEN);
  return 0;
}

int Session::onClientHelloHook(void* user, const TlsSession::ClientHello& hello) {
  return self(user)->onClientHello(hello);
}

int Session::onClientHello(const TlsSession::ClientHello& hello) {
  // Only the first ClientHello in Accepting counts; later calls pass through.
  if (phase_ != Phase::Accepting) return 0;
  if (hello.chosenAlpn.empty()) {
    // GnuTLS refuses with no_application_protocol; the application never
    // hears of the connection.
    phase_ = Phase::Refused;
    return 0;
  }
  const NewConnectionInfo info{ngtcp2_conn_get_negotiated_version(conn_),
                               local_,
                               remote_,
                               hello.alpnList,
                               hello.chosenAlpn,
                               hello.serverName};
  // The host's acceptance handler runs here and may set the configuration, which supplies
  // credentials_.
  const Status st = host_.onNewConnection(info);
  // A close made by the handler has already ended the session, so the handshake is aborted.
  if (phase_ == Phase::Closed) return -1;  // closed from inside the handler
  // Without credentials from the handler the handshake cannot go on, so the connection counts as
  // refused and the host is told.
  if (st != Status::Success || credentials_ == nullptr) {
    phase_ = Phase::Refused;
    host_.onRefused();
    return -1;
  }
  phase_ = Phase::Handshake;
  return 0;
}

int Session::cbHandshakeCompleted(ngtcp2_conn*, void* user) {
  Session* s = self(user);
  // When settle returns true, the stream set's earlyDataRejected runs; a non-zero result fails the
  // callback, and ngtcp2 reports the error to the read that got here.
  if (s->resumption_.settle(s->tls_, s->role_ == Role::Server) &&
      s->streams_.earlyDataRejected() != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  s->onHandshakeCompleted();
  return 0;
}

void Session::onHandshakeCompleted() {
  // nowNs_ holds the time of the input being processed.
  handshakeDoneNs_ = nowNs_;
  // A client that tried early data gets its keep-alive now and schedules the streams held back.
  if (role_ == Role::Client && resumption_.earlyData() != Resumption::EarlyData::None) {
    applyTransport();
    streams_.scheduleHeld();
  }
  // A ShuttingDown session stays so; only Handshake moves on.
  if (phase_ == Phase::Handshake) phase_ = Phase::Connected;
  tell(ConnectionEvent::Connected{resumption_.resumed(), tls_.negotiatedAlpn()});
  tellDatagramState();
  requestWork();
}

void Session::tellDatagramState() {
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
  // With no peer parameters the size is taken as 0.
  tell(ConnectionEvent::DatagramStateChanged{
      DatagramChannel::maxSendLength(peer ? peer->max_datagram_frame_size : 0)});
}

void Session::collectDatagramEvents() {
  // Datagram events are kept in the channel and moved into outbox_ in order here.
  for (auto& e : datagrams_.takeEvents()) {
    if (e.kind == DatagramChannel::Event::Kind::Received) {
      tell(ConnectionEvent::DatagramReceived{std::move(e.bytes)});
    } else {
      tell(ConnectionEvent::DatagramSendStateChanged{e.clientContext, e.state});
    }
  }
}

int Session::cbRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                              const uint8_t* data, size_t length, void* user, void* sdata) {
  // A false return from the stream set fails the read.
  if (!self(user)->streams_.onData(stream(sdata), flags, id, data, length))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Session::cbAcked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t length, void* user,
                     void* sdata) {
  // Example: offset 1000 and length 200 mean every byte below 1200 is acknowledged.
  if (SessionStream* s = stream(sdata)) self(user)->streams_.onAcked(*s, offset + length);
  return 0;
}

int Session::cbStreamOpen(ngtcp2_conn*, int64_t id, void* user) {
  self(user)->streams_.onOpened(id);
  return 0;
}

int Session::cbStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t code, void* user,
                           void* sdata) {
  self(user)->streams_.onClosed(stream(sdata), id, code);
  return 0;
}

int Session::cbStreamReset(ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void* user,
                           void* sdata) {
  if (SessionStream* s = stream(sdata)) self(user)->streams_.onReset(*s, code);
  return 0;
}

int Session::cbExtendMaxStreams(ngtcp2_conn*, uint64_t, void* user) {
  // More streams allowed: the pass's startWaiting can open the streams that waited.
  self(user)->requestWork();
  return 0;
}

void Session::cbQlog(void* user, uint32_t flags, const void* data, size_t length) {
  self(user)->qlog_.take(data, length, (flags & NGTCP2_QLOG_WRITE_FLAG_FIN) != 0);
}

int Session::cbRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t length,
                            void* user) {
  self(user)->datagrams_.onReceived(data, length);
  return 0;
}

int Session::cbAckedDatagram(ngtcp2_conn*, uint64_t id, void* user) {
  self(user)->datagrams_.onAcked(id);
  return 0;
}

int Session::cbLostDatagram(ngtcp2_conn*, uint64_t id, void* user) {
  self(user)->datagrams_.onLost(id);
  return 0;
}

int Session::cbExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user, void* sdata) {
  if (SessionStream* s = stream(sdata)) self(user)->streams_.onMoreCredit(*s);
  return 0;
}

// ---------------------------------------------------------------------------
// Input

void Session::receive(const Address& remote, const uint8_t* data, size_t length, uint64_t nowNs) {
  // A closed session only lets closing_ note the datagram; nothing is read.
  if (phase_ == Phase::Closed) {
    closing_.onDatagram(nowNs);
    return;
  }
  if (conn_ == nullptr) return;
  Reentrancy::Scope pass(pass_);
  Change change(*this);
  nowNs_ = nowNs;
  const ngtcp2_path path = pathTo(remote);
  ngtcp2_pkt_info pi{};
  // Counted before reading, so a packet that fails is counted too.
  traffic_.received(length);
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, length, nowNs);
  if (rv != 0) {
    // Any read error ends the connection through fail.
    fail(rv);
    return;
  }
  traffic_.noteLosses(conn_, qlog_.lostPackets());
  // Connection statistics are read only when probeCap_ watches.
  if (probeCap_.watching()) {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    probeCap_.afterReceive(stat);
  }
}

void Session::expire(uint64_t nowNs) {
  if (phase_ == Phase::Closed) {
    closing_.expire(nowNs);
    return;
  }
  if (conn_ == nullptr) return;
  Reentrancy::Scope pass(pass_);
  Change change(*this);
  nowNs_ = nowNs;
  const int rv = ngtcp2_conn_handle_expiry(conn_, nowNs);
  if (rv != 0) {
    fail(rv);
    return;
  }
  traffic_.noteLosses(conn_, qlog_.lostPackets());
  // Probe and path-size checks run only on an established connection.
  if (phase_ == Phase::Connected) {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    probeCap_.afterExpiry(stat, ngtcp2_conn_get_pto(conn_), nowNs);
    mtuGuard_.afterExpiry(stat);
  }
}

void Session::pathUnreachable() {
  // Idle has nothing to end, and Closed has ended already.
  if (phase_ == Phase::Closed || phase_ == Phase::Idle) return;
  Change change(*this);
  transportShutdown(Status::Unreachable, 0);
  // false: the peer acknowledged nothing.
  completeShutdown(false);
}

uint64_t Session::deadline() const {
  if (phase_ == Phase::Closed) return closing_.deadline();
  if (conn_ == nullptr) return UINT64_MAX;
  // The earlier of ngtcp2's expiry and probeCap_'s own deadline.
  return std::min(ngtcp2_conn_get_expiry(conn_), probeCap_.deadline());
}

// ---------------------------------------------------------------------------
// A pass

void Session::requestWork() {
  // Inside a pass the work is asked of that pass; outside, the host is asked to run one.
  if (pass_.active()) {
    pass_.ask();
  } else {
    host_.requestPass();
  }
}

void Session::process(uint64_t nowNs) {
  Reentrancy::Scope pass(pass_);
  Change change(*this);
  nowNs_ = nowNs;
  // A shutdown asked for runs here, inside a pass.
  if (conn_ && phase_ == Phase::ShuttingDown) {
    appShutdown();
  } else if (conn_ && phase_ != Phase::Closed) {
    // Aborts come after starting: an asked-for reset goes only once its stream has an id.
    streams_.reopenRejected();
    streams_.startWaiting();
    streams_.applyAborts();
    if (phase_ == Phase::Connected) streams_.updateIdealSendBuffer();
  }
  // Delivery and completion run in every phase, so a closed session still tells its streams' last
  // events.
  streams_.deliverDue();
  streams_.completeDue();
}

Session::WriteResult Session::write(PacketBatch& batch, uint64_t nowNs) {
  // Counted once here, whoever wrote them: a close, a repeated probe, a
  // datagram or ngtcp2's own packets.
  const size_t from = batch.count();
  const WriteResult r = writeInto(batch, nowNs);
  traffic_.sent(batch, from);
  return r;
}

Session::WriteResult Session::writeInto(PacketBatch& batch, uint64_t nowNs) {
  Reentrancy::Scope pass(pass_);
  Change change(*this);
  nowNs_ = nowNs;
  // Due close packets go first, even when the session is closed.
  closing_.takeDue(batch, remote_);
  if (conn_ == nullptr || phase_ == Phase::Closed || phase_ == Phase::Idle)
    return WriteResult::Idle;
  probeCap_.takeRepeats(batch, remote_);
  const size_t first = batch.count();
  int liberr = 0;
  // The buffer takes the largest datagram (PMTUD probes); ngtcp2 keeps the
  // others to the validated path size.
  const size_t largest = mtuGuard_.maxDatagram(ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  // Datagrams go ahead of stream data: they carry the newest samples.
  DatagramChannel::Result d = DatagramChannel::Result::Idle;
  if (phase_ == Phase::Connected && datagrams_.hasQueued())
    d = datagrams_.write(conn_, batch, largest, nowNs, &liberr);
  PacketWriter::Result r;
  if (d == DatagramChannel::Result::Failed) {
    r = PacketWriter::Result::Failed;
  } else if (d == DatagramChannel::Result::Full) {
    r = PacketWriter::Result::Full;
  } else {
    // A client still trying early data has the writer limit what it sends.
    const bool earlyOnly =
        role_ == Role::Client && resumption_.earlyData() == Resumption::EarlyData::Attempted;
    r = writer_.write(conn_, batch, largest, nowNs, earlyOnly, &liberr);
  }
  probeCap_.wrote(batch, first, nowNs);
  // Full: the batch has no room, so the caller writes again later.
  if (r == PacketWriter::Result::Full) return WriteResult::Full;
  if (r == PacketWriter::Result::Failed) {
    fail(liberr);
    if (closing_.due()) return WriteResult::Full;  // the close goes next
    return WriteResult::Idle;
  }
  // Only after a write without failure.
  ngtcp2_conn_update_pkt_tx_time(conn_, nowNs);
  return WriteResult::Idle;
}

// ---------------------------------------------------------------------------
// Application commands

void Session::shutdown(bool silent, uint64_t errorCode) {
  // The first request wins; later ones and requests after closing are ignored.
  if (phase_ == Phase::Closed || shutdown_) return;
  shutdown_ = ShutdownRequest{silent, errorCode, false};
  // Never started: nothing is written or told.
  if (phase_ == Phase::Idle) {
    phase_ = Phase::Closed;
    return;
  }
  phase_ = Phase::ShuttingDown;
  requestWork();
}

void Session::closeFromApp(uint64_t nowNs) {
  if (phase_ == Phase::Idle) {
    phase_ = Phase::Closed;  // never started: nothing to tell
    return;
  }
  if (phase_ == Phase::Closed) return;
  // Every pending event is delivered as this Change ends, even inside a running drain.
  Change change(*this, Change::Delivery::All);
  // The closing period runs from now: from the last event's time, a quiet
  // connection's would be over before its close went out.
  nowNs_ = std::max(nowNs_, nowNs);
  // appClose true makes SHUTDOWN_COMPLETE report an application close.
  shutdown_ = ShutdownRequest{true, 0, true};
  // The peer is told with CONNECTION_CLOSE (application error 0) once the
  // handshake is done. Before, this may be the server's acceptance handler,
  // with ngtcp2 reading the ClientHello and nothing to be written; the peer
  // then finds out by its idle time-out.
  if (conn_ && handshakeDoneNs_) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
    writeClose(error);
  }
  completeShutdown(false);
}

// ---------------------------------------------------------------------------
// Ending

void Session::fail(int liberr) {
  if (phase_ == Phase::Closed) return;
  // Draining means the peer closed: its close frame gives the cause, and true tells
  // SHUTDOWN_COMPLETE the peer acknowledged.
  if (liberr == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn_, &error);
    if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      tellCause(ConnectionEvent::ShutdownByPeer{error.error_code});
    } else {
      transportShutdown(ErrorMap::statusForPeerClose(error), error.error_code);
    }
    completeShutdown(true);
    return;
  }
  // Errors for which no CONNECTION_CLOSE is owed end the connection with nothing written.
  if (!ErrorMap::closeIsOwed(liberr)) {
    transportShutdown(ErrorMap::statusForLocalError(liberr, 0, false), 0);
    completeShutdown(false);
    return;
  }
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  uint8_t alert = 0;
  // A crypto error is reported to the peer as the TLS alert GnuTLS raised.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  }
  writeClose(error);
  // The status depends on whether the server had refused the connection.
  transportShutdown(ErrorMap::statusForLocalError(liberr, alert, phase_ == Phase::Refused),
                    error.error_code);
  completeShutdown(false);
}

void Session::transportShutdown(Status status, uint64_t code) {
  tellCause(ConnectionEvent::ShutdownByTransport{status, code});
}

void Session::tellCause(ConnectionEvent::Kind cause) {
  tell(std::move(cause));
  // Two settled steps: why, delivered now, then the streams' ends. Told why
  // first, the application takes the refusals of its streams' sends for the
  // connection's end. Inside a handler's call, the running drain tells it.
  if (changing_ != 1 || outbox_.draining()) return;
  const int changing = std::exchange(changing_, 0);
  collectDatagramEvents();
  outbox_.drain();
  changing_ = changing;
}

void Session::writeClose(const ngtcp2_connection_close_error& error) {
  // At most one close is written; ngtcp2's closing or draining period means one is under way.
  if (conn_ == nullptr || phase_ == Phase::Closed || ngtcp2_conn_is_in_closing_period(conn_) ||
      ngtcp2_conn_is_in_draining_period(conn_))
    return;
  closing_.beginWith(conn_, error, nowNs_);
}

void Session::appShutdown() {
  // A silent shutdown ends the connection without telling the peer.
  if (!shutdown_->silent && conn_) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(&error, shutdown_->code, nullptr, 0);
    writeClose(error);
  }
  completeShutdown(false);
}

void Session::completeShutdown(bool peerAcknowledged) {
  // Runs once; every later path that ends the connection finds Closed.
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  // Datagrams are canceled and streams finished before SHUTDOWN_COMPLETE, which tell makes the
  // last event.
  datagrams_.cancelAll();
  collectDatagramEvents();
  host_.flushStreams();
  streams_.finishAll();
  tell(ConnectionEvent::ShutdownComplete{handshakeDoneNs_.has_value(), peerAcknowledged,
                                         shutdown_ && shutdown_->appClose});
}

// ---------------------------------------------------------------------------
// Streams

SessionStream& Session::openStream(StreamSink& sink, bool unidirectional) {
  return streams_.open(sink, unidirectional);
}

void Session::startStream(SessionStream& s) {
  Change change(*this);
  streams_.start(s);
}

void Session::send(SessionStream& s, std::span<SendChunk> chunks, bool start, bool fin) {
  Change change(*this);
  streams_.send(s, chunks, start, fin);
}

void Session::shutdownStream(SessionStream& s, StreamShutdown how, uint64_t errorCode) {
  Change change(*this);
  streams_.shutdown(s, how, errorCode);
}

void Session::closeStream(SessionStream& s) {
  // Only this stream's events are delivered inside a running drain.
  Change change(*this, Change::Delivery::Stream, &s);
  streams_.close(s);
}

void Session::setStreamPriority(SessionStream& s, uint16_t priority) {
  // No Change: a priority change raises no events.
  streams_.setPriority(s, priority);
}

void Session::receiveComplete(SessionStream& s, uint64_t length) {
  Change change(*this);
  streams_.receiveComplete(s, length);
}

void Session::setReceiveEnabled(SessionStream& s, bool enabled) {
  Change change(*this);
  streams_.setReceiveEnabled(s, enabled);
}

void Session::retireAll() {
  // Every stream's last events are delivered before any sink is let go of.
  retireDue_ = true;
  // retireDue_ is set before this Change, so its destructor retires the streams once the outbox
  // empties.
  Change change(*this, Change::Delivery::All);
  streams_.finishAll();
}

void Session::sendDatagram(std::vector<uint8_t> bytes, void* clientContext) {
  // No event may follow SHUTDOWN_COMPLETE.
  if (phase_ == Phase::Closed) return;
  datagrams_.queue(std::move(bytes), clientContext);
  requestWork();
}

void Session::reap() {
  // A drain still names streams in its entries.
  if (outbox_.draining() || changing_ > 0) return;
  streams_.reap();
}

void Session::onPeerStream(SessionStream& s) {
  host_.attachPeerStream(s);
  // The host attaches a sink before the event, which carries it.
  tell(ConnectionEvent::PeerStreamStarted{s.sink(), s.unidirectional});
}

SessionStatistics Session::statistics() const {
  SessionStatistics st;
  // Nanoseconds to microseconds: 25,000,000 ns gives 25,000 us.
  if (handshakeDoneNs_) st.handshakeTimeUs = (*handshakeDoneNs_ - startNs_) / 1000;
  // Live figures only while the connection exists and is open.
  if (conn_ && phase_ != Phase::Closed) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    st.rttUs = static_cast<uint32_t>(cs.smoothed_rtt / NGTCP2_MICROSECONDS);
    // UINT64_MAX means ngtcp2 has no RTT sample yet, reported as 0.
    st.minRttUs =
        static_cast<uint32_t>(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt / NGTCP2_MICROSECONDS);
    st.rttVarianceUs = static_cast<uint32_t>(cs.rttvar / NGTCP2_MICROSECONDS);
    st.congestionWindow = cs.cwnd;
    st.bytesInFlight = cs.bytes_in_flight;
  }
  traffic_.fill(&st);
  st.lostPackets = qlog_.lostPackets();
  resumption_.fill(&st);
  st.earlyStreamBytesReceived = streams_.earlyBytesReceived();
  return st;
}

}  // namespace tavo::engine
