#include "Connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Configuration.h"
#include "Engine.h"
#include "Listener.h"
#include "Registration.h"

namespace tavo::engine {
namespace {

constexpr size_t kCidLen = 18;
constexpr size_t kMaxPacketsPerWakeup = 512;
// Sends are completed to the application while no more than this much of a
// stream is buffered in the engine; past it, completions wait for acks.
constexpr uint64_t kSendBufferCap = 4u << 20;
constexpr size_t kMaxVecs = 16;

std::string cidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

Connection::Connection(Registration* registration, EventLoop* loop)
    : Handle(Type::Connection), registration_(registration), loop_(loop), isServer_(false) {
  addRef();  // the engine's, dropped when the connection is torn down
  registration_->attach();
  loop_->load.fetch_add(1);
}

Connection::Connection(Registration* registration, Listener* listener, EventLoop* loop)
    : Handle(Type::Connection),
      registration_(registration),
      listener_(listener),
      loop_(loop),
      isServer_(true) {
  // Engine-owned until the application accepts it in NEW_CONNECTION: the
  // first reference is the engine's; the application's is added when the
  // handle is handed over.
  appClosed_ = true;
  registration_->attach();
  loop_->load.fetch_add(1);
}

Connection::~Connection() {
  // Every stream is gone by now: each held this connection.
  releaseTransport();
  if (conn_) ngtcp2_conn_del(conn_);
  if (config_) config_->release();
  if (listener_) listener_->connectionGone(this);
  loop_->load.fetch_sub(1);
  registration_->detach();
}

void Connection::destroy() {
  loop_->dispose([this] { delete this; });
}

uint64_t Connection::now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * NGTCP2_SECONDS + uint64_t(ts.tv_nsec);
}

// ---------------------------------------------------------------------------
// Setup

void Connection::fillCallbacks(ngtcp2_callbacks* cb) const {
  memset(cb, 0, sizeof(*cb));
  if (isServer_) {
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
  cb->get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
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

void Connection::fillSettings(const Configuration* config, ngtcp2_settings* s) const {
  ngtcp2_settings_default(s);
  Configuration::Settings defaults;
  const Configuration::Settings& c = config ? config->settings() : defaults;
  s->initial_ts = now();
  s->initial_rtt = uint64_t(c.initialRttMs) * NGTCP2_MILLISECONDS;
  s->handshake_timeout = c.handshakeIdleTimeoutMs * NGTCP2_MILLISECONDS;
  switch (c.congestionControl) {
    case QUIC_CONGESTION_CONTROL_ALGORITHM_BBR:
      s->cc_algo = NGTCP2_CC_ALGO_BBR;
      break;
    case QUIC_CONGESTION_CONTROL_ALGORITHM_RENO:
      s->cc_algo = NGTCP2_CC_ALGO_RENO;
      break;
    default:
      s->cc_algo = NGTCP2_CC_ALGO_CUBIC;
  }
  // Auto-tuning grows the windows from the initial values up to these.
  s->max_stream_window = uint64_t(c.streamRecvWindow) * 4;
  s->max_window = uint64_t(c.connFlowControlWindow) * 4;
  s->max_tx_udp_payload_size = std::min<size_t>(s->max_tx_udp_payload_size, UdpSocket::kMaxPacket);
}

void Connection::fillParams(const Configuration* config, ngtcp2_transport_params* p) const {
  ngtcp2_transport_params_default(p);
  Configuration::Settings defaults;
  const Configuration::Settings& c = config ? config->settings() : defaults;
  p->initial_max_stream_data_bidi_local = c.streamRecvWindow;
  p->initial_max_stream_data_bidi_remote = c.streamRecvWindow;
  p->initial_max_stream_data_uni = c.streamRecvWindow;
  p->initial_max_data = c.connFlowControlWindow;
  p->initial_max_streams_bidi = c.peerBidiStreamCount;
  p->initial_max_streams_uni = c.peerUnidiStreamCount;
  p->max_idle_timeout = c.idleTimeoutMs * NGTCP2_MILLISECONDS;
  p->max_ack_delay = uint64_t(c.maxAckDelayMs) * NGTCP2_MILLISECONDS;
  p->active_connection_id_limit = 7;
  if (isServer_) {
    p->original_dcid = originalDcid_;
    // Stateless reset tokens are not offered: no state survives a restart.
  }
}

bool Connection::registerIo() {
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd_ < 0) return false;
  if (!loop_->add(timerFd_, EPOLLIN, &timerWatch_)) return false;
  if (ownSocket_ && !loop_->add(ownSocket_->fd(), EPOLLIN, &socketWatch_)) {
    loop_->remove(timerFd_);
    return false;
  }
  ioRegistered_ = true;
  txBuf_ = std::make_unique<uint8_t[]>(UdpSocket::kMaxBatch * UdpSocket::kMaxPacket);
  return true;
}

QUIC_STATUS Connection::start(Configuration* config, const sockaddr_storage& remote,
                              socklen_t remoteLen, const std::string& sni,
                              const std::string& verifyHost) {
  if (started.load() || appClosed_) return QUIC_STATUS_INVALID_STATE;
  config->addRef();
  config_ = config;
  started.store(true);
  startTime_ = std::chrono::steady_clock::now();
  remote_ = remote;
  remoteLen_ = remoteLen;
  ownSocket_ = std::make_unique<UdpSocket>();
  if (int e = ownSocket_->open(remote.ss_family); e != 0) return QUIC_STATUS_INTERNAL_ERROR;
  if (ownSocket_->connect(reinterpret_cast<const sockaddr*>(&remote_), remoteLen_) != 0)
    return QUIC_STATUS_UNREACHABLE;
  if (!ownSocket_->localAddress(&local_, &localLen_)) return QUIC_STATUS_INTERNAL_ERROR;
  socket_ = ownSocket_.get();

  const ngtcp2_cid dcid = randomCid();
  const ngtcp2_cid scid = randomCid();
  const ngtcp2_path path = ownPath();
  ngtcp2_callbacks cb;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fillCallbacks(&cb);
  fillSettings(config, &settings);
  fillParams(config, &params);
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                             &params, nullptr, this) != 0)
    return QUIC_STATUS_OUT_OF_MEMORY;
  if (!tls_.initClient(*config, sni, verifyHost, getConn, this)) return QUIC_STATUS_TLS_ERROR;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.session());
  if (config->settings().keepAliveIntervalMs > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, uint64_t(config->settings().keepAliveIntervalMs) * NGTCP2_MILLISECONDS);
  if (!registerIo()) return QUIC_STATUS_INTERNAL_ERROR;
  kick();
  return QUIC_STATUS_SUCCESS;
}

