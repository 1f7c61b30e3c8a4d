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

QUIC_STATUS Session::startClient(const SessionConfig& config, const Address& local,
                                 const Address& remote, const std::string& sni,
                                 const std::string& verifyHost, uint64_t nowNs) {
  if (role_ != Role::Client || phase_ != Phase::Idle) return QUIC_STATUS_INVALID_STATE;
  // Started from here on, even when setup fails: the close then ends it.
  phase_ = Phase::Handshake;
  const ngtcp2_cid dcid = randomCid();
  NgSetup setup = beginSetup(config.transport, local, remote, nowNs);
  if (config.openQlog) qlog_.setSink(config.openQlog(scid_, false));
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid_, &setup.path, NGTCP2_PROTO_VER_V1,
                             &setup.callbacks, &setup.settings, &setup.params, nullptr,
                             this) != 0) {
    conn_ = nullptr;
    return QUIC_STATUS_OUT_OF_MEMORY;
  }
  // A ticket for another protocol is dropped: a full handshake.
  if (ticket_ &&
      std::find(config.alpns.begin(), config.alpns.end(), ticket_->alpn) == config.alpns.end())
    ticket_.reset();
  const bool early = ticket_ && ticket_->earlyData;
  if (!tls_.initClient(config, sni, verifyHost, early, getConn, this)) return QUIC_STATUS_TLS_ERROR;
  tls_.setKeyLog(config.keyLog);
  tls_.onTicket(onTicketHook);
  if (!applyTicket()) return QUIC_STATUS_TLS_ERROR;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.session());
  applyTransport();
  requestWork();
  return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS Session::setResumptionTicket(std::span<const uint8_t> bytes) {
  if (role_ != Role::Client || phase_ != Phase::Idle) return QUIC_STATUS_INVALID_STATE;
  std::optional<ResumptionTicket> t = ResumptionTicket::decode(bytes);
  if (!t) return QUIC_STATUS_INVALID_PARAMETER;
  ticket_ = std::move(t);
  return QUIC_STATUS_SUCCESS;
}

bool Session::applyTicket() {
  if (!ticket_) return true;
  const ResumptionTicket ticket = std::move(*ticket_);
  ticket_.reset();
  if (!ticket.earlyData) {
    // The session resumes in 1-RTT; nothing is sent before the handshake.
    resumptionAttempted_ = tls_.resumeWith(ticket.tlsData);
    return true;
  }
  ngtcp2_transport_params params;
  if (ngtcp2_decode_transport_params(&params, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                     ticket.transportParams.data(),
                                     ticket.transportParams.size()) != 0)
    return false;
  // Stale session data (a ticket past its lifetime) is refused here or
  // ignored by the server; either way the handshake goes on in full.
  if (!tls_.resumeWith(ticket.tlsData)) return true;
  resumptionAttempted_ = true;
  ngtcp2_conn_set_early_remote_transport_params(conn_, &params);
  earlyData_ = EarlyData::Attempted;
  return true;
}

void Session::onTicketHook(void* user) { self(user)->onTicket(); }

void Session::onTicket() {
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
  if (peer == nullptr || phase_ == Phase::Closed) return;
  ResumptionTicket t;
  t.alpn = tls_.negotiatedAlpn();
  t.earlyData = tls_.ticketAllowsEarlyData();
  t.tlsData = tls_.sessionData();
  t.transportParams.resize(ResumptionTicket::kMaxTransportParams);
  const ngtcp2_ssize n =
      ngtcp2_encode_transport_params(t.transportParams.data(), t.transportParams.size(),
                                     NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, peer);
  if (n <= 0 || t.tlsData.empty() || t.tlsData.size() > ResumptionTicket::kMaxTlsData ||
      t.alpn.empty())
    return;
  t.transportParams.resize(size_t(n));
  std::vector<uint8_t> bytes = t.encode();
  QUIC_CONNECTION_EVENT ev{};
  ev.Type = QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED;
  ev.RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength = static_cast<uint32_t>(bytes.size());
  ev.RESUMPTION_TICKET_RECEIVED.ResumptionTicket = bytes.data();
  emit(ev);
}

bool Session::settleResumption() {
  resumed_ = tls_.resumed();
  if (role_ == Role::Server) {
    if (tls_.earlyDataAccepted()) earlyData_ = EarlyData::Accepted;
    return true;
  }
  if (earlyData_ != EarlyData::Attempted) return true;
  if (tls_.earlyDataAccepted()) {
    earlyData_ = EarlyData::Accepted;
    return true;
  }
  earlyData_ = EarlyData::Rejected;
  return streams_.earlyDataRejected() == 0;
}

