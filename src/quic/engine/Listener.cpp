#include "Listener.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Registration.h"

namespace tavo::engine {

Listener::Listener(Registration* registration, EventLoop* loop)
    : Handle(Type::Listener),
      registration_(registration),
      loop_(loop),
      binding_(registration, *loop, *this) {
  addRef();  // the engine's, dropped once closed and without connections
  registration_->attach();
  loop_->load.fetch_add(1);
}

Listener::~Listener() {
  binding_.stop();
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
  if (int e = binding_.start(reinterpret_cast<sockaddr*>(&addr), len); e != 0)
    return e == EADDRINUSE ? QUIC_STATUS_ADDRESS_IN_USE : QUIC_STATUS_INTERNAL_ERROR;
  alpns_ = std::move(alpns);
  phase_ = Phase::Accepting;
  return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS Listener::localAddress(QUIC_ADDR* out) const {
  const Address& local = binding_.local();
  if (phase_ == Phase::Idle || local.empty()) return QUIC_STATUS_INVALID_STATE;
  memset(out, 0, sizeof(*out));
  memcpy(out, &local.storage, std::min<size_t>(sizeof(*out), local.length));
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

QUIC_STATUS Listener::onNewConnection(HQUIC connection, const QUIC_NEW_CONNECTION_INFO& info) {
  if (phase_ != Phase::Accepting || handler.load() == nullptr)
    return QUIC_STATUS_CONNECTION_REFUSED;
  QUIC_LISTENER_EVENT ev{};
  ev.Type = QUIC_LISTENER_EVENT_NEW_CONNECTION;
  ev.NEW_CONNECTION.Info = &info;
  ev.NEW_CONNECTION.Connection = connection;
  return callHandler<QUIC_LISTENER_CALLBACK_HANDLER>(*this, ev);
}

void Listener::maybeDelete() {
  if (phase_ != Phase::Closed || binding_.connections() > 0) return;
  phase_ = Phase::TornDown;
  binding_.stop();
  markGone();
  release();  // the engine's
}

}  // namespace tavo::engine
