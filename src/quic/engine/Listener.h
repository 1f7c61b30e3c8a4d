// A listener: one UDP socket on its loop, the routing of datagrams to the
// connections it accepted (by connection id) and the NEW_CONNECTION event.
//
// Ownership (Handle.h): the application's handle holds one reference until
// ListenerClose; the engine holds one until the handle is closed and the last
// accepted connection is gone, since they send through its socket. Freed on
// its loop. Loop thread only, except the API entry points, which the API
// layer runs there.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "EventLoop.h"
#include "Handle.h"
#include "UdpSocket.h"

namespace tavo::engine {

class Connection;
class Registration;

class Listener : public Handle, private EventLoop::IoHandler {
 public:
  Listener(Registration* registration, EventLoop* loop);

  EventLoop* loop() const { return loop_; }

  // Binds and starts accepting. Returns QUIC_STATUS_SUCCESS,
  // QUIC_STATUS_INVALID_STATE when already started,
  // QUIC_STATUS_ADDRESS_IN_USE, or QUIC_STATUS_INTERNAL_ERROR.
  QUIC_STATUS start(std::vector<std::string> alpns, const QUIC_ADDR* address);
  // Stops accepting (existing connections go on) and delivers STOP_COMPLETE.
  void stop();
  void closeFromApp();
  QUIC_STATUS localAddress(QUIC_ADDR* out) const;

  // For accepted connections.
  UdpSocket& socket() { return socket_; }
  const std::vector<std::string>& alpns() const { return alpns_; }
  void addCid(const std::string& cid, Connection* c);
  void removeCid(const std::string& cid);
  QUIC_STATUS emitNewConnection(Connection* c, const QUIC_NEW_CONNECTION_INFO* info);
  void connectionGone(Connection* c);

 private:
  ~Listener() override;
  void destroy() override;
  void onIo(int fd, uint32_t events) override;
  void route(const UdpSocket::Datagram& d, std::vector<Connection*>& touched);
  void maybeDelete();
  void deliverStop();

  Registration* registration_;
  EventLoop* loop_;
  UdpSocket socket_;
  bool started_ = false;
  bool accepting_ = false;
  bool appClosed_ = false;
  bool closing_ = false;
  bool stopDelivered_ = false;
  bool deleteScheduled_ = false;
  std::vector<std::string> alpns_;
  sockaddr_storage local_{};
  socklen_t localLen_ = 0;
  std::unordered_map<std::string, Connection*> byCid_;
  int connections_ = 0;
};

}  // namespace tavo::engine
