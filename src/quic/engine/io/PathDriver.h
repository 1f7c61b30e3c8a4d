// The I/O of one connection: the socket it sends through (its own connected
// socket for a client; the listener's shared one, with the peer's address,
// for an accepted connection), the connection ids it receives under, its
// timer, waiting for a full socket to drain, and sending the session's
// packet batch as UDP GSO runs. Client and server connections use it the
// same way; only where datagrams arrive differs (an own socket delivers to
// the user; a shared port looks the id up in its ConnectionIdTable and
// delivers to the path it names).
//
// A full socket keeps the rest of the batch and the driver waits for
// EPOLLOUT through the port (own or shared) before its user writes again; no
// timer polls. Owned by its connection (the user), which outlives it; loop
// thread only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Address.h"
#include "ConnectionIdTable.h"
#include "PacketBatch.h"
#include "Timer.h"
#include "UdpPort.h"

namespace tavo::engine {

class PathDriver : private UdpPort::Receiver, private UdpPort::Writer {
 public:
  class User {
   public:
    virtual ~User() = default;
    // One datagram for this path, read at nowNs; the pointers are valid
    // during the call. onReceived() follows the last of one read.
    virtual void onDatagram(const UdpSocket::Datagram& datagram, uint64_t nowNs) = 0;
    virtual void onReceived() = 0;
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
  // Accepted connection: sends through a shared port and receives what its
  // table routes here.
  void useShared(UdpPort& port, ConnectionIdTable& ids) {
    port_ = &port;
    ids_ = &ids;
  }
  // Arms the timer and starts reading an own socket. False when the system
  // refuses.
  [[nodiscard]] bool start();
  // Stops reading, routing and the timer; the batch may still be flushed (a
  // CONNECTION_CLOSE). Idempotent.
  void stop();

  // Connection ids the connection issued and retired. A shared port routes
  // them here until they are retired or the path stops; an own socket
  // needs no routing.
  void addConnectionId(const ngtcp2_cid& cid);
  void retireConnectionId(const ngtcp2_cid& cid);
  // The stateless reset token of an id the connection issues
  // (NGTCP2_STATELESS_RESET_TOKENLEN bytes): the shared port's, so that it
  // can answer for the id once the connection is gone; a client's is
  // random, since nothing here ever resets for it.
  void resetToken(const ngtcp2_cid& cid, uint8_t* token) const;
  // A shared port hands over the datagrams of one read that its table
  // routes here, then calls received() once.
  void deliver(const UdpSocket::Datagram& datagram, uint64_t nowNs) {
    user_.onDatagram(datagram, nowNs);
  }
  void received() { user_.onReceived(); }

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
  ConnectionIdTable* ids_ = nullptr;  // the shared port's; null for an own socket
  std::vector<ngtcp2_cid> routed_;    // ids in ids_ that name this path
  Timer timer_;
  PacketBatch batch_;
  bool blocked_ = false;
};

}  // namespace tavo::engine