bool Session::acceptInitial(const std::vector<std::string>& alpns,
                            const TransportSettings& transport, const uint8_t* data, size_t length,
                            const Address& local, const Address& remote, uint64_t nowNs) {
  if (role_ != Role::Server || conn_ != nullptr) return false;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, length) != 0) return false;
  alpns_ = alpns;
  originalDcid_ = hd.dcid;
  NgSetup setup = beginSetup(transport, local, remote, nowNs);
  setup.settings.token = hd.token;
  setup.settings.qlog.odcid = hd.dcid;
  // Whether the application wants the qlog is known once it configures the
  // connection.
  qlog_.hold();
  setup.params.original_dcid = originalDcid_;
  setup.params.stateless_reset_token_present = 1;
  host_.resetToken(scid_, setup.params.stateless_reset_token);
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid_, &setup.path, hd.version, &setup.callbacks,
                             &setup.settings, &setup.params, nullptr, this) != 0) {
    conn_ = nullptr;
    return false;
  }
  if (!tls_.initServer(alpns_, getConn, this, onClientHelloHook)) return false;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.session());
  host_.onConnectionIdIssued(originalDcid_);
  host_.onConnectionIdIssued(scid_);
  return true;
}

Session::NgSetup Session::beginSetup(const TransportSettings& transport, const Address& local,
                                     const Address& remote, uint64_t nowNs) {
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

QUIC_STATUS Session::setConfiguration(const SessionConfig& config) {
  if (role_ != Role::Server || credentials_ != nullptr || conn_ == nullptr)
    return QUIC_STATUS_INVALID_STATE;
  if (config.credentials == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  credentials_ = config.credentials;
  transport_ = config.transport;
  if (!tls_.setCredentials(credentials_)) return QUIC_STATUS_TLS_ERROR;
  if (config.resumption && !tls_.enableResumption(*config.resumption)) return QUIC_STATUS_TLS_ERROR;
  tls_.setKeyLog(config.keyLog);
  qlog_.release(config.openQlog ? config.openQlog(scid_, true) : nullptr);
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
  // ngtcp2 0.12 sends a keep-alive PING that falls due before the handshake
  // is done in a 0-RTT packet too short to protect, and aborts the process
  // on its own assertion (a server that does not answer a resumed client
  // for a while). With early data the keep-alive starts with CONNECTED.
  if (earlyData_ == EarlyData::Attempted) return;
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
  if (!self(user)->settleResumption()) return NGTCP2_ERR_CALLBACK_FAILURE;
  self(user)->onHandshakeCompleted();
  return 0;
}

void Session::onHandshakeCompleted() {
  handshakeDoneNs_ = nowNs_;
  if (role_ == Role::Client && earlyData_ != EarlyData::None) {
    applyTransport();
    streams_.scheduleHeld();
  }
  if (phase_ == Phase::Handshake) phase_ = Phase::Connected;
  negotiatedAlpn_ = tls_.negotiatedAlpn();
  QUIC_CONNECTION_EVENT ev{};
  ev.Type = QUIC_CONNECTION_EVENT_CONNECTED;
  ev.CONNECTED.SessionResumed = resumed_ ? 1 : 0;
  ev.CONNECTED.NegotiatedAlpnLength = static_cast<uint8_t>(negotiatedAlpn_.size());
  ev.CONNECTED.NegotiatedAlpn = reinterpret_cast<const uint8_t*>(negotiatedAlpn_.data());
  emit(ev);
  emitDatagramState();
  requestWork();
}

void Session::emitDatagramState() {
  if (phase_ == Phase::Closed || conn_ == nullptr) return;
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
  const uint16_t most = DatagramChannel::maxSendLength(peer ? peer->max_datagram_frame_size : 0);
  QUIC_CONNECTION_EVENT ev{};
  ev.Type = QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED;
  ev.DATAGRAM_STATE_CHANGED.SendEnabled = most > 0 ? 1 : 0;
  ev.DATAGRAM_STATE_CHANGED.MaxSendLength = most;
  emit(ev);
}

void Session::deliverDatagramEvents() {
  if (inNgtcp2_.active()) return;
  while (datagrams_.hasEvents()) {
    for (auto& e : datagrams_.takeEvents()) {
      QUIC_CONNECTION_EVENT ev{};
      if (e.kind == DatagramChannel::Event::Kind::Received) {
        QUIC_BUFFER buffer{static_cast<uint32_t>(e.bytes.size()), e.bytes.data()};
        ev.Type = QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED;
        ev.DATAGRAM_RECEIVED.Buffer = &buffer;
        ev.DATAGRAM_RECEIVED.Flags = QUIC_RECEIVE_FLAG_NONE;
        emit(ev);
      } else {
        ev.Type = QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED;
        ev.DATAGRAM_SEND_STATE_CHANGED.ClientContext = e.clientContext;
        ev.DATAGRAM_SEND_STATE_CHANGED.State = e.state;
        emit(ev);
      }
    }
  }
}

int Session::cbRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                              const uint8_t* data, size_t length, void* user, void* sdata) {
  if (!self(user)->streams_.onData(stream(sdata), flags, id, offset, data, length))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Session::cbAcked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t length, void* user,
                     void* sdata) {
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
  if (phase_ == Phase::Closed) {
    closing_.onDatagram(nowNs);
    return;
  }
  if (conn_ == nullptr) return;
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
  noteCongestion();
  deliverDatagramEvents();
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
  noteCongestion();
  deliverDatagramEvents();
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
  if (phase_ == Phase::Closed) return closing_.deadline();
  if (conn_ == nullptr) return UINT64_MAX;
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

uint64_t Session::idealSendBuffer() const {
  if (phase_ != Phase::Connected) return 0;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  // What the path holds: twice the measured rate over one round trip (the
  // bytes in flight, and as many again to send while their acknowledgements
  // come back), never more than the congestion window lets go; the window
  // alone until a rate is measured. The window by itself overshoots where
  // nothing is lost (on loopback it grows to megabytes), and every byte a
  // sender hands over beyond what the path holds only waits.
  if (stat.delivery_rate_sec == 0) return stat.cwnd;
  const double bdp =
      double(stat.delivery_rate_sec) * double(stat.smoothed_rtt) / double(NGTCP2_SECONDS);
  return std::min(stat.cwnd, uint64_t(2 * bdp));
}

void Session::process(uint64_t nowNs) {
  Reentrancy::Scope pass(pass_);
  nowNs_ = nowNs;
  if (conn_ && phase_ == Phase::ShuttingDown) {
    appShutdown();
  } else if (conn_ && phase_ != Phase::Closed) {
    streams_.reopenRejected();
    streams_.startWaiting();
    streams_.applyAborts();
    streams_.updateIdealSendBuffer(idealSendBuffer());
  }
  streams_.deliverDue();
  streams_.completeDue();
  deliverDatagramEvents();
}

Session::WriteResult Session::write(PacketBatch& batch, uint64_t nowNs) {
  // Counted once here, whoever wrote them: a close, a repeated probe, a
  // datagram or ngtcp2's own packets.
  const size_t from = batch.count();
  const WriteResult r = writeInto(batch, nowNs);
  for (size_t i = from; i < batch.count(); ++i) {
    ++sentPackets_;
    sentBytes_ += batch.packet(i).size();
  }
  return r;
}

Session::WriteResult Session::writeInto(PacketBatch& batch, uint64_t nowNs) {
  Reentrancy::Scope pass(pass_);
  nowNs_ = nowNs;
  closing_.takeDue(batch, remote_);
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
    // Datagrams go ahead of stream data: they carry the newest samples.
    DatagramChannel::Result d = DatagramChannel::Result::Idle;
    if (phase_ == Phase::Connected && datagrams_.hasQueued())
      d = datagrams_.write(conn_, batch, largest, nowNs, &liberr);
    if (d == DatagramChannel::Result::Failed) {
      r = PacketWriter::Result::Failed;
    } else if (d == DatagramChannel::Result::Full) {
      r = PacketWriter::Result::Full;
    } else {
      const bool earlyOnly = role_ == Role::Client && earlyData_ == EarlyData::Attempted;
      r = writer_.write(conn_, batch, largest, nowNs, earlyOnly, &liberr);
    }
  }
  probeCap_.wrote(batch, first, nowNs);
  deliverDatagramEvents();
  if (r == PacketWriter::Result::Full) return WriteResult::Full;
  if (r == PacketWriter::Result::Failed) {
    fail(liberr);
    if (closing_.due()) return WriteResult::Full;  // the close goes next
    return WriteResult::Idle;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, nowNs);
  return WriteResult::Idle;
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
  std::vector<uint8_t> datagram(PacketBatch::kMaxPacketSize);
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &pi, datagram.data(),
      std::min(datagram.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_)), &error,
      nowNs_);
  if (n <= 0) return;
  datagram.resize(size_t(n));
  closing_.begin(std::move(datagram), nowNs_, ngtcp2_conn_get_pto(conn_));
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
  // The last events' handlers may close the connection; that close's reap
  // must leave alone the streams finishAll() is still going through.
  Reentrancy::Scope last(command_);
  phase_ = Phase::Closed;
  datagrams_.cancelAll();
  deliverDatagramEvents();
  host_.flushStreams();
  streams_.finishAll();
  QUIC_CONNECTION_EVENT ev{};
  ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
  ev.SHUTDOWN_COMPLETE.HandshakeCompleted = handshakeDoneNs_ ? 1 : 0;
  ev.SHUTDOWN_COMPLETE.PeerAcknowledgedShutdown = peerAcknowledged ? 1 : 0;
  ev.SHUTDOWN_COMPLETE.AppCloseInProgress = shutdown_ && shutdown_->appClose ? 1 : 0;
  emit(ev);
}

