#include "Session.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "ConnectionId.h"
#include "ErrorMap.h"
#include "Random.h"
#include "TransportSetup.h"

namespace tavo::engine {
namespace {

Session* self(void* user) { return static_cast<Session*>(user); }
SessionStream* stream(void* sdata) { return static_cast<SessionStream*>(sdata); }

QUIC_STREAM_EVENT streamEvent(QUIC_STREAM_EVENT_TYPE type) {
  QUIC_STREAM_EVENT ev{};
  ev.Type = type;
  return ev;
}

}  // namespace

Session::Session(Role role, SessionHost& host, Random& random)
    : role_(role),
      host_(host),
      random_(random),
      phase_(role == Role::Client ? Phase::Idle : Phase::Accepting) {}

Session::~Session() {
  if (conn_) ngtcp2_conn_del(conn_);
}

// ---------------------------------------------------------------------------
// Setting up

void Session::fillCallbacks(ngtcp2_callbacks* cb) const {
  memset(cb, 0, sizeof(*cb));
  if (role_ == Role::Server) {
    cb->recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb->remove_connection_id = cbRemoveCid;
  } else {
    cb->client_initial = ngtcp2_crypto_client_initial_cb;
    cb->recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb->recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb->encrypt = ngtcp2_crypto_encrypt_cb;
  cb->decrypt = ngtcp2_crypto_decrypt_cb;
  cb->hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb->update_key = ngtcp2_crypto_update_key_cb;
  cb->delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb->delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb->get_path_challenge_data = cbPathChallengeData;
  cb->version_negotiation = ngtcp2_crypto_version_negotiation_cb;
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

QUIC_STATUS Session::startClient(const SessionConfig& config, const Address& local,
                                 const Address& remote, const std::string& sni,
                                 const std::string& verifyHost, uint64_t nowNs) {
  if (role_ != Role::Client || phase_ != Phase::Idle) return QUIC_STATUS_INVALID_STATE;
  // Started from here on, even when setup fails: the close then ends it.
  phase_ = Phase::Handshake;
  nowNs_ = startNs_ = nowNs;
  transport_ = config.transport;
  local_ = local;
  remote_ = remote;
  const ngtcp2_cid dcid = randomCid();
  scid_ = randomCid();
  const ngtcp2_path path = pathTo(remote_);
  ngtcp2_callbacks cb;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fillCallbacks(&cb);
  TransportSetup::fillSettings(transport_, nowNs, random_, &settings);
  TransportSetup::fillParams(transport_, &params);
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid_, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                             &params, nullptr, this) != 0) {
    conn_ = nullptr;
    return QUIC_STATUS_OUT_OF_MEMORY;
  }
  if (!tls_.initClient(config, sni, verifyHost, getConn, this)) return QUIC_STATUS_TLS_ERROR;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.session());
  applyTransport();
  requestWork();
  return QUIC_STATUS_SUCCESS;
}

bool Session::acceptInitial(const std::vector<std::string>& alpns, const uint8_t* data,
                            size_t length, const Address& local, const Address& remote,
                            uint64_t nowNs) {
  if (role_ != Role::Server || conn_ != nullptr) return false;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, length) != 0) return false;
  nowNs_ = startNs_ = nowNs;
  alpns_ = alpns;
  local_ = local;
  remote_ = remote;
  originalDcid_ = hd.dcid;
  scid_ = randomCid();
  const ngtcp2_path path = pathTo(remote_);
  ngtcp2_callbacks cb;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fillCallbacks(&cb);
  TransportSetup::fillSettings(transport_, nowNs, random_, &settings);
  settings.token = hd.token;
  TransportSetup::fillParams(transport_, &params);
  params.original_dcid = originalDcid_;
  params.stateless_reset_token_present = 1;
  host_.resetToken(scid_, params.stateless_reset_token);
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid_, &path, hd.version, &cb, &settings, &params,
                             nullptr, this) != 0) {
    conn_ = nullptr;
    return false;
  }
  if (!tls_.initServer(alpns_, getConn, this, onClientHelloHook)) return false;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.session());
  host_.onConnectionIdIssued(originalDcid_);
  host_.onConnectionIdIssued(scid_);
  return true;
}