ngtcp2_cid Connection::randomCid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, kCidLen);
  return cid;
}

ngtcp2_path Connection::ownPath() {
  return ngtcp2_path{{reinterpret_cast<sockaddr*>(&local_), localLen_},
                     {reinterpret_cast<sockaddr*>(&remote_), remoteLen_},
                     nullptr};
}

bool Connection::acceptInitial(const uint8_t* data, size_t len, const sockaddr_storage& local,
                               socklen_t localLen, const sockaddr* from, socklen_t fromLen) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return false;
  started.store(true);
  startTime_ = std::chrono::steady_clock::now();
  local_ = local;
  localLen_ = localLen;
  memcpy(&remote_, from, fromLen);
  remoteLen_ = fromLen;
  socket_ = &listener_->socket();
  originalDcid_ = hd.dcid;

  const ngtcp2_cid scid = randomCid();
  const ngtcp2_path path = ownPath();
  ngtcp2_callbacks cb;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fillCallbacks(&cb);
  fillSettings(nullptr, &settings);
  settings.token = hd.token;
  fillParams(nullptr, &params);
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                             nullptr, this) != 0)
    return false;
  if (!tls_.initServer(listener_->alpns(), getConn, this, onClientHelloHook)) return false;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.session());
  if (!registerIo()) return false;
  cids_.push_back(cidKey(hd.dcid.data, hd.dcid.datalen));
  cids_.push_back(cidKey(scid.data, scid.datalen));
  listener_->addCid(cids_[0], this);
  listener_->addCid(cids_[1], this);
  return true;
}

// ---------------------------------------------------------------------------
// Events and ngtcp2 callbacks

QUIC_STATUS Connection::emit(QUIC_CONNECTION_EVENT& ev) {
  if (appClosed_) return QUIC_STATUS_SUCCESS;
  auto* fn = reinterpret_cast<QUIC_CONNECTION_CALLBACK_HANDLER>(handler.load());
  if (!fn) return QUIC_STATUS_SUCCESS;
  // The handler may close the connection and drop every other reference.
  Ref<Connection> hold(this);
  try {
    return fn(hquic(), context.load(), &ev);
  } catch (...) {
    return QUIC_STATUS_INTERNAL_ERROR;
  }
}

ngtcp2_conn* Connection::getConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

void Connection::cbRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int Connection::cbNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
  auto* self = static_cast<Connection*>(user);
  cid->datalen = len;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
  gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (self->isServer_ && self->listener_) {
    self->cids_.push_back(cidKey(cid->data, cid->datalen));
    self->listener_->addCid(self->cids_.back(), self);
  }
  return 0;
}

int Connection::cbRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<Connection*>(user);
  std::string key = cidKey(cid->data, cid->datalen);
  auto it = std::find(self->cids_.begin(), self->cids_.end(), key);
  if (it != self->cids_.end()) {
    self->cids_.erase(it);
    if (self->listener_) self->listener_->removeCid(key);
  }
  return 0;
}

int Connection::onClientHelloHook(void* self, const TlsSession::ClientHello& hello) {
  return static_cast<Connection*>(self)->onClientHello(hello);
}

int Connection::onClientHello(const TlsSession::ClientHello& hello) {
  if (newConnectionDelivered_) return 0;
  newConnectionDelivered_ = true;
  // The server's preference order decides among what the client offered.
  std::string chosen;
  for (const auto& a : listener_->alpns()) {
    size_t i = 0;
    while (i < hello.alpnList.size() && chosen.empty()) {
      size_t n = hello.alpnList[i];
      if (i + 1 + n <= hello.alpnList.size() &&
          a == std::string(reinterpret_cast<const char*>(&hello.alpnList[i + 1]), n))
        chosen = a;
      i += 1 + n;
    }
    if (!chosen.empty()) break;
  }
  if (chosen.empty()) return 0;  // GnuTLS refuses with no_application_protocol
  QUIC_NEW_CONNECTION_INFO info{};
  info.QuicVersion = ngtcp2_conn_get_negotiated_version(conn_);
  info.LocalAddress = reinterpret_cast<const QUIC_ADDR*>(&local_);
  info.RemoteAddress = reinterpret_cast<const QUIC_ADDR*>(&remote_);
  info.ClientAlpnListLength = static_cast<uint16_t>(hello.alpnList.size());
  info.ClientAlpnList = hello.alpnList.data();
  info.NegotiatedAlpnLength = static_cast<uint8_t>(chosen.size());
  info.NegotiatedAlpn = reinterpret_cast<const uint8_t*>(chosen.data());
  info.ServerNameLength = static_cast<uint16_t>(hello.serverName.size());
  info.ServerName = hello.serverName.c_str();
  addRef();  // the application's, handed over with the event
  Engine::registerHandle(this);
  appClosed_ = false;
  QUIC_STATUS st = listener_->emitNewConnection(this, &info);
  if (QUIC_FAILED(st) || config_ == nullptr) {
    // Refused: the application never owned the handle, so the engine ends
    // and frees the connection on its own, silently to the application.
    refused_ = true;
    appClosed_ = true;
    if (Engine::unregisterHandle(this)) {
      markClosed();
      release();  // the reference the application did not take
    }
    return -1;
  }
  return 0;
}

