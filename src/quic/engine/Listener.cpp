#include "Listener.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "Clock.h"
#include "Connection.h"
#include "ConnectionId.h"
#include "Engine.h"
#include "Registration.h"
#include "SystemRandom.h"

namespace tavo::engine {
namespace {

// A client's first datagram is at least this large; Version Negotiation
// answers nothing smaller, so that it never sends more than it received.
constexpr size_t kMinInitialDatagram = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
// A stateless reset is smaller than the packet that caused it (two endpoints
// that have both lost state cannot answer each other forever), at least as
// large as ngtcp2 writes one, and at most this large.
constexpr size_t kMinStatelessReset =
    1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
constexpr size_t kMaxStatelessReset = 64;

}  // namespace

Listener::Listener(Registration* registration, EventLoop* loop)
    : Handle(Type::Listener), registration_(registration), loop_(loop), port_(*loop, *this) {
  addRef();  // the engine's, dropped once closed and without connections
  registration_->attach();
  loop_->load.fetch_add(1);
  SystemRandom::instance().fill(resetSecret_, sizeof(resetSecret_));
}

Listener::~Listener() {
  port_.stop();
  loop_->load.fetch_sub(1);
  registration_->detach();
}

void Listener::destroy() {
  loop_->dispose([this] { delete this; });
}

QUIC_STATUS Listener::start(std::vector<std::string> alpns, const QUIC_ADDR* address) {
  if (phase_ != Phase::Idle) return QUIC_STATUS_INVALID_STATE;
  sockaddr_storage addr{};
  socklen_t len;
  if (address && address->Ip.sa_family == AF_INET) {
    memcpy(&addr, &address->Ipv4, sizeof(sockaddr_in));
    len = sizeof(sockaddr_in);
  } else if (address && address->Ip.sa_family == AF_INET6) {
    memcpy(&addr, &address->Ipv6, sizeof(sockaddr_in6));
    len = sizeof(sockaddr_in6);
  } else {
    // Unspecified: every address, both families, on the given port (if any).
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = address ? address->Ipv4.sin_port : 0;
    len = sizeof(sockaddr_in6);
  }
  UdpSocket& socket = port_.socket();
  if (socket.open(addr.ss_family) != 0) return QUIC_STATUS_INTERNAL_ERROR;
  if (int e = socket.bind(reinterpret_cast<sockaddr*>(&addr), len); e != 0)
    return e == EADDRINUSE ? QUIC_STATUS_ADDRESS_IN_USE : QUIC_STATUS_INTERNAL_ERROR;
  sockaddr_storage bound{};
  socklen_t boundLen = 0;
  if (!socket.localAddress(&bound, &boundLen)) return QUIC_STATUS_INTERNAL_ERROR;
  local_ = Address(reinterpret_cast<const sockaddr*>(&bound), boundLen);
  if (!port_.start()) return QUIC_STATUS_INTERNAL_ERROR;
  alpns_ = std::move(alpns);
  phase_ = Phase::Accepting;
  return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS Listener::localAddress(QUIC_ADDR* out) const {
  if (phase_ == Phase::Idle || local_.empty()) return QUIC_STATUS_INVALID_STATE;
  memset(out, 0, sizeof(*out));
  memcpy(out, &local_.storage, std::min<size_t>(sizeof(*out), local_.length));
  return QUIC_STATUS_SUCCESS;
}

void Listener::stop() {
  if (phase_ != Phase::Accepting) return;
  phase_ = Phase::Stopped;
  deliverStop(false);
}

void Listener::deliverStop(bool appCloseInProgress) {
  QUIC_LISTENER_EVENT ev{};
  ev.Type = QUIC_LISTENER_EVENT_STOP_COMPLETE;
  ev.STOP_COMPLETE.AppCloseInProgress = appCloseInProgress ? 1 : 0;
  callHandler<QUIC_LISTENER_CALLBACK_HANDLER>(*this, ev);
}

void Listener::closeFromApp() {
  if (phase_ == Phase::Closed || phase_ == Phase::TornDown) return;
  // A listener still accepting tells STOP_COMPLETE (AppCloseInProgress)
  // before the handle goes away.
  const bool accepting = phase_ == Phase::Accepting;
  phase_ = Phase::Closed;
  if (accepting) deliverStop(true);
  maybeDelete();
}

void Listener::addCid(const std::string& cid, Connection* c) {
  if (cid == lastCid_) lastConnection_ = nullptr;
  byCid_[cid] = c;
}

void Listener::removeCid(const std::string& cid) {
  if (cid == lastCid_) lastConnection_ = nullptr;
  byCid_.erase(cid);
}

void Listener::resetToken(const ngtcp2_cid& cid, uint8_t* token) const {
  ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret_, sizeof(resetSecret_), &cid);
}

QUIC_STATUS Listener::emitNewConnection(Connection* c, const QUIC_NEW_CONNECTION_INFO* info) {
  if (phase_ != Phase::Accepting || handler.load() == nullptr)
    return QUIC_STATUS_CONNECTION_REFUSED;
  QUIC_LISTENER_EVENT ev{};
  ev.Type = QUIC_LISTENER_EVENT_NEW_CONNECTION;
  ev.NEW_CONNECTION.Info = info;
  ev.NEW_CONNECTION.Connection = c->hquic();
  return callHandler<QUIC_LISTENER_CALLBACK_HANDLER>(*this, ev);
}

void Listener::connectionGone(Connection*) {
  --connections_;
  maybeDelete();
}

void Listener::maybeDelete() {
  if (phase_ != Phase::Closed || connections_ > 0) return;
  phase_ = Phase::TornDown;
  port_.stop();
  markGone();
  release();  // the engine's
}

void Listener::onDatagrams(const UdpSocket::Datagram* datagrams, int count) {
  // One time for the whole read: its datagrams arrived together.
  const uint64_t now = monotonicNs();
  touched_.clear();
  for (int i = 0; i < count; ++i) route(datagrams[i], now);
  lastConnection_ = nullptr;
  // A pass cannot read the socket, so the list stays as it is meanwhile.
  for (Connection* c : touched_) c->runPass();
}

Connection* Listener::connectionFor(const uint8_t* id, size_t length) {
  const std::string_view key(reinterpret_cast<const char*>(id), length);
  if (lastConnection_ != nullptr && key == lastCid_) return lastConnection_;
  auto it = byCid_.find(std::string(key));
  if (it == byCid_.end()) return nullptr;
  lastCid_.assign(key);
  lastConnection_ = it->second;
  return it->second;
}

void Listener::route(const UdpSocket::Datagram& d, uint64_t nowNs) {
  const Address from(reinterpret_cast<const sockaddr*>(d.from), d.fromLen);
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data, d.len, kConnectionIdLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    answerVersionNegotiation(vc, from, d.len);
    return;
  }
  if (rv != 0) return;
  Connection* c = connectionFor(vc.dcid, vc.dcidlen);
  if (c == nullptr && (d.data[0] & 0x80) == 0) {
    // A short header names a connection that is not (or no longer) here.
    answerStatelessReset(vc, from, d.len);
    return;
  }
  if (c == nullptr) {
    if (phase_ != Phase::Accepting) return;
    c = new Connection(registration_, this, loop_);
    ++connections_;
    if (!c->acceptInitial(d.data, d.len, local_, from)) {
      c->abandon();  // drops the only reference, the engine's
      return;
    }
    // The connection belongs to the engine until the application accepts it
    // in NEW_CONNECTION (from inside this first packet's handshake).
  }
  c->onDatagram(d.data, d.len, from, nowNs);
  if (std::find(touched_.begin(), touched_.end(), c) == touched_.end()) touched_.push_back(c);
}

void Listener::answerVersionNegotiation(const ngtcp2_version_cid& vc, const Address& from,
                                        size_t length) {
  if (length < kMinInitialDatagram) return;
  uint8_t unused = 0;
  SystemRandom::instance().fill(&unused, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t packet[1024];
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      packet, sizeof(packet), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions,
      sizeof(versions) / sizeof(versions[0]));
  if (n > 0) port_.sendOne(from, packet, size_t(n));
}

void Listener::answerStatelessReset(const ngtcp2_version_cid& vc, const Address& from,
                                    size_t length) {
  if (length <= kMinStatelessReset) return;
  const size_t size = std::min(length - 1, kMaxStatelessReset);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  resetToken(cid, token);
  uint8_t unpredictable[kMaxStatelessReset];
  const size_t randomLength = size - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  SystemRandom::instance().fill(unpredictable, randomLength);
  uint8_t packet[kMaxStatelessReset];
  const ngtcp2_ssize n =
      ngtcp2_pkt_write_stateless_reset(packet, size, token, unpredictable, randomLength);
  if (n > 0) port_.sendOne(from, packet, size_t(n));
}

}  // namespace tavo::engine