QUIC_STATUS Session::setConfiguration(const SessionConfig& config) {
  if (role_ != Role::Server || credentials_ != nullptr || conn_ == nullptr)
    return QUIC_STATUS_INVALID_STATE;
  if (config.credentials == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  credentials_ = config.credentials;
  transport_ = config.transport;
  if (!tls_.setCredentials(credentials_)) return QUIC_STATUS_TLS_ERROR;
  ngtcp2_transport_params params;
  TransportSetup::fillParams(transport_, &params);
  params.original_dcid = originalDcid_;
  params.stateless_reset_token_present = 1;
  host_.resetToken(scid_, params.stateless_reset_token);
  if (ngtcp2_conn_set_local_transport_params(conn_, &params) != 0) return QUIC_STATUS_INVALID_STATE;
  applyTransport();
  return QUIC_STATUS_SUCCESS;
}

void Session::applyTransport() {
  if (transport_.keepAliveIntervalMs > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, uint64_t(transport_.keepAliveIntervalMs) * NGTCP2_MILLISECONDS);
}

// ---------------------------------------------------------------------------
// ngtcp2 and GnuTLS callbacks

ngtcp2_conn* Session::getConn(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->conn_; }

void Session::cbRand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx* ctx) {
  static_cast<Random*>(ctx->native_handle)->fill(dest, length);
}

int Session::cbNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user) {
  Session* s = self(user);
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
  if (phase_ != Phase::Accepting) return 0;
  // The server's preference order decides among what the client offered.
  std::string chosen;
  for (const auto& a : alpns_) {
    size_t i = 0;
    while (i < hello.alpnList.size() && chosen.empty()) {
      const size_t n = hello.alpnList[i];
      if (i + 1 + n <= hello.alpnList.size() &&
          a == std::string(reinterpret_cast<const char*>(&hello.alpnList[i + 1]), n))
        chosen = a;
      i += 1 + n;
    }
    if (!chosen.empty()) break;
  }
  if (chosen.empty()) {
    // GnuTLS refuses with no_application_protocol; the application never
    // hears of the connection.
    phase_ = Phase::Refused;
    return 0;
  }
  QUIC_NEW_CONNECTION_INFO info{};
  info.QuicVersion = ngtcp2_conn_get_negotiated_version(conn_);
  info.LocalAddress = reinterpret_cast<const QUIC_ADDR*>(&local_.storage);
  info.RemoteAddress = reinterpret_cast<const QUIC_ADDR*>(&remote_.storage);
  info.ClientAlpnListLength = static_cast<uint16_t>(hello.alpnList.size());
  info.ClientAlpnList = hello.alpnList.data();
  info.NegotiatedAlpnLength = static_cast<uint8_t>(chosen.size());
  info.NegotiatedAlpn = reinterpret_cast<const uint8_t*>(chosen.data());
  info.ServerNameLength = static_cast<uint16_t>(hello.serverName.size());
  info.ServerName = hello.serverName.c_str();
  const QUIC_STATUS st = host_.onNewConnection(info);
  if (phase_ == Phase::Closed) return -1;  // closed from inside the handler
  if (QUIC_FAILED(st) || credentials_ == nullptr) {
    phase_ = Phase::Refused;
    host_.onRefused();
    return -1;
  }
  phase_ = Phase::Handshake;
  return 0;
}

int Session::cbHandshakeCompleted(ngtcp2_conn*, void* user) {
  self(user)->onHandshakeCompleted();
  return 0;
}

void Session::onHandshakeCompleted() {
  handshakeDoneNs_ = nowNs_;
  if (phase_ == Phase::Handshake) phase_ = Phase::Connected;
  negotiatedAlpn_ = tls_.negotiatedAlpn();
  QUIC_CONNECTION_EVENT ev{};
  ev.Type = QUIC_CONNECTION_EVENT_CONNECTED;
  ev.CONNECTED.SessionResumed = 0;
  ev.CONNECTED.NegotiatedAlpnLength = static_cast<uint8_t>(negotiatedAlpn_.size());
  ev.CONNECTED.NegotiatedAlpn = reinterpret_cast<const uint8_t*>(negotiatedAlpn_.data());
  emit(ev);
  requestWork();
}

int Session::cbRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                              const uint8_t* data, size_t length, void* user, void* sdata) {
  self(user)->onRecv(stream(sdata), flags, id, offset, data, length);
  return 0;
}

