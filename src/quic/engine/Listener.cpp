#include "Listener.h"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Connection.h"
#include "Engine.h"
#include "Registration.h"

namespace tavo::engine {
namespace {
constexpr size_t kCidLen = 18;  // the length of the ids our connections issue
}

Listener::Listener(Registration* registration, EventLoop* loop)
    : Handle(Type::Listener), registration_(registration), loop_(loop) {
  addRef();  // the engine's, dropped once closed and without connections
  registration_->attach();
  loop_->load.fetch_add(1);
}

Listener::~Listener() {
  if (started_) loop_->remove(socket_.fd());
  loop_->load.fetch_sub(1);
  registration_->detach();
}

void Listener::destroy() {
  loop_->dispose([this] { delete this; });
}

QUIC_STATUS Listener::start(std::vector<std::string> alpns, const QUIC_ADDR* address) {
  if (started_ || appClosed_) return QUIC_STATUS_INVALID_STATE;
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
  if (socket_.open(addr.ss_family) != 0) return QUIC_STATUS_INTERNAL_ERROR;
  if (int e = socket_.bind(reinterpret_cast<sockaddr*>(&addr), len); e != 0)
    return e == EADDRINUSE ? QUIC_STATUS_ADDRESS_IN_USE : QUIC_STATUS_INTERNAL_ERROR;
  if (!socket_.localAddress(&local_, &localLen_)) return QUIC_STATUS_INTERNAL_ERROR;
  if (!loop_->add(socket_.fd(), EPOLLIN, this)) return QUIC_STATUS_INTERNAL_ERROR;
  alpns_ = std::move(alpns);
  started_ = true;
  accepting_ = true;
  return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS Listener::localAddress(QUIC_ADDR* out) const {
  if (!started_) return QUIC_STATUS_INVALID_STATE;
  memset(out, 0, sizeof(*out));
  memcpy(out, &local_, std::min<size_t>(sizeof(*out), localLen_));
  return QUIC_STATUS_SUCCESS;
}

void Listener::stop() {
  if (!accepting_) return;
  accepting_ = false;
  deliverStop();
}

void Listener::deliverStop() {
  if (stopDelivered_) return;
  stopDelivered_ = true;
  QUIC_LISTENER_EVENT ev{};
  ev.Type = QUIC_LISTENER_EVENT_STOP_COMPLETE;
  ev.STOP_COMPLETE.AppCloseInProgress = closing_ ? 1 : 0;
  auto* fn = reinterpret_cast<QUIC_LISTENER_CALLBACK_HANDLER>(handler.load());
  if (!fn) return;
  Ref<Listener> hold(this);
  try {
    fn(hquic(), context.load(), &ev);
  } catch (...) {
    // Nothing may unwind into the loop.
  }
}

void Listener::closeFromApp() {
  if (appClosed_) return;
  closing_ = true;
  // A started listener tells STOP_COMPLETE (AppCloseInProgress) before the
  // handle goes away.
  if (accepting_) {
    accepting_ = false;
    deliverStop();
  }
  appClosed_ = true;
  maybeDelete();
}

void Listener::addCid(const std::string& cid, Connection* c) { byCid_[cid] = c; }

void Listener::removeCid(const std::string& cid) { byCid_.erase(cid); }

QUIC_STATUS Listener::emitNewConnection(Connection* c, const QUIC_NEW_CONNECTION_INFO* info) {
  if (appClosed_ || !accepting_) return QUIC_STATUS_CONNECTION_REFUSED;
  auto* fn = reinterpret_cast<QUIC_LISTENER_CALLBACK_HANDLER>(handler.load());
  if (!fn) return QUIC_STATUS_CONNECTION_REFUSED;
  QUIC_LISTENER_EVENT ev{};
  ev.Type = QUIC_LISTENER_EVENT_NEW_CONNECTION;
  ev.NEW_CONNECTION.Info = info;
  ev.NEW_CONNECTION.Connection = c->hquic();
  Ref<Listener> hold(this);
  try {
    return fn(hquic(), context.load(), &ev);
  } catch (...) {
    return QUIC_STATUS_INTERNAL_ERROR;
  }
}

void Listener::connectionGone(Connection*) {
  --connections_;
  maybeDelete();
}

void Listener::maybeDelete() {
  if (!appClosed_ || connections_ > 0 || deleteScheduled_) return;
  deleteScheduled_ = true;
  markGone();
  release();  // the engine's
}

void Listener::onIo(int, uint32_t) {
  UdpSocket::Datagram* d;
  int n = socket_.receive(&d);
  if (n <= 0) return;
  std::vector<Connection*> touched;
  for (int i = 0; i < n; ++i) route(d[i], touched);
  for (Connection* c : touched) c->processAll();
}

void Listener::route(const UdpSocket::Datagram& d, std::vector<Connection*>& touched) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data, d.len, kCidLen);
  if (rv != 0) return;  // version negotiation is not offered: drop
  auto it = byCid_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  Connection* c = nullptr;
  if (it != byCid_.end()) {
    c = it->second;
    c->onDatagram(d.data, d.len, reinterpret_cast<const sockaddr*>(&d.from), d.fromLen);
  } else {
    if (!accepting_ || appClosed_) return;
    c = new Connection(registration_, this, loop_);
    ++connections_;
    if (!c->acceptInitial(d.data, d.len, local_, localLen_,
                          reinterpret_cast<const sockaddr*>(&d.from), d.fromLen)) {
      c->appClosed_ = true;
      c->completed_ = true;
      c->scheduleDelete();  // drops the only reference, the engine's
      return;
    }
    // The connection belongs to the engine until the application accepts it
    // in NEW_CONNECTION (from inside this first packet's handshake).
    c->onDatagram(d.data, d.len, reinterpret_cast<const sockaddr*>(&d.from), d.fromLen);
  }
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
}

}  // namespace tavo::engine