QUIC_STATUS Connection::setConfiguration(Configuration* config) {
  if (!isServer_ || config_ != nullptr) return QUIC_STATUS_INVALID_STATE;
  if (!config->hasCredential() || config->isClient()) return QUIC_STATUS_INVALID_PARAMETER;
  config->addRef();
  config_ = config;
  if (!tls_.setCredentials(config->credentials())) return QUIC_STATUS_TLS_ERROR;
  ngtcp2_transport_params params;
  fillParams(config, &params);
  if (ngtcp2_conn_set_local_transport_params(conn_, &params) != 0) return QUIC_STATUS_INVALID_STATE;
  if (config->settings().keepAliveIntervalMs > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, uint64_t(config->settings().keepAliveIntervalMs) * NGTCP2_MILLISECONDS);
  return QUIC_STATUS_SUCCESS;
}

int Connection::cbHandshakeCompleted(ngtcp2_conn*, void* user) {
  static_cast<Connection*>(user)->onHandshakeCompleted();
  return 0;
}

void Connection::onHandshakeCompleted() {
  handshakeDone_ = true;
  handshakeTimeUs_ = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - startTime_)
                         .count();
  negotiatedAlpn_ = tls_.negotiatedAlpn();
  QUIC_CONNECTION_EVENT ev{};
  ev.Type = QUIC_CONNECTION_EVENT_CONNECTED;
  ev.CONNECTED.SessionResumed = 0;
  ev.CONNECTED.NegotiatedAlpnLength = static_cast<uint8_t>(negotiatedAlpn_.size());
  ev.CONNECTED.NegotiatedAlpn = reinterpret_cast<const uint8_t*>(negotiatedAlpn_.data());
  emit(ev);
  again_ = true;
}

int Connection::cbRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                                 const uint8_t* data, size_t len, void* user, void* sdata) {
  static_cast<Connection*>(user)->onRecv(static_cast<Stream*>(sdata), flags, id, offset, data, len);
  return 0;
}

void Connection::onRecv(Stream* s, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                        size_t len) {
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (s && len > 0) {
    QUIC_BUFFER buf{static_cast<uint32_t>(len), const_cast<uint8_t*>(data)};
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_RECEIVE;
    ev.RECEIVE.AbsoluteOffset = offset;
    ev.RECEIVE.TotalBufferLength = len;
    ev.RECEIVE.Buffers = &buf;
    ev.RECEIVE.BufferCount = 1;
    ev.RECEIVE.Flags = fin ? QUIC_RECEIVE_FLAG_FIN : QUIC_RECEIVE_FLAG_NONE;
    // Every return is taken as "all consumed": this table has no call to
    // hand back a partial receive later.
    s->emit(ev);
  }
  ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
  ngtcp2_conn_extend_max_offset(conn_, len);
  if (s && fin && !s->recvClosed) {
    s->recvClosed = true;
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN;
    s->emit(ev);
    if (s->unidirectional && !s->local) endPeerUniStream(s);
  }
}

int Connection::cbAcked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void* user,
                        void* sdata) {
  auto* self = static_cast<Connection*>(user);
  auto* s = static_cast<Stream*>(sdata);
  if (!s) return 0;
  s->ackedOffset = std::max(s->ackedOffset, offset + len);
  self->addToCompletionList(s);
  self->again_ = true;
  return 0;
}

int Connection::cbStreamOpen(ngtcp2_conn*, int64_t id, void* user) {
  static_cast<Connection*>(user)->onStreamOpen(id);
  return 0;
}

void Connection::onStreamOpen(int64_t id) {
  // Ended while ngtcp2 still reads the packet (a handler closed or shut the
  // connection down): nobody would be told of the stream, and nothing would
  // ever end it. ngtcp2 keeps its own record; its data is dropped.
  if (completed_) return;
  const bool uni = (id & 0x2) != 0;
  auto* s = new Stream(this, uni, false);
  s->id = id;
  s->opened = true;
  s->startCompleteDelivered = true;
  s->startRequested.store(true);
  if (uni) {
    // We never send on the peer's unidirectional stream.
    s->sendClosed = true;
    s->sendShutdownRequested.store(true);
    s->sendShutdownCompleteDelivered = true;
  }
  // The first reference is the application's, handed over with the event;
  // this one is the connection's.
  s->addRef();
  allStreams_.push_back(s);
  streamsById_[id] = s;
  ngtcp2_conn_set_stream_user_data(conn_, id, s);
  Engine::registerHandle(s);
  QUIC_CONNECTION_EVENT ev{};
  ev.Type = QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED;
  ev.PEER_STREAM_STARTED.Stream = s->hquic();
  ev.PEER_STREAM_STARTED.Flags =
      uni ? QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL : QUIC_STREAM_OPEN_FLAG_NONE;
  emit(ev);
}

int Connection::cbStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t code, void* user,
                              void* sdata) {
  static_cast<Connection*>(user)->onStreamClose(static_cast<Stream*>(sdata), id, code);
  return 0;
}

void Connection::onStreamClose(Stream* s, int64_t id, uint64_t code) {
  if (!s) return;  // never opened (ngtcp2 returned its credit) or already ended
  const bool remote = ngtcp2_conn_is_local_stream(conn_, id) == 0;
  if (remote && !s->creditReturned) {
    // Give the peer one more stream for each one that ended, so the count
    // applies to concurrent streams, not to streams over time.
    s->creditReturned = true;
    if (id & 0x2)
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    else
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  }
  streamsById_.erase(id);
  const bool allAcked = s->finSent && s->ackedOffset >= s->queuedOffset;
  if (!s->unidirectional || s->local) {
    if (!allAcked) peerStoppedSending(s, code);
  }
  finishStream(s, false);
}

void Connection::peerStoppedSending(Stream* s, uint64_t code) {
  if (s->sendClosed) return;
  s->sendClosed = true;
  s->sendShutdownRequested.store(true);
  QUIC_STREAM_EVENT ev{};
  ev.Type = QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED;
  ev.PEER_RECEIVE_ABORTED.ErrorCode = code;
  s->emit(ev);
  cancelSends(s, true);
}