void Session::onRecv(SessionStream* s, uint32_t flags, int64_t id, uint64_t offset,
                     const uint8_t* data, size_t length) {
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (s && length > 0) {
    QUIC_BUFFER buf{static_cast<uint32_t>(length), const_cast<uint8_t*>(data)};
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_RECEIVE);
    ev.RECEIVE.AbsoluteOffset = offset;
    ev.RECEIVE.TotalBufferLength = length;
    ev.RECEIVE.Buffers = &buf;
    ev.RECEIVE.BufferCount = 1;
    ev.RECEIVE.Flags = fin ? QUIC_RECEIVE_FLAG_FIN : QUIC_RECEIVE_FLAG_NONE;
    // Every return is taken as "all consumed": this table has no call to
    // hand back a partial receive later.
    s->emit(ev);
  }
  if (phase_ == Phase::Closed) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, length);
  ngtcp2_conn_extend_max_offset(conn_, length);
  if (s && fin && s->receiving()) {
    s->recv = SessionStream::RecvPhase::Finished;
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN);
    s->emit(ev);
    if (s->unidirectional && !s->local) endPeerUniStream(*s);
  }
}

int Session::cbAcked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t length, void* user,
                     void* sdata) {
  SessionStream* s = stream(sdata);
  if (s == nullptr) return 0;
  s->queue.markAcked(offset + length);
  self(user)->noteCompletions(*s);
  self(user)->requestWork();
  return 0;
}

int Session::cbStreamOpen(ngtcp2_conn*, int64_t id, void* user) {
  self(user)->onStreamOpen(id);
  return 0;
}

void Session::onStreamOpen(int64_t id) {
  const bool uni = (id & 0x2) != 0;
  streams_.push_back(std::make_unique<SessionStream>(nullptr, uni, false));
  SessionStream& s = *streams_.back();
  s.index = streams_.size() - 1;
  s.id = id;
  byId_[id] = &s;
  ngtcp2_conn_set_stream_user_data(conn_, id, &s);
  host_.onPeerStream(s);
}

int Session::cbStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t code, void* user,
                           void* sdata) {
  self(user)->onStreamClose(stream(sdata), id, code);
  return 0;
}

void Session::onStreamClose(SessionStream* s, int64_t id, uint64_t code) {
  if (s == nullptr) return;  // never ours, or already let go
  const bool remote = ngtcp2_conn_is_local_stream(conn_, id) == 0;
  if (remote && !s->ended()) returnCredit(id);
  byId_.erase(id);
  const bool allAcked = s->send == SessionStream::SendPhase::FinSent && s->queue.allAcked();
  if (s->send != SessionStream::SendPhase::Done && !allAcked) peerStoppedSending(*s, code);
  finishStream(*s, false);
}

void Session::returnCredit(int64_t id) {
  // One more stream for the peer for each one that ended, so the count
  // applies to concurrent streams, not to streams over time.
  if (id & 0x2) {
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  } else {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  }
}

void Session::peerStoppedSending(SessionStream& s, uint64_t code) {
  using P = SessionStream::SendPhase;
  if (s.send == P::None || s.send == P::Reset || s.send == P::Done) return;
  s.send = P::Reset;
  if (s.sink()) s.sink()->sendClosed();
  QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED);
  ev.PEER_RECEIVE_ABORTED.ErrorCode = code;
  s.emit(ev);
  cancelSends(s, true);
}

int Session::cbStreamReset(ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void* user,
                           void* sdata) {
  if (SessionStream* s = stream(sdata)) self(user)->onStreamReset(s, code);
  return 0;
}

void Session::onStreamReset(SessionStream* s, uint64_t code) {
  if (!s->receiving()) return;
  s->recv = SessionStream::RecvPhase::Finished;
  QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_PEER_SEND_ABORTED);
  ev.PEER_SEND_ABORTED.ErrorCode = code;
  s->emit(ev);
  if (s->unidirectional && !s->local) endPeerUniStream(*s);
}

void Session::endPeerUniStream(SessionStream& s) {
  // ngtcp2 0.12 never closes a peer's unidirectional stream: its close test
  // waits for an acknowledged FIN on a send side such a stream does not have.
  // So once the receive side is done the session ends the stream itself:
  // the peer gets its credit back (else it could never open more than the
  // initial count) and the application the stream's last events. ngtcp2
  // keeps only its own small record of the stream until the connection ends.
  if (s.ended() || phase_ == Phase::Closed) return;
  returnCredit(s.id);
  finishStream(s, false);
}

