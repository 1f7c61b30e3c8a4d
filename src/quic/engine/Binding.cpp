#include "Binding.h"

#include <algorithm>
#include <cerrno>

#include "Clock.h"
#include "Connection.h"
#include "ConnectionId.h"
#include "PathDriver.h"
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

Binding::Binding(Registration* registration, EventLoop& loop, Acceptor& acceptor)
    : registration_(registration), loop_(loop), acceptor_(acceptor), port_(loop, *this) {}

int Binding::start(const sockaddr* address, socklen_t length) {
  UdpSocket& socket = port_.socket();
  if (int e = socket.open(address->sa_family); e != 0) return e;
  const int e = bindAndRead(address, length);
  // A failed start keeps no socket: each retry would otherwise leak one.
  if (e != 0) socket.close();
  return e;
}

int Binding::bindAndRead(const sockaddr* address, socklen_t length) {
  UdpSocket& socket = port_.socket();
  if (int e = socket.bind(address, length); e != 0) return e;
  sockaddr_storage bound{};
  socklen_t boundLen = 0;
  if (!socket.localAddress(&bound, &boundLen)) return errno ? errno : EINVAL;
  if (!port_.start()) return errno ? errno : EINVAL;
  local_ = Address(reinterpret_cast<const sockaddr*>(&bound), boundLen);
  return 0;
}

void Binding::connectionGone() {
  if (--connections_ == 0) acceptor_.onIdle();
}

void Binding::onDatagrams(const UdpSocket::Datagram* datagrams, int count) {
  // One time for the whole read: its datagrams arrived together.
  const uint64_t now = monotonicNs();
  touched_.clear();
  for (int i = 0; i < count; ++i) route(datagrams[i], now);
  // A pass cannot read the socket, so the list stays as it is meanwhile;
  // a path stopped by another's pass is freed only after this dispatch.
  for (PathDriver* path : touched_) path->received();
}

void Binding::route(const UdpSocket::Datagram& d, uint64_t nowNs) {
  const Address from(reinterpret_cast<const sockaddr*>(d.from), d.fromLen);
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data, d.len, kConnectionIdLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    answerVersionNegotiation(vc, from, d.len);
    return;
  }
  if (rv != 0) return;
  PathDriver* path = ids_.find(vc.dcid, vc.dcidlen);
  if (path == nullptr && (d.data[0] & 0x80) == 0) {
    // A short header names a connection that is not (or no longer) here.
    answerStatelessReset(vc, from, d.len);
    return;
  }
  if (path == nullptr) path = accept(d, from);
  if (path == nullptr) return;
  path->deliver(d, nowNs);
  if (std::find(touched_.begin(), touched_.end(), path) == touched_.end()) touched_.push_back(path);
}

PathDriver* Binding::accept(const UdpSocket::Datagram& d, const Address& from) {
  if (!acceptor_.accepting()) return nullptr;
  auto* c = new Connection(registration_, *this, &loop_);
  ++connections_;
  PathDriver* path = c->acceptInitial(d.data, d.len, from);
  // A refused Initial lets go of the only reference, the engine's. An
  // accepted one belongs to the engine until the application takes it in
  // NEW_CONNECTION (from inside this first packet's handshake).
  if (path == nullptr) c->abandon();
  return path;
}

void Binding::answerVersionNegotiation(const ngtcp2_version_cid& vc, const Address& from,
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

void Binding::answerStatelessReset(const ngtcp2_version_cid& vc, const Address& from,
                                   size_t length) {
  if (length <= kMinStatelessReset) return;
  const size_t size = std::min(length - 1, kMaxStatelessReset);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  ids_.resetToken(cid, token);
  uint8_t unpredictable[kMaxStatelessReset];
  const size_t randomLength = size - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  SystemRandom::instance().fill(unpredictable, randomLength);
  uint8_t packet[kMaxStatelessReset];
  const ngtcp2_ssize n =
      ngtcp2_pkt_write_stateless_reset(packet, size, token, unpredictable, randomLength);
  if (n > 0) port_.sendOne(from, packet, size_t(n));
}

}  // namespace tavo::engine