// ---------------------------------------------------------------------------
// Streams

SessionStream& Session::openStream(StreamSink& sink, bool unidirectional) {
  return streams_.open(sink, unidirectional);
}

// Each command holds command_ while it runs: a handler inside it may close
// the connection, and the reap of that close must not free the stream the
// command is still working on.

void Session::startStream(SessionStream& s) {
  Reentrancy::Scope command(command_);
  streams_.start(s);
}

void Session::send(SessionStream& s, std::span<SendChunk> chunks, bool start, bool fin) {
  Reentrancy::Scope command(command_);
  streams_.send(s, chunks, start, fin);
}

void Session::shutdownStream(SessionStream& s, QUIC_STREAM_SHUTDOWN_FLAGS flags,
                             uint64_t errorCode) {
  Reentrancy::Scope command(command_);
  streams_.shutdown(s, flags, errorCode);
}

void Session::closeStream(SessionStream& s) {
  Reentrancy::Scope command(command_);
  streams_.close(s);
}

void Session::setStreamPriority(SessionStream& s, uint16_t priority) {
  Reentrancy::Scope command(command_);
  streams_.setPriority(s, priority);
}

void Session::receiveComplete(SessionStream& s, uint64_t length) {
  Reentrancy::Scope command(command_);
  streams_.receiveComplete(s, length);
}