int Session::cbExtendMaxStreams(ngtcp2_conn*, uint64_t, void* user) {
  self(user)->requestWork();
  return 0;
}

int Session::cbExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user, void* sdata) {
  if (SessionStream* s = stream(sdata)) self(user)->schedule(*s);
  return 0;
}

// ---------------------------------------------------------------------------
// Input

void Session::receive(const Address& remote, const uint8_t* data, size_t length, uint64_t nowNs) {
  if (conn_ == nullptr || phase_ == Phase::Closed) return;
  Reentrancy::Scope pass(pass_);
  nowNs_ = nowNs;
  const ngtcp2_path path = pathTo(remote);
  ngtcp2_pkt_info pi{};
  recvBytes_ += length;
  ++recvPackets_;
  int rv;
  {
    Reentrancy::Scope inside(inNgtcp2_);
    rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, length, nowNs);
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  if (probeCap_.watching()) {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    probeCap_.afterReceive(stat);
  }
}

void Session::expire(uint64_t nowNs) {
  if (conn_ == nullptr || phase_ == Phase::Closed) return;
  Reentrancy::Scope pass(pass_);
  nowNs_ = nowNs;
  int rv;
  {
    Reentrancy::Scope inside(inNgtcp2_);
    rv = ngtcp2_conn_handle_expiry(conn_, nowNs);
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  if (phase_ == Phase::Connected) {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    probeCap_.afterExpiry(stat, ngtcp2_conn_get_pto(conn_), nowNs);
    mtuGuard_.afterExpiry(stat);
  }
}

void Session::pathUnreachable() {
  if (phase_ == Phase::Closed || phase_ == Phase::Idle) return;
  transportShutdown(QUIC_STATUS_UNREACHABLE, 0);
  completeShutdown(false);
}

uint64_t Session::deadline() const {
  if (conn_ == nullptr || phase_ == Phase::Closed) return UINT64_MAX;
  return std::min(ngtcp2_conn_get_expiry(conn_), probeCap_.deadline());
}

// ---------------------------------------------------------------------------
// A pass

void Session::requestWork() {
  if (pass_.active()) {
    pass_.ask();
  } else {
    host_.requestPass();
  }
}

void Session::process(uint64_t nowNs) {
  Reentrancy::Scope pass(pass_);
  nowNs_ = nowNs;
  if (conn_ && phase_ == Phase::ShuttingDown) {
    appShutdown();
  } else if (conn_ && phase_ != Phase::Closed) {
    startStreams();
    applyAborts();
  }
  // A stream's completions may add it again; the loop re-reads the size.
  for (size_t i = 0; i < completions_.size(); ++i) {
    SessionStream* s = completions_[i];
    s->toComplete = false;
    completeSends(*s);
  }
  completions_.clear();
}

Session::WriteResult Session::write(PacketBatch& batch, uint64_t nowNs) {
  Reentrancy::Scope pass(pass_);
  nowNs_ = nowNs;
  if (!closePacket_.empty() && !batch.full()) {
    memcpy(batch.space(), closePacket_.data(), closePacket_.size());
    batch.commit(closePacket_.size(), remote_);
    closePacket_.clear();
  }
  if (conn_ == nullptr || inNgtcp2_.active() || phase_ == Phase::Closed || phase_ == Phase::Idle)
    return WriteResult::Idle;
  probeCap_.takeRepeats(batch, remote_);
  const size_t first = batch.count();
  int liberr = 0;
  PacketWriter::Result r;
  {
    // A handler run while writing (a stream the peer stopped) may close the
    // connection, but must not write into it.
    Reentrancy::Scope inside(inNgtcp2_);
    // The buffer takes the largest datagram (PMTUD probes); ngtcp2 keeps the
    // others to the validated path size.
    const size_t largest = mtuGuard_.maxDatagram(ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
    r = writer_.write(conn_, batch, largest, nowNs, &liberr);
  }
  probeCap_.wrote(batch, first, nowNs);
  if (r == PacketWriter::Result::Full) return WriteResult::Full;
  if (r == PacketWriter::Result::Failed) {
    fail(liberr);
    if (!closePacket_.empty()) return WriteResult::Full;  // the close goes next
    return WriteResult::Idle;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, nowNs);
  return WriteResult::Idle;
}

void Session::startStreams() {
  while (!startQueue_.empty() && phase_ != Phase::Closed) {
    SessionStream& s = *startQueue_.front();
    int64_t id = -1;
    const int rv = s.unidirectional ? ngtcp2_conn_open_uni_stream(conn_, &id, &s)
                                    : ngtcp2_conn_open_bidi_stream(conn_, &id, &s);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // retried when the peer allows more
    startQueue_.pop_front();
    s.lifecycle = SessionStream::Lifecycle::Open;  // START_COMPLETE is told now
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_START_COMPLETE);
    if (rv != 0) {
      ev.START_COMPLETE.Status = QUIC_STATUS_INTERNAL_ERROR;
      s.emit(ev);
      cancelSends(s, true);
      finishStream(s, false);
      continue;
    }
    s.id = id;
    byId_[id] = &s;
    ev.START_COMPLETE.Status = QUIC_STATUS_SUCCESS;
    ev.START_COMPLETE.ID = static_cast<QUIC_UINT62>(id);
    ev.START_COMPLETE.PeerAccepted = 1;
    s.emit(ev);
    noteAborts(s);
    schedule(s);
  }
}

void Session::applyAborts() {
  using P = SessionStream::SendPhase;
  std::vector<SessionStream*> list;
  list.swap(aborts_);
  for (SessionStream* s : list) {
    s->toAbort = false;
    if (!s->hasId() || s->lifecycle == SessionStream::Lifecycle::Retired ||
        (s->ended() && s->appClosed))
      continue;
    if (phase_ == Phase::Closed) return;
    if (s->send == P::ResetPending) {
      s->send = P::Reset;
      if (s->sink()) s->sink()->sendClosed();
      ngtcp2_conn_shutdown_stream_write(conn_, s->id, s->resetCode);
      cancelSends(*s, true);
    }
    if (phase_ == Phase::Closed) return;
    if (s->recv == SessionStream::RecvPhase::StopPending) {
      s->recv = SessionStream::RecvPhase::Stopped;
      ngtcp2_conn_shutdown_stream_read(conn_, s->id, s->stopCode);
    }
  }
}

void Session::completeSends(SessionStream& s) {
  if (s.lifecycle == SessionStream::Lifecycle::Retired) return;
  void* context = nullptr;
  while (s.queue.nextCompletable(kSendBufferCap, &context)) {
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_SEND_COMPLETE);
    ev.SEND_COMPLETE.Canceled = 0;
    ev.SEND_COMPLETE.ClientContext = context;
    s.emit(ev);  // may queue more sends, or cancel the rest
  }
  if (s.send == SessionStream::SendPhase::FinSent && s.queue.allAcked()) {
    s.send = SessionStream::SendPhase::Done;
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE);
    ev.SEND_SHUTDOWN_COMPLETE.Graceful = 1;
    s.emit(ev);
  }
}

