// A listener: one UDP port on its loop, the routing of datagrams to the
// connections it accepted (by connection id), the NEW_CONNECTION event, and
// the answers that need no connection: Version Negotiation to a client that
// offers a version we do not speak, and a stateless reset to a packet for a
// connection id we do not know (a connection that ended here, or a restart),
// so that its peer learns at once instead of at its idle time-out.
//
// Ownership (Handle.h): the application's handle holds one reference until
// ListenerClose; the engine holds one until the handle is closed and the last
// accepted connection is gone, since they send through its port. Freed on
// its loop. Loop thread only, except the API entry points, which the API
// layer runs there.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "Address.h"
#include "EventLoop.h"
#include "Handle.h"
#include "UdpPort.h"

namespace tavo::engine {

class Connection;
class Registration;

class Listener : public Handle, private UdpPort::Receiver {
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
  // What accepted connections are created with (QUIC_PARAM_LISTENER_CONGESTION_CONTROL);
  // any thread.
  std::atomic<uint16_t> congestionControl{QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC};

  // For accepted connections.
  UdpPort& port() { return port_; }
  const std::vector<std::string>& alpns() const { return alpns_; }
  void addCid(const std::string& cid, Connection* c);
  void removeCid(const std::string& cid);
  // The stateless reset token of an id issued here: derived from the id and
  // this listener's secret, so that the listener can answer for it after its
  // connection is gone.
  void resetToken(const ngtcp2_cid& cid, uint8_t* token) const;
  QUIC_STATUS emitNewConnection(Connection* c, const QUIC_NEW_CONNECTION_INFO* info);
  void connectionGone(Connection* c);

 private:
  // Idle: not started. Accepting. Stopped: STOP_COMPLETE delivered; accepted
  // connections go on. Closed: the handle is closed; the object goes with the
  // last connection. TornDown: gone but for references.
  enum class Phase : uint8_t { Idle, Accepting, Stopped, Closed, TornDown };

  ~Listener() override;
  void destroy() override;
  void onDatagrams(const UdpSocket::Datagram* datagrams, int count) override;
  void onSocketError(int) override {}
  void route(const UdpSocket::Datagram& d, uint64_t nowNs);
  // The connection an id routes to, or null.
  Connection* connectionFor(const uint8_t* id, size_t length);
  void answerVersionNegotiation(const ngtcp2_version_cid& vc, const Address& from, size_t length);
  void answerStatelessReset(const ngtcp2_version_cid& vc, const Address& from, size_t length);
  void maybeDelete();
  void deliverStop(bool appCloseInProgress);

  Registration* registration_;
  EventLoop* loop_;
  UdpPort port_;
  Phase phase_ = Phase::Idle;
  std::vector<std::string> alpns_;
  Address local_;
  std::unordered_map<std::string, Connection*> byCid_;
  // The datagrams of one read mostly go to one connection: the id looked up
  // last and where it went, kept for one read (connections are freed only
  // after it) and dropped with the id.
  std::string lastCid_;
  Connection* lastConnection_ = nullptr;
  std::vector<Connection*> touched_;  // by the read being routed
  int connections_ = 0;
  uint8_t resetSecret_[32];
};

}  // namespace tavo::engine