int Connection::cbStreamReset(ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void* user,
                              void* sdata) {
  auto* s = static_cast<Stream*>(sdata);
  if (!s || s->recvClosed) return 0;
  s->recvClosed = true;
  QUIC_STREAM_EVENT ev{};
  ev.Type = QUIC_STREAM_EVENT_PEER_SEND_ABORTED;
  ev.PEER_SEND_ABORTED.ErrorCode = code;
  s->emit(ev);
  if (s->unidirectional && !s->local) static_cast<Connection*>(user)->endPeerUniStream(s);
  return 0;
}

void Connection::endPeerUniStream(Stream* s) {
  // ngtcp2 0.12 never closes a peer's unidirectional stream: its close test
  // waits for an acknowledged FIN on a send side such a stream does not have.
  // So once the receive side is done the engine ends the stream itself: the
  // peer gets its credit back (else it could never open more than the
  // initial count) and the application the stream's last events. ngtcp2
  // keeps only its own small record of the stream until the connection ends.
  if (s->creditReturned) return;
  s->creditReturned = true;
  ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  finishStream(s, false);
}

int Connection::cbExtendMaxStreams(ngtcp2_conn*, uint64_t, void* user) {
  static_cast<Connection*>(user)->again_ = true;
  return 0;
}

int Connection::cbExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user, void* sdata) {
  auto* self = static_cast<Connection*>(user);
  auto* s = static_cast<Stream*>(sdata);
  if (s && s->dataBlocked) {
    s->dataBlocked = false;
    self->addToSendList(s);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Application calls

void Connection::shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, uint64_t code) {
  if (completed_ || shutdownRequested_) return;
  shutdownRequested_ = true;
  shutdownSilent_ = (flags & QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT) != 0;
  shutdownCode_ = code;
  finished.store(true);
  kick();
}

void Connection::closeFromApp() {
  if (appClosed_) return;
  if (!started.load()) {
    completed_ = true;
  } else if (!completed_) {
    appCloseInProgress_ = true;
    shutdownRequested_ = true;
    shutdownSilent_ = true;
    // The peer is told with CONNECTION_CLOSE (application error 0) unless
    // ngtcp2 is on the stack, where nothing may be written: then the peer
    // finds out by its idle timeout. Every later step checks completed_
    // before touching the transport.
    if (ngDepth_ == 0 && conn_ && handshakeDone_) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
      sendClose(ccerr);
    }
    completeShutdown(false);
  }
  appClosed_ = true;
  finished.store(true);
  scheduleDelete();
}

void Connection::queueAdoption(Stream* s) {
  s->addRef();
  std::lock_guard<std::mutex> lock(adoptMutex_);
  toAdopt_.push_back(s);
}

void Connection::adoptQueued() {
  std::vector<Stream*> list;
  {
    std::lock_guard<std::mutex> lock(adoptMutex_);
    list.swap(toAdopt_);
  }
  for (Stream* s : list) {
    // The queue's reference becomes the connection's.
    if (deleteScheduled_) {
      retireStream(s);  // torn down while the stream was on its way here
    } else {
      allStreams_.push_back(s);
    }
  }
}

void Connection::streamStart(Stream* s) {
  if (s->appClosed || s->opened || s->gone() || s->startCompleteDelivered) return;
  if (completed_ || s->shutdownCompleteDelivered) {
    // Started after its end (or its connection's) reached the loop.
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_START_COMPLETE;
    ev.START_COMPLETE.Status = QUIC_STATUS_ABORTED;
    s->startCompleteDelivered = true;
    s->emit(ev);
    finishStream(s, completed_);
    return;
  }
  startQueue_.push_back(s);
  kick();
}

void Connection::streamSendQueued(Stream* s) {
  Stream::QueuedSend q;
  while (s->takeQueuedSend(&q)) streamSend(s, std::move(q.chunk), q.start, q.fin);
}

void Connection::addToCompletionList(Stream* s) {
  if (s->inCompletionList) return;
  s->inCompletionList = true;
  completionList_.push_back(s);
}

void Connection::streamSend(Stream* s, Stream::Chunk chunk, bool start, bool fin) {
  if (s->appClosed || s->gone()) return;  // the application let go of its sends
  if (s->sendClosed || s->finQueued || completed_ || s->shutdownCompleteDelivered) {
    // The stream ended while the call was on its way here.
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
    ev.SEND_COMPLETE.Canceled = 1;
    ev.SEND_COMPLETE.ClientContext = chunk.clientContext;
    s->emit(ev);
    if (start) streamStart(s);
    return;
  }
  chunk.offset = s->queuedOffset;
  s->queuedOffset += chunk.len;
  s->chunks.push_back(std::move(chunk));
  if (fin) s->finQueued = true;
  addToCompletionList(s);
  addToSendList(s);
  // Started only now: START_COMPLETE may close the stream from its handler,
  // and this send must already be queued so that it is completed then.
  if (start) streamStart(s);
  kick();
}

void Connection::streamShutdown(Stream* s, QUIC_STREAM_SHUTDOWN_FLAGS flags, uint64_t code) {
  // Sends made before this call go before its FIN or reset.
  streamSendQueued(s);
  if (s->shutdownCompleteDelivered) return;
  if (flags & (QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE)) {
    if (!s->sendClosed) {
      s->pendingAbortSend = true;
      s->abortSendCode = code;
    }
  } else if (flags & QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL) {
    if (!s->finQueued && !s->sendClosed) {
      s->finQueued = true;
      addToSendList(s);
    }
  }
  if (flags & (QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE)) {
    if (!s->recvClosed) {
      s->pendingAbortRecv = true;
      s->abortRecvCode = code;
    }
  }
  if (s->pendingAbortSend || s->pendingAbortRecv) abortList_.push_back(s);
  kick();
}