void Session::cancelSends(SessionStream& s, bool canceled) {
  void* context = nullptr;
  while (s.queue.nextUncompleted(&context)) {
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_SEND_COMPLETE);
    ev.SEND_COMPLETE.Canceled = canceled ? 1 : 0;
    ev.SEND_COMPLETE.ClientContext = context;
    s.emit(ev);
  }
}

void Session::schedule(SessionStream& s) {
  if (!s.hasId() || !s.sending() || s.ended()) return;
  if (s.queue.hasUnsent() || s.send == SessionStream::SendPhase::Finishing) schedule_.add(s);
}

void Session::noteCompletions(SessionStream& s) {
  if (s.toComplete) return;
  s.toComplete = true;
  completions_.push_back(&s);
}

void Session::noteAborts(SessionStream& s) {
  if (s.toAbort) return;
  if (s.send != SessionStream::SendPhase::ResetPending &&
      s.recv != SessionStream::RecvPhase::StopPending)
    return;
  s.toAbort = true;
  aborts_.push_back(&s);
}

// ---------------------------------------------------------------------------
// Application commands

void Session::shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, uint64_t errorCode) {
  if (phase_ == Phase::Closed || shutdown_) return;
  ShutdownRequest r;
  r.silent = (flags & QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT) != 0;
  r.code = errorCode;
  shutdown_ = r;
  if (phase_ == Phase::Idle) {
    phase_ = Phase::Closed;
    return;
  }
  phase_ = Phase::ShuttingDown;
  requestWork();
}

