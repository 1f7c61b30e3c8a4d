// The shared UDP port of a listener, as every connection accepted on it uses
// it: the socket, the connection-id table that routes each datagram to its
// connection's path (and derives the ids' stateless reset tokens), the
// answers that need no connection (Version Negotiation to a client that
// offers a version we do not speak; a stateless reset to a packet for an id
// nobody here knows, so that its peer learns at once instead of at its idle
// time-out), and the server connection made for a client's first Initial,
// which its acceptor (the listener) takes or refuses in NEW_CONNECTION.
//
// Ownership: a member of its acceptor, which stays until the last
// connection made here is gone (Acceptor::onIdle); each such connection
// points here for its whole life. Loop thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Address.h"
#include "ConnectionIdTable.h"
#include "EventLoop.h"
#include "QuicApi.h"
#include "UdpPort.h"

namespace tavo::engine {

class PathDriver;
class Registration;

class Binding : private UdpPort::Receiver {
 public:
  // What decides which connections the port takes, and who takes them.
  class Acceptor {
   public:
    virtual ~Acceptor() = default;
    // Whether a client's first Initial may make a connection.
    [[nodiscard]] virtual bool accepting() const = 0;
    // The ALPNs the server side offers.
    [[nodiscard]] virtual const std::vector<std::string>& alpns() const = 0;
    [[nodiscard]] virtual QUIC_CONGESTION_CONTROL_ALGORITHM congestionControl() const = 0;
    // Delivers NEW_CONNECTION for connection; returns the handler's status
    // (a failure refuses it).
    virtual QUIC_STATUS onNewConnection(HQUIC connection, const QUIC_NEW_CONNECTION_INFO& info) = 0;
    // The last connection made here is gone.
    virtual void onIdle() = 0;
  };

  Binding(Registration* registration, EventLoop& loop, Acceptor& acceptor);
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  // Opens the socket, binds it to address and starts reading. Returns 0,
  // or the errno value of the step that failed (EADDRINUSE: the address is
  // taken), after which no socket is kept and start() may be called again.
  int start(const sockaddr* address, socklen_t length);
  // Stops reading; connections may still send. Idempotent.
  void stop() { port_.stop(); }
  // The bound address; empty before start().
  [[nodiscard]] const Address& local() const { return local_; }

  // ---- For the connections made here ------------------------------------
  UdpPort& port() { return port_; }
  ConnectionIdTable& ids() { return ids_; }
  Acceptor& acceptor() { return acceptor_; }
  // A connection made here is freed.
  void connectionGone();
  [[nodiscard]] int connections() const { return connections_; }

 private:
  void onDatagrams(const UdpSocket::Datagram* datagrams, int count) override;
  void onSocketError(int) override {}
  int bindAndRead(const sockaddr* address, socklen_t length);
  void route(const UdpSocket::Datagram& d, uint64_t nowNs);
  // A connection for a client's first Initial; its path, or null when
  // nothing accepts it.
  PathDriver* accept(const UdpSocket::Datagram& d, const Address& from);
  void answerVersionNegotiation(const ngtcp2_version_cid& vc, const Address& from, size_t length);
  void answerStatelessReset(const ngtcp2_version_cid& vc, const Address& from, size_t length);

  Registration* registration_;
  EventLoop& loop_;
  Acceptor& acceptor_;
  UdpPort port_;
  ConnectionIdTable ids_;
  Address local_;
  std::vector<PathDriver*> touched_;  // by the read being routed
  int connections_ = 0;
};

}  // namespace tavo::engine