void Connection::streamClose(Stream* s) {
  if (s->appClosed) return;
  // The last event a handle being closed gets.
  auto tellClosed = [this, s] {
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    ev.SHUTDOWN_COMPLETE.AppCloseInProgress = 1;
    ev.SHUTDOWN_COMPLETE.ConnectionShutdown = completed_ ? 1 : 0;
    s->emit(ev);
    s->appShutdownDelivered = true;
  };
  streamSendQueued(s);
  if (!s->shutdownCompleteDelivered) {
    if (!s->opened && !s->startRequested.load()) {
      // Never started: nothing on the wire, nothing to tell.
      s->shutdownCompleteDelivered = true;
      startQueue_.erase(std::remove(startQueue_.begin(), startQueue_.end(), s), startQueue_.end());
    } else {
      if (!s->finQueued && !s->sendClosed) {
        // Closing without a graceful shutdown aborts what is still queued.
        s->pendingAbortSend = true;
        cancelSends(s, true);
      } else {
        // The bytes are the engine's copies: the application's sends are
        // done, and the data and FIN still go out after the handle is gone.
        cancelSends(s, false);
      }
      if (!s->recvClosed) s->pendingAbortRecv = true;
      if (s->pendingAbortSend || s->pendingAbortRecv) abortList_.push_back(s);
      tellClosed();
    }
  } else if (!s->appShutdownDelivered && (s->opened || s->startRequested.load())) {
    // Closed from a handler of the stream's last events (finishStream) before
    // they were all told: nothing reaches the handle after this, so the
    // sends still open and SHUTDOWN_COMPLETE are delivered now.
    cancelSends(s, true);
    tellClosed();
  }
  s->appClosed = true;
  if (s->shutdownCompleteDelivered) doomStream(s);
  kick();
}

QUIC_STATUS Connection::getStatistics(QUIC_STATISTICS* st) {
  memset(st, 0, sizeof(*st));
  st->HandshakeTimeUs = handshakeTimeUs_;
  if (conn_ && !completed_) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    st->Rtt = static_cast<uint32_t>(cs.smoothed_rtt / NGTCP2_MICROSECONDS);
    st->MinRtt =
        static_cast<uint32_t>(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt / NGTCP2_MICROSECONDS);
  }
  st->Send.TotalBytes = sentBytes_;
  st->Send.TotalPackets = sentPackets_;
  st->Recv.TotalBytes = recvBytes_;
  st->Recv.TotalPackets = recvPackets_;
  st->Recv.DroppedPackets = droppedPackets_;
  return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS Connection::getRemoteAddress(QUIC_ADDR* addr) {
  if (!started.load()) return QUIC_STATUS_INVALID_STATE;
  memcpy(addr, &remote_, std::min<size_t>(sizeof(*addr), remoteLen_));
  return QUIC_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The processing pass

void Connection::Watch::onIo(int, uint32_t events) {
  if (timer_) {
    conn_->onTimer();
    return;
  }
  if ((events & EPOLLOUT) && conn_->wantWritable_ && conn_->ownSocket_) {
    conn_->wantWritable_ = false;
    conn_->loop_->modify(conn_->ownSocket_->fd(), EPOLLIN, &conn_->socketWatch_);
  }
  conn_->onReadable();
}

void Connection::kick() {
  if (busy_) {
    again_ = true;
    return;
  }
  // One pass after the loop's current tasks serves all of them; running it
  // here would also free streams under a caller still using them.
  if (passQueued_) return;
  passQueued_ = true;
  loop_->afterTasks([self = Ref<Connection>(this)] {
    self->passQueued_ = false;
    self->processAll();
  });
}

void Connection::onReadable() {
  if (completed_ || !ownSocket_) return;
  UdpSocket::Datagram* d;
  busy_ = true;
  int n = ownSocket_->receive(&d);
  // ICMP unreachable (or another socket error) on the connected socket. The
  // kernel reports it ahead of datagrams already queued, such as the close
  // of a server that has just gone away; read those first, so that a peer
  // that closed is not taken for an unreachable one.
  const bool socketError = n < 0;
  if (socketError) n = std::max(ownSocket_->receive(&d), 0);
  busy_ = false;
  for (int i = 0; i < n && !completed_; ++i) {
    readPacket(d[i].data, d[i].len, reinterpret_cast<sockaddr*>(&d[i].from), d[i].fromLen);
  }
  if (socketError && !completed_) {
    busy_ = true;
    transportShutdown(QUIC_STATUS_UNREACHABLE, 0);
    completeShutdown(false);
    busy_ = false;
  }
  processAll();
}

void Connection::onDatagram(const uint8_t* data, size_t len, const sockaddr* from,
                            socklen_t fromLen) {
  if (completed_) return;
  readPacket(data, len, from, fromLen);
}

void Connection::readPacket(const uint8_t* data, size_t len, const sockaddr* from,
                            socklen_t fromLen) {
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), localLen_},
                   {const_cast<sockaddr*>(from), fromLen},
                   nullptr};
  ngtcp2_pkt_info pi{};
  recvBytes_ += len;
  ++recvPackets_;
  busy_ = true;
  ++ngDepth_;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now());
  --ngDepth_;
  if (rv != 0) {
    fail(rv);
  }
  busy_ = false;
}

void Connection::onTimer() {
  uint64_t v;
  [[maybe_unused]] ssize_t r = read(timerFd_, &v, sizeof(v));
  if (completed_ || !conn_) return;
  busy_ = true;
  ++ngDepth_;
  int rv = ngtcp2_conn_handle_expiry(conn_, now());
  --ngDepth_;
  if (rv != 0) fail(rv);
  busy_ = false;
  processAll();
}

void Connection::processAll() {
  if (gone()) return;
  if (busy_) {
    again_ = true;
    return;
  }
  busy_ = true;
  int rounds = 0;
  do {
    again_ = false;
    if (!completed_ && conn_) applyPending();
    // A stream's completions may add it again; the loop re-reads the size.
    for (size_t i = 0; i < completionList_.size(); ++i) {
      Stream* s = completionList_[i];
      s->inCompletionList = false;
      completeSends(s);
    }
    completionList_.clear();
    if (!completed_ && conn_) writePackets();
  } while (again_ && ++rounds < 16);
  busy_ = false;
  if (!completed_ && conn_) armTimer();
  reapStreams();
  if (appClosed_ && (completed_ || !started.load())) scheduleDelete();
}

void Connection::applyPending() {
  if (shutdownRequested_ && !completed_) {
    appShutdown();
    return;
  }
  startStreams();
  applyAborts();
}