void Session::closeFromApp() {
  if (phase_ == Phase::Idle) {
    phase_ = Phase::Closed;  // never started: nothing to tell
    return;
  }
  if (phase_ == Phase::Closed) return;
  ShutdownRequest r;
  r.silent = true;
  r.appClose = true;
  shutdown_ = r;
  // The peer is told with CONNECTION_CLOSE (application error 0) unless
  // ngtcp2 is on the stack, where nothing may be written: then the peer
  // finds out by its idle time-out.
  if (conn_ && handshakeDoneNs_ && !inNgtcp2_.active()) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
    writeClose(error);
  }
  completeShutdown(false);
}

SessionStream& Session::openStream(StreamSink& sink, bool unidirectional) {
  streams_.push_back(std::make_unique<SessionStream>(&sink, unidirectional, true));
  SessionStream& s = *streams_.back();
  s.index = streams_.size() - 1;
  return s;
}

void Session::startStream(SessionStream& s) {
  using L = SessionStream::Lifecycle;
  if (s.appClosed || (s.lifecycle != L::Unstarted && s.lifecycle != L::EndedUnstarted)) return;
  if (phase_ == Phase::Closed || s.lifecycle == L::EndedUnstarted) {
    // Started after its end (or its connection's) reached the session: the
    // start is refused with the stream's last events.
    s.lifecycle = L::Starting;
    finishStream(s, phase_ == Phase::Closed);
    return;
  }
  s.lifecycle = L::Starting;
  startQueue_.push_back(&s);
  requestWork();
}

void Session::send(SessionStream& s, SendChunk chunk, bool start, bool fin) {
  if (s.appClosed || s.lifecycle == SessionStream::Lifecycle::Retired) return;
  if (s.send != SessionStream::SendPhase::Ready || phase_ == Phase::Closed || s.ended()) {
    // The stream ended (or its sending side did) while the call was on its
    // way here.
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_SEND_COMPLETE);
    ev.SEND_COMPLETE.Canceled = 1;
    ev.SEND_COMPLETE.ClientContext = chunk.clientContext;
    s.emit(ev);
    if (start) startStream(s);
    return;
  }
  s.queue.push(std::move(chunk));
  if (fin) s.send = SessionStream::SendPhase::Finishing;
  noteCompletions(s);
  schedule(s);
  // Started only now: START_COMPLETE may close the stream from its handler,
  // and this send must already be queued so that it is completed then.
  if (start) startStream(s);
  requestWork();
}

void Session::shutdownStream(SessionStream& s, QUIC_STREAM_SHUTDOWN_FLAGS flags,
                             uint64_t errorCode) {
  using P = SessionStream::SendPhase;
  // Sends made before this call go before its FIN or reset.
  if (s.sink()) s.sink()->flushCommands();
  if (s.ended()) return;
  if (flags & (QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE)) {
    if (s.send == P::Ready || s.send == P::Finishing || s.send == P::FinSent) {
      s.send = P::ResetPending;
      s.resetCode = errorCode;
    }
  } else if (flags & QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL) {
    if (s.send == P::Ready) {
      s.send = P::Finishing;
      schedule(s);
    }
  }
  if (flags & (QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE)) {
    if (s.recv == SessionStream::RecvPhase::Open) {
      s.recv = SessionStream::RecvPhase::StopPending;
      s.stopCode = errorCode;
    }
  }
  noteAborts(s);
  requestWork();
}

