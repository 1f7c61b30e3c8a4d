// The I/O of one connection: the socket it sends through (its own connected
// socket for a client; the listener's shared one, with the peer's address,
// for an accepted connection), its timer, waiting for a full socket to drain,
// and sending the session's packet batch as UDP GSO runs. Client and server
// connections use it the same way; only where datagrams arrive differs (an
// own socket delivers to the user, the listener routes to its connections).
//
// A full socket keeps the rest of the batch and the driver waits for
// EPOLLOUT through the port (own or shared) before its user writes again; no
// timer polls. Owned by its connection (the user), which outlives it; loop
// thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "Address.h"
#include "PacketBatch.h"
#include "Timer.h"
#include "UdpPort.h"

namespace tavo::engine {

class PathDriver : private UdpPort::Receiver, private UdpPort::Writer {
 public:
  class User {
   public:
    virtual ~User() = default;
    // Datagrams on the own socket.
    virtual void onDatagrams(const UdpSocket::Datagram* datagrams, int count) = 0;
    // The deadline passed.
    virtual void onTimer() = 0;
    // A full socket has room again.
    virtual void onWritable() = 0;
    // The own socket says the peer cannot be reached.
    virtual void onUnreachable() = 0;
  };
  enum class Flush : uint8_t { Done, Blocked, Failed };

  PathDriver(EventLoop& loop, User& user);
  ~PathDriver() override;
  PathDriver(const PathDriver&) = delete;
  PathDriver& operator=(const PathDriver&) = delete;

  // Client: an own socket of the family. Returns 0 or an errno value.
  int openOwn(int family);
  // Connects the own socket to remote; *local gets its address. Returns 0
  // or an errno value.
  int connectOwn(const Address& remote, Address* local);
  // Accepted connection: sends through the listener's port.
  void useShared(UdpPort& port) { port_ = &port; }
  // Arms the timer and starts reading an own socket. False when the system
  // refuses.
  [[nodiscard]] bool start();
  // Stops reading and the timer; the batch may still be flushed (a
  // CONNECTION_CLOSE). Idempotent.
  void stop();

  PacketBatch& batch() { return batch_; }
  // Sends what the batch holds. Blocked: the socket is full, the rest stays
  // and User::onWritable() follows. Failed: a hard error (*error), the batch
  // is dropped.
  Flush flush(int* error);
  [[nodiscard]] bool blocked() const { return blocked_; }
  void armTimer(uint64_t deadlineNs) { timer_.armAt(deadlineNs); }
  // Reads what an own socket has queued now, as if it had become readable.
  void readNow() {
    if (own_) own_->readNow();
  }

 private:
  void onDatagrams(const UdpSocket::Datagram* datagrams, int count) override;
  void onSocketError(int error) override;
  void onWritable() override;

  User& user_;
  EventLoop& ownLoop_;
  std::unique_ptr<UdpPort> own_;
  UdpPort* port_ = nullptr;
  Timer timer_;
  PacketBatch batch_;
  bool blocked_ = false;
};

}  // namespace tavo::engine