void Session::setReceiveEnabled(SessionStream& s, bool enabled) {
  Reentrancy::Scope command(command_);
  streams_.setReceiveEnabled(s, enabled);
}

void Session::retireAll() {
  Reentrancy::Scope command(command_);
  streams_.retireAll();
}

void Session::sendDatagram(std::vector<uint8_t> bytes, void* clientContext) {
  // No event may follow SHUTDOWN_COMPLETE.
  if (phase_ == Phase::Closed) return;
  datagrams_.queue(std::move(bytes), clientContext);
  requestWork();
}

void Session::reap() {
  // From inside a handler the pass below may still use the streams.
  if (pass_.active() || inNgtcp2_.active() || command_.active()) return;
  streams_.reap();
}

void Session::onPeerStream(SessionStream& s) { host_.onPeerStream(s); }

void Session::noteCongestion() {
  if (qlog_.lostPackets() == lostSeen_) return;
  lostSeen_ = qlog_.lostPackets();
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  if (cs.congestion_recovery_start_ts != recoveryStart_ &&
      cs.congestion_recovery_start_ts != UINT64_MAX)
    ++congestionEvents_;
  recoveryStart_ = cs.congestion_recovery_start_ts;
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
    st->RttVariance = static_cast<uint32_t>(cs.rttvar / NGTCP2_MICROSECONDS);
    st->CongestionWindow = cs.cwnd;
    st->BytesInFlight = cs.bytes_in_flight;
  }
  st->Send.TotalBytes = sentBytes_;
  st->Send.TotalPackets = sentPackets_;
  st->Send.SuspectedLostPackets = qlog_.lostPackets();
  st->Send.CongestionCount = congestionEvents_;
  st->Recv.TotalBytes = recvBytes_;
  st->Recv.TotalPackets = recvPackets_;
  st->ResumptionAttempted = resumptionAttempted_ || resumed_ ? 1 : 0;
  st->ResumptionSucceeded = resumed_ ? 1 : 0;
  st->EarlyDataAccepted = earlyData_ == EarlyData::Accepted ? 1 : 0;
  st->EarlyDataRejected = earlyData_ == EarlyData::Rejected ? 1 : 0;
  st->EarlyStreamBytesReceived = streams_.earlyBytesReceived();
}

}  // namespace tavo::engine