void Session::closeStream(SessionStream& s) {
  using P = SessionStream::SendPhase;
  if (s.appClosed || s.lifecycle == SessionStream::Lifecycle::Retired) return;
  if (s.sink()) s.sink()->flushCommands();
  if (!s.ended()) {
    if (s.lifecycle == SessionStream::Lifecycle::Unstarted &&
        !(s.sink() && s.sink()->startPending())) {
      // Never started: nothing on the wire, nothing to tell.
      s.lifecycle = SessionStream::Lifecycle::Ended;
    } else {
      if (s.send == P::Ready || s.send == P::ResetPending) {
        // Closing without a graceful shutdown aborts what is still queued.
        if (s.send == P::Ready) s.resetCode = 0;
        s.send = P::ResetPending;
        cancelSends(s, true);
      } else {
        // The bytes are the session's copies: the application's sends are
        // done, and the data and FIN still go out after the handle is gone.
        cancelSends(s, false);
      }
      if (s.recv == SessionStream::RecvPhase::Open) {
        s.recv = SessionStream::RecvPhase::StopPending;
        s.stopCode = 0;
      }
      noteAborts(s);
      QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE);
      ev.SHUTDOWN_COMPLETE.AppCloseInProgress = 1;
      ev.SHUTDOWN_COMPLETE.ConnectionShutdown = phase_ == Phase::Closed ? 1 : 0;
      s.emit(ev);
    }
  }
  s.appClosed = true;
  if (s.ended()) doom(s);
  requestWork();
}

// ---------------------------------------------------------------------------
// Ending

void Session::fail(int liberr) {
  if (phase_ == Phase::Closed) return;
  if (liberr == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn_, &error);
    if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      QUIC_CONNECTION_EVENT ev{};
      ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER;
      ev.SHUTDOWN_INITIATED_BY_PEER.ErrorCode = error.error_code;
      emit(ev);
    } else {
      transportShutdown(ErrorMap::statusForPeerClose(error), error.error_code);
    }
    completeShutdown(true);
    return;
  }
  if (!ErrorMap::closeIsOwed(liberr)) {
    transportShutdown(ErrorMap::statusForLocalError(liberr, 0, false), 0);
    completeShutdown(false);
    return;
  }
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  uint8_t alert = 0;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  }
  writeClose(error);
  transportShutdown(ErrorMap::statusForLocalError(liberr, alert, phase_ == Phase::Refused),
                    error.error_code);
  completeShutdown(false);
}

void Session::transportShutdown(QUIC_STATUS status, uint64_t code) {
  QUIC_CONNECTION_EVENT ev{};
  ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT;
  ev.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = status;
  ev.SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode = code;
  emit(ev);
}

void Session::writeClose(const ngtcp2_connection_close_error& error) {
  if (conn_ == nullptr || inNgtcp2_.active() || phase_ == Phase::Closed ||
      ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_))
    return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  closePacket_.resize(PacketBatch::kMaxPacketSize);
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &pi, closePacket_.data(),
      std::min(closePacket_.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_)), &error,
      nowNs_);
  closePacket_.resize(n > 0 ? size_t(n) : 0);
}

void Session::appShutdown() {
  if (!shutdown_->silent && conn_) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(&error, shutdown_->code, nullptr, 0);
    writeClose(error);
  }
  completeShutdown(false);
}

void Session::completeShutdown(bool peerAcknowledged) {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  startQueue_.clear();
  host_.flushStreams();
  // Pointers, not the vector: handlers may open streams meanwhile. No
  // stream is freed before the next reap.
  std::vector<SessionStream*> list;
  for (auto& s : streams_) list.push_back(s.get());
  for (SessionStream* s : list) {
    // Sends still on their way are completed as canceled before the
    // stream's last events.
    if (s->sink() && s->lifecycle != SessionStream::Lifecycle::Retired) s->sink()->flushCommands();
    finishStream(*s, true);
  }
  QUIC_CONNECTION_EVENT ev{};
  ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
  ev.SHUTDOWN_COMPLETE.HandshakeCompleted = handshakeDoneNs_ ? 1 : 0;
  ev.SHUTDOWN_COMPLETE.PeerAcknowledgedShutdown = peerAcknowledged ? 1 : 0;
  ev.SHUTDOWN_COMPLETE.AppCloseInProgress = shutdown_ && shutdown_->appClose ? 1 : 0;
  emit(ev);
}