void Connection::startStreams() {
  while (!startQueue_.empty() && !completed_) {
    Stream* s = startQueue_.front();
    int64_t id = -1;
    int rv = s->unidirectional ? ngtcp2_conn_open_uni_stream(conn_, &id, s)
                               : ngtcp2_conn_open_bidi_stream(conn_, &id, s);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // retried when the peer allows more
    startQueue_.pop_front();
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_START_COMPLETE;
    s->startCompleteDelivered = true;
    if (rv != 0) {
      ev.START_COMPLETE.Status = QUIC_STATUS_INTERNAL_ERROR;
      s->emit(ev);
      cancelSends(s, true);
      finishStream(s, false);
      continue;
    }
    s->id = id;
    s->opened = true;
    streamsById_[id] = s;
    ev.START_COMPLETE.Status = QUIC_STATUS_SUCCESS;
    ev.START_COMPLETE.ID = static_cast<QUIC_UINT62>(id);
    ev.START_COMPLETE.PeerAccepted = 1;
    s->emit(ev);
    if (s->pendingAbortSend || s->pendingAbortRecv) abortList_.push_back(s);
    addToSendList(s);
  }
}

void Connection::applyAborts() {
  std::vector<Stream*> list;
  list.swap(abortList_);
  for (Stream* s : list) {
    if (!s->opened || (s->shutdownCompleteDelivered && s->appClosed)) continue;
    if (s->pendingAbortSend) {
      s->pendingAbortSend = false;
      if (!s->sendClosed) {
        s->sendClosed = true;
        s->sendShutdownRequested.store(true);
        ngtcp2_conn_shutdown_stream_write(conn_, s->id, s->abortSendCode);
        cancelSends(s, true);
      }
    }
    if (s->pendingAbortRecv) {
      s->pendingAbortRecv = false;
      if (!s->recvClosed) {
        s->recvClosed = true;
        ngtcp2_conn_shutdown_stream_read(conn_, s->id, s->abortRecvCode);
      }
    }
  }
}

void Connection::completeSends(Stream* s) {
  // Free what the peer acknowledged.
  while (!s->chunks.empty()) {
    Stream::Chunk& c = s->chunks.front();
    if (c.offset + c.len > s->ackedOffset || !c.completed) break;
    s->chunks.pop_front();
    if (s->cursor > 0) --s->cursor;
    if (s->firstUncompleted > 0) --s->firstUncompleted;
  }
  // Hand sends back while the engine's buffer stays under the cap. Sends
  // complete in order, so the completed ones are a prefix.
  for (size_t i = s->firstUncompleted; i < s->chunks.size(); ++i) {
    Stream::Chunk& c = s->chunks[i];
    if (c.completed) continue;
    uint64_t end = c.offset + c.len;
    if (end > s->ackedOffset && end - s->ackedOffset > kSendBufferCap) break;
    c.completed = true;
    s->firstUncompleted = i + 1;
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
    ev.SEND_COMPLETE.Canceled = 0;
    ev.SEND_COMPLETE.ClientContext = c.clientContext;
    s->emit(ev);  // may queue more sends; the loop re-reads the size
  }
  if (s->finSent && !s->sendShutdownCompleteDelivered && s->ackedOffset >= s->queuedOffset) {
    s->sendShutdownCompleteDelivered = true;
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE;
    ev.SEND_SHUTDOWN_COMPLETE.Graceful = 1;
    s->emit(ev);
  }
}

void Connection::cancelSends(Stream* s, bool canceled) {
  for (size_t i = s->firstUncompleted; i < s->chunks.size(); ++i) {
    if (s->chunks[i].completed) continue;
    s->chunks[i].completed = true;
    s->firstUncompleted = i + 1;
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
    ev.SEND_COMPLETE.Canceled = canceled ? 1 : 0;
    ev.SEND_COMPLETE.ClientContext = s->chunks[i].clientContext;
    s->emit(ev);
  }
}

void Connection::addToSendList(Stream* s) {
  if (s->inSendList || !s->opened) return;
  s->inSendList = true;
  sendList_.push_back(s);
}

