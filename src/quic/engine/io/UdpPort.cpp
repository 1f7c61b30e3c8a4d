#include "UdpPort.h"

#include <algorithm>
#include <cerrno>

namespace tavo::engine {

UdpPort::UdpPort(EventLoop& loop, Receiver& receiver) : loop_(loop), receiver_(receiver) {}

UdpPort::~UdpPort() { stop(); }

bool UdpPort::start() {
  if (registered_) return true;
  registered_ = loop_.add(socket_.fd(), EPOLLIN, this);
  return registered_;
}

void UdpPort::stop() {
  if (registered_) loop_.remove(socket_.fd());
  registered_ = false;
  watchingOut_ = false;
  waiting_.clear();
  notifying_.clear();
}

int UdpPort::send(const Address* destination, const uint8_t* data, size_t bytes, size_t segment,
                  size_t* sent, Writer& writer) {
  const int e = socket_.send(destination ? destination->get() : nullptr,
                             destination ? destination->length : 0, data, bytes, segment, sent);
  if (e == EAGAIN && registered_) {
    if (std::find(waiting_.begin(), waiting_.end(), &writer) == waiting_.end())
      waiting_.push_back(&writer);
    watchWritable(true);
  }
  return e;
}

void UdpPort::sendOne(const Address& destination, const uint8_t* data, size_t length) {
  size_t sent = 0;
  socket_.send(destination.get(), destination.length, data, length, length, &sent);
}

void UdpPort::forget(Writer& writer) {
  std::erase(waiting_, &writer);
  std::erase(notifying_, &writer);
}

void UdpPort::watchWritable(bool on) {
  if (watchingOut_ == on || !registered_) return;
  watchingOut_ = on;
  loop_.modify(socket_.fd(), on ? EPOLLIN | EPOLLOUT : EPOLLIN, this);
}

void UdpPort::notifyWriters() {
  watchWritable(false);
  notifying_.swap(waiting_);
  // A writer told may make another forget itself, or block again.
  while (!notifying_.empty()) {
    Writer* w = notifying_.front();
    notifying_.erase(notifying_.begin());
    w->onWritable();
  }
}

void UdpPort::onIo(uint32_t events) {
  if (!registered_) return;  // an event of this dispatch after stop()
  if (events & EPOLLOUT) notifyWriters();
  if (!registered_ || !(events & (EPOLLIN | EPOLLERR))) return;
  UdpSocket::Datagram* d = nullptr;
  int n = socket_.receive(&d);
  // An ICMP error on a connected socket is reported ahead of datagrams
  // already queued, such as the close of a server that has just gone away;
  // those are read first, so that a peer that closed is not taken for an
  // unreachable one.
  const int error = n < 0 ? -n : 0;
  if (error) n = std::max(socket_.receive(&d), 0);
  if (n > 0) receiver_.onDatagrams(d, n);
  if (error && registered_) receiver_.onSocketError(error);
}

}  // namespace tavo::engine