void Session::finishStream(SessionStream& s, bool connectionShutdown) {
  using L = SessionStream::Lifecycle;
  using P = SessionStream::SendPhase;
  if (s.lifecycle == L::Ended || s.lifecycle == L::Retired) return;
  const bool startTold = s.lifecycle == L::Open;
  const bool startAsked =
      s.lifecycle == L::Starting || (s.sink() != nullptr && s.sink()->startPending());
  if (s.lifecycle != L::EndedUnstarted) {
    s.lifecycle = L::EndedUnstarted;
    std::erase(startQueue_, &s);
    schedule_.remove(s);
    // A queued send that starts the stream comes back here through the
    // start, which then delivers the events.
    if (s.sink()) s.sink()->flushCommands();
    if (s.lifecycle != L::EndedUnstarted) return;
  }
  if (s.sink()) s.sink()->sendClosed();
  if (!startTold && !startAsked) {
    // Never started: its events wait for a start, if one comes.
    if (s.appClosed) doom(s);
    return;
  }
  s.lifecycle = L::Ended;
  if (!startTold) {
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_START_COMPLETE);
    ev.START_COMPLETE.Status = QUIC_STATUS_ABORTED;
    s.emit(ev);
  }
  const bool graceful = s.send == P::Done || (s.send == P::FinSent && s.queue.allAcked());
  cancelSends(s, !graceful);
  if (s.send != P::Done && s.send != P::None) {
    s.send = P::Done;
    QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE);
    ev.SEND_SHUTDOWN_COMPLETE.Graceful = graceful ? 1 : 0;
    s.emit(ev);
  }
  QUIC_STREAM_EVENT ev = streamEvent(QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE);
  ev.SHUTDOWN_COMPLETE.ConnectionShutdown = connectionShutdown ? 1 : 0;
  ev.SHUTDOWN_COMPLETE.AppCloseInProgress = 0;
  s.emit(ev);
  if (s.appClosed) doom(s);
}

void Session::doom(SessionStream& s) {
  if (s.lifecycle == SessionStream::Lifecycle::Retired || s.toReap) return;
  s.toReap = true;
  doomed_.push_back(&s);
}

void Session::retire(SessionStream& s) {
  if (s.lifecycle == SessionStream::Lifecycle::Retired) return;
  // A started stream that has not ended yet (its start reached the session
  // after the connection ended) still gets its last events, as its
  // siblings did.
  finishStream(s, true);
  if (s.toReap) {
    s.toReap = false;
    std::erase(doomed_, &s);
  }
  if (s.hasId()) {
    auto it = byId_.find(s.id);
    if (it != byId_.end() && it->second == &s) {
      byId_.erase(it);
      if (conn_ && phase_ != Phase::Closed) ngtcp2_conn_set_stream_user_data(conn_, s.id, nullptr);
    }
  }
  schedule_.remove(s);
  std::erase(startQueue_, &s);
  s.lifecycle = SessionStream::Lifecycle::Retired;
  if (StreamSink* sink = s.sink()) sink->retired();
}

void Session::retireAll() {
  std::vector<SessionStream*> list;
  for (auto& s : streams_) list.push_back(s.get());
  for (SessionStream* s : list) retire(*s);
}

void Session::reap() {
  // From inside a handler the pass below may still use the streams.
  if (pass_.active() || inNgtcp2_.active()) return;
  while (!doomed_.empty()) {
    std::vector<SessionStream*> list;
    list.swap(doomed_);
    for (SessionStream* s : list) {
      s->toReap = false;
      retire(*s);
    }
  }
  for (size_t i = 0; i < streams_.size();) {
    if (streams_[i]->lifecycle != SessionStream::Lifecycle::Retired) {
      ++i;
      continue;
    }
    forget(*streams_[i]);
    // Swap with the last: freeing costs O(1) whatever the number of streams.
    streams_[i] = std::move(streams_.back());
    streams_[i]->index = i;
    streams_.pop_back();
  }
}

void Session::forget(SessionStream& s) {
  if (s.toComplete) std::erase(completions_, &s);
  if (s.toAbort) std::erase(aborts_, &s);
}

void Session::statistics(QUIC_STATISTICS* st) const {
  memset(st, 0, sizeof(*st));
  if (handshakeDoneNs_) st->HandshakeTimeUs = (*handshakeDoneNs_ - startNs_) / 1000;
  if (conn_ && phase_ != Phase::Closed) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    st->Rtt = static_cast<uint32_t>(cs.smoothed_rtt / NGTCP2_MICROSECONDS);
    st->MinRtt =
        static_cast<uint32_t>(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt / NGTCP2_MICROSECONDS);
  }
  st->Send.TotalBytes = writer_.bytes();
  st->Send.TotalPackets = writer_.packets();
  st->Recv.TotalBytes = recvBytes_;
  st->Recv.TotalPackets = recvPackets_;
}

}  // namespace tavo::engine