void Connection::writePackets() {
  if (txBlocked_) {
    if (!flushBatch()) return;
  }
  // The buffer takes the largest packet (PMTUD probes); ngtcp2 keeps others
  // to the validated path size.
  const size_t maxPkt = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const uint64_t ts = now();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_vec vecs[kMaxVecs];
  size_t packets = 0;
  for (;;) {
    Stream* s = nullptr;
    while (!sendList_.empty()) {
      Stream* f = sendList_.front();
      const bool hasData = f->sentOffset < f->queuedOffset;
      const bool needFin = f->finQueued && !f->finSent;
      if (!f->sendClosed && !f->dataBlocked && !f->shutdownCompleteDelivered &&
          (hasData || needFin)) {
        s = f;
        break;
      }
      f->inSendList = false;
      sendList_.pop_front();
    }
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      uint64_t off = s->sentOffset;
      for (size_t i = s->cursor; i < s->chunks.size() && nvec < kMaxVecs; ++i) {
        Stream::Chunk& c = s->chunks[i];
        if (c.offset + c.len <= off) continue;
        size_t skip = off > c.offset ? size_t(off - c.offset) : 0;
        vecs[nvec++] = {c.data.get() + skip, c.len - skip};
      }
      bool allQueued = nvec < kMaxVecs || s->chunks.empty() ||
                       vecs[nvec - 1].base + vecs[nvec - 1].len ==
                           s->chunks.back().data.get() + s->chunks.back().len;
      if (s->finQueued && allQueued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    uint8_t* out = txBuf_.get() + txLen_;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, maxPkt, &ndatalen,
                                                    flags, sid, vecs, nvec, ts);
    if (s && ndatalen >= 0) {
      s->sentOffset += uint64_t(ndatalen);
      while (s->cursor < s->chunks.size() &&
             s->chunks[s->cursor].offset + s->chunks[s->cursor].len <= s->sentOffset)
        ++s->cursor;
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sentOffset == s->queuedOffset)
        s->finSent = true;
      // Round robin: the stream goes behind the others.
      if (sendList_.size() > 1) {
        sendList_.pop_front();
        sendList_.push_back(s);
      }
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        s->dataBlocked = true;
        continue;
      }
      if ((nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        // ngtcp2 reset the stream because the peer sent STOP_SENDING.
        peerStoppedSending(s, 0);
        continue;
      }
      fail(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    if (txCount_ > 0 && size_t(nwrite) > txSeg_) {
      // A larger packet cannot join this GSO batch: send the batch first.
      std::vector<uint8_t> tmp(out, out + nwrite);
      if (!flushBatch()) {
        // Keep the new packet behind the blocked batch.
        memcpy(txBuf_.get() + txLen_, tmp.data(), tmp.size());
        txLen_ += tmp.size();
        txCount_++;
        return;
      }
      memcpy(txBuf_.get(), tmp.data(), tmp.size());
      out = txBuf_.get();
    }
    if (txCount_ == 0) txSeg_ = size_t(nwrite);
    txLen_ += size_t(nwrite);
    ++txCount_;
    ++packets;
    if (size_t(nwrite) < txSeg_ || txCount_ == UdpSocket::kMaxBatch) {
      if (!flushBatch()) return;
    }
    if (packets >= kMaxPacketsPerWakeup) {
      again_ = true;  // let reads and timers in before writing more
      break;
    }
  }
  if (txCount_ > 0) flushBatch();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

bool Connection::flushBatch() {
  if (txLen_ == 0) return true;
  size_t sent = 0;
  const sockaddr* dest = ownSocket_ ? nullptr : reinterpret_cast<const sockaddr*>(&remote_);
  int e = socket_->send(dest, remoteLen_, txBuf_.get(), txLen_, txSeg_, &sent);
  sentBytes_ += sent;
  sentPackets_ += txSeg_ ? (sent + txSeg_ - 1) / txSeg_ : 0;
  if (e == 0) {
    txLen_ = txCount_ = 0;
    txBlocked_ = false;
    return true;
  }
  if (e == EAGAIN) {
    if (sent > 0) {
      memmove(txBuf_.get(), txBuf_.get() + sent, txLen_ - sent);
      txLen_ -= sent;
      txCount_ = (txLen_ + txSeg_ - 1) / txSeg_;
    }
    txBlocked_ = true;
    if (ownSocket_ && !wantWritable_) {
      wantWritable_ = true;
      loop_->modify(ownSocket_->fd(), EPOLLIN | EPOLLOUT, &socketWatch_);
    }
    return false;
  }
  // A hard error (ECONNREFUSED after ICMP unreachable): drop the batch.
  txLen_ = txCount_ = 0;
  txBlocked_ = false;
  if (e == ECONNREFUSED && !completed_) {
    transportShutdown(QUIC_STATUS_UNREACHABLE, 0);
    completeShutdown(false);
  }
  return false;
}

void Connection::armTimer() {
  uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  itimerspec its{};
  if (txBlocked_ && !ownSocket_) {
    // The listener's socket is shared; retry a blocked batch shortly.
    its.it_value.tv_nsec = 1000000;
  } else if (again_) {
    its.it_value.tv_nsec = 1;
  } else if (expiry != UINT64_MAX) {
    uint64_t t = now();
    uint64_t d = expiry > t ? expiry - t : 1;
    its.it_value.tv_sec = time_t(d / NGTCP2_SECONDS);
    its.it_value.tv_nsec = long(d % NGTCP2_SECONDS);
  }
  timerfd_settime(timerFd_, 0, &its, nullptr);
}

// ---------------------------------------------------------------------------
// Shutdown

void Connection::fail(int liberr) {
  if (completed_) return;
  if (liberr == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cce;
    ngtcp2_conn_get_connection_close_error(conn_, &cce);
    QUIC_CONNECTION_EVENT ev{};
    if (cce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER;
      ev.SHUTDOWN_INITIATED_BY_PEER.ErrorCode = cce.error_code;
      emit(ev);
    } else {
      QUIC_STATUS st = QUIC_STATUS_ABORTED;
      if (cce.error_code >= NGTCP2_CRYPTO_ERROR && cce.error_code <= NGTCP2_CRYPTO_ERROR + 0xff)
        st = TlsSession::statusForAlert(uint8_t(cce.error_code & 0xff));
      else if (cce.error_code == NGTCP2_CONNECTION_REFUSED)
        st = QUIC_STATUS_CONNECTION_REFUSED;
      else if (cce.error_code != NGTCP2_NO_ERROR)
        st = QUIC_STATUS_PROTOCOL_ERROR;
      transportShutdown(st, cce.error_code);
    }
    completeShutdown(true);
    return;
  }
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
    transportShutdown(QUIC_STATUS_CONNECTION_IDLE, 0);
    completeShutdown(false);
    return;
  }
  if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    transportShutdown(QUIC_STATUS_CONNECTION_TIMEOUT, 0);
    completeShutdown(false);
    return;
  }
  if (liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_CLOSING) {
    transportShutdown(QUIC_STATUS_ABORTED, 0);
    completeShutdown(false);
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  QUIC_STATUS st = QUIC_STATUS_PROTOCOL_ERROR;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    st = refused_ ? QUIC_STATUS_CONNECTION_REFUSED : TlsSession::statusForAlert(alert);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    if (liberr == NGTCP2_ERR_CALLBACK_FAILURE) st = QUIC_STATUS_INTERNAL_ERROR;
  }
  sendClose(ccerr);
  transportShutdown(st, ccerr.error_code);
  completeShutdown(false);
}

void Connection::transportShutdown(QUIC_STATUS status, uint64_t code) {
  finished.store(true);
  QUIC_CONNECTION_EVENT ev{};
  ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT;
  ev.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = status;
  ev.SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode = code;
  emit(ev);
}

