/*
 * Runs the UDP I/O of one connection over either an owned UdpPort (opened and connected by openOwn
 * and connectOwn) or a shared one set by useShared, with port_ naming whichever one sends. start
 * arms the timer and then the own port's reading; stop undoes both, drops the driver from the
 * port's writers and removes its routed ids from the shared table. flush hands the batch's runs to
 * the port until the batch is empty, the socket is full or a hard error occurs. Datagrams, socket
 * errors and writability come back through the Receiver and Writer overrides and go on to the
 * user.
 */
#include "PathDriver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Clock.h"
#include "SystemRandom.h"

namespace tavo::engine {

// The timerfd is not created here; the callback can only fire after start() succeeds.
PathDriver::PathDriver(EventLoop& loop, User& user)
    : user_(user), ownLoop_(loop), timer_(loop, [this] { user_.onTimer(); }) {}

PathDriver::~PathDriver() { stop(); }

int PathDriver::openOwn(int family) {
  UdpPort::Receiver& receiver = *this;
  own_ = std::make_unique<UdpPort>(ownLoop_, receiver);
  // port_ also points at the own port, so flush() and stop() need not tell the two cases apart.
  port_ = own_.get();
  return own_->socket().open(family);
}

int PathDriver::connectOwn(const Address& remote, Address* local) {
  if (int e = own_->socket().connect(remote.get(), remote.length); e != 0) return e;
  sockaddr_storage bound{};
  socklen_t boundLen = 0;
  // getsockname can fail without setting errno, and EINVAL keeps the result nonzero.
  if (!own_->socket().localAddress(&bound, &boundLen)) return errno ? errno : EINVAL;
  *local = Address(reinterpret_cast<const sockaddr*>(&bound), boundLen);
  return 0;
}

bool PathDriver::start() {
  if (!timer_.start()) return false;
  // If the own port cannot be registered, the timer is stopped again, so a failed start leaves
  // nothing on the loop.
  if (own_ && !own_->start()) {
    timer_.stop();
    return false;
  }
  return true;
}

void PathDriver::stop() {
  timer_.stop();
  // Forgetting first means a later drain of a shared port never calls onWritable() on a driver
  // that is stopping.
  if (port_) port_->forget(*this);
  if (own_) own_->stop();
  if (ids_) {
    for (const ngtcp2_cid& cid : routed_) ids_->remove(cid);
  }
  routed_.clear();
}

void PathDriver::addConnectionId(const ngtcp2_cid& cid) {
  if (ids_ == nullptr) return;
  // Only a shared table routes ids, so an own socket keeps no list.
  routed_.push_back(cid);
  ids_->add(cid, *this);
}

void PathDriver::retireConnectionId(const ngtcp2_cid& cid) {
  auto it = std::find_if(routed_.begin(), routed_.end(),
                         [&](const ngtcp2_cid& c) { return ngtcp2_cid_eq(&c, &cid) != 0; });
  // An id that is unknown or already retired is ignored. routed_ only fills when ids_ is set, so
  // ids_ is non-null below.
  if (it == routed_.end()) return;
  routed_.erase(it);
  ids_->remove(cid);
}

void PathDriver::resetToken(const ngtcp2_cid& cid, uint8_t* token) const {
  if (ids_) {
    ids_->resetToken(cid, token);
  } else {
    SystemRandom::instance().fill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
}

PathDriver::Flush PathDriver::flush(int* error) {
  while (!batch_.empty()) {
    const PacketBatch::Run run = batch_.firstRun();
    size_t sent = 0;
    // A connected socket takes no destination.
    const Address* destination = own_ ? nullptr : run.destination;
    const int e = port_->send(destination, run.data, run.bytes, run.segment, &sent, *this);
    // Sent bytes are consumed even on failure, so a partial send is not repeated. For example, if
    // 3 of 10 1200-byte packets went out before EAGAIN, 3600 bytes are consumed and the other 7
    // stay.
    batch_.consumed(sent);
    if (e == 0) continue;
    if (e == EAGAIN) {
      blocked_ = true;
      return Flush::Blocked;
    }
    // After a hard error nothing is left to retry, so the whole batch is dropped.
    batch_.clear();
    blocked_ = false;
    *error = e;
    return Flush::Failed;
  }
  blocked_ = false;
  return Flush::Done;
}

void PathDriver::onDatagrams(const UdpSocket::Datagram* datagrams, int count) {
  // One time for the whole read: its datagrams arrived together.
  const uint64_t now = monotonicNs();
  for (int i = 0; i < count; ++i) user_.onDatagram(datagrams[i], now);
  user_.onReceived();
}

// The error code is not passed on; the user only hears that the peer is unreachable.
void PathDriver::onSocketError(int) { user_.onUnreachable(); }

void PathDriver::onWritable() { user_.onWritable(); }

}  // namespace tavo::engine