void Connection::sendClose(const ngtcp2_connection_close_error& ccerr) {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_))
    return;
  txLen_ = txCount_ = 0;
  txBlocked_ = false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &pi, txBuf_.get(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_),
      &ccerr, now());
  if (n <= 0) return;
  txLen_ = size_t(n);
  txSeg_ = size_t(n);
  txCount_ = 1;
  flushBatch();
}

void Connection::appShutdown() {
  if (!shutdownSilent_ && conn_) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, shutdownCode_, nullptr, 0);
    sendClose(ccerr);
  }
  completeShutdown(false);
}

void Connection::completeShutdown(bool peerAcknowledged) {
  if (completed_) return;
  completed_ = true;
  finished.store(true);
  startQueue_.clear();
  adoptQueued();
  // Held: handlers may close streams (and, from a nested task, tear this
  // connection down) while the list is walked.
  std::vector<Ref<Stream>> streams;
  for (Stream* s : allStreams_) streams.emplace_back(s);
  for (const Ref<Stream>& s : streams) {
    // Sends still on their way are completed as canceled before the
    // stream's last events.
    streamSendQueued(s.get());
    finishStream(s.get(), true);
  }
  releaseTransport();
  QUIC_CONNECTION_EVENT ev{};
  ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
  ev.SHUTDOWN_COMPLETE.HandshakeCompleted = handshakeDone_ ? 1 : 0;
  ev.SHUTDOWN_COMPLETE.PeerAcknowledgedShutdown = peerAcknowledged ? 1 : 0;
  ev.SHUTDOWN_COMPLETE.AppCloseInProgress = appCloseInProgress_ ? 1 : 0;
  emit(ev);
}

void Connection::finishStream(Stream* s, bool connectionShutdown) {
  if (s->gone()) return;
  s->shutdownCompleteDelivered = true;
  // After the mark: a queued send that starts the stream comes back here.
  // Every time, not only the first: a send accepted just before the caller
  // saw the stream end waits in the queue, and a connection's close retires
  // the stream ahead of that send's task, which then finds it gone.
  streamSendQueued(s);
  // Each event once. A stream finished before its start was asked for gets
  // them when the start reaches the loop (streamStart calls back here).
  if (s->opened || s->startRequested.load()) {
    if (!s->startCompleteDelivered) {
      s->startCompleteDelivered = true;
      QUIC_STREAM_EVENT ev{};
      ev.Type = QUIC_STREAM_EVENT_START_COMPLETE;
      ev.START_COMPLETE.Status = QUIC_STATUS_ABORTED;
      s->emit(ev);
    }
    const bool graceful = s->finSent && s->ackedOffset >= s->queuedOffset && !s->sendClosed;
    cancelSends(s, !graceful);
    if (!s->sendShutdownCompleteDelivered) {
      s->sendShutdownCompleteDelivered = true;
      QUIC_STREAM_EVENT ev{};
      ev.Type = QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE;
      ev.SEND_SHUTDOWN_COMPLETE.Graceful = graceful ? 1 : 0;
      s->emit(ev);
    }
    if (!s->appShutdownDelivered) {
      s->appShutdownDelivered = true;
      QUIC_STREAM_EVENT ev{};
      ev.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
      ev.SHUTDOWN_COMPLETE.ConnectionShutdown = connectionShutdown ? 1 : 0;
      ev.SHUTDOWN_COMPLETE.AppCloseInProgress = 0;
      s->emit(ev);
    }
  }
  s->sendShutdownRequested.store(true);
  if (s->appClosed) doomStream(s);
}

void Connection::releaseTransport() {
  if (ioRegistered_) {
    loop_->remove(timerFd_);
    if (ownSocket_) loop_->remove(ownSocket_->fd());
    ioRegistered_ = false;
  }
  if (timerFd_ >= 0) {
    close(timerFd_);
    timerFd_ = -1;
  }
  // The socket itself stays until the destructor: a batch may still be in
  // this call stack.
  if (listener_) {
    for (const auto& c : cids_) listener_->removeCid(c);
    cids_.clear();
  }
}

void Connection::doomStream(Stream* s) {
  if (s->gone()) return;
  if (std::find(doomed_.begin(), doomed_.end(), s) == doomed_.end()) doomed_.push_back(s);
}

void Connection::reapStreams() {
  if (doomed_.empty()) return;
  std::vector<Stream*> list;
  list.swap(doomed_);
  for (Stream* s : list) {
    if (s->gone()) continue;
    if (s->id >= 0) {
      auto it = streamsById_.find(s->id);
      if (it != streamsById_.end() && it->second == s) {
        streamsById_.erase(it);
        if (conn_ && !completed_) ngtcp2_conn_set_stream_user_data(conn_, s->id, nullptr);
      }
    }
    auto drop = [s](auto& c) { c.erase(std::remove(c.begin(), c.end(), s), c.end()); };
    drop(sendList_);
    drop(startQueue_);
    drop(completionList_);
    drop(abortList_);
    drop(allStreams_);
    retireStream(s);
  }
}

void Connection::retireStream(Stream* s) {
  if (s->gone()) return;
  // A started stream that has not ended yet (it reached the loop after its
  // connection ended) still gets its last events, as its siblings did.
  finishStream(s, true);
  // Finishing dooms a closed stream again; no list may keep it once gone.
  doomed_.erase(std::remove(doomed_.begin(), doomed_.end(), s), doomed_.end());
  // A handle the application left open is closed on its behalf; its calls
  // are refused from now on.
  if (Engine::unregisterHandle(s)) s->release();
  s->appClosed = true;
  s->markGone();
  s->release();  // the connection's; s may be freed after this dispatch
}

void Connection::scheduleDelete() {
  if (deleteScheduled_ || !appClosed_ || !completed_) return;
  deleteScheduled_ = true;
  Engine::unregisterHandle(this);
  markGone();
  adoptQueued();
  std::vector<Stream*> streams;
  streams.swap(allStreams_);
  streamsById_.clear();
  startQueue_.clear();
  sendList_.clear();
  completionList_.clear();
  abortList_.clear();
  doomed_.clear();
  for (Stream* s : streams) retireStream(s);
  release();  // the engine's; the last reference frees the object on this loop
}

}  // namespace tavo::engine
