// A listener: the application's handle on a server port. It binds the
// port (Binding, which routes datagrams to the connections it accepted and
// answers what needs no connection), decides whether a client's first
// Initial makes a connection, and delivers NEW_CONNECTION and STOP_COMPLETE.
//
// Ownership (Handle.h): the application's handle holds one reference until
// ListenerClose; the engine holds one until the handle is closed and the last
// accepted connection is gone, since they send through its port. Freed on
// its loop. Loop thread only, except the API entry points, which the API
// layer runs there.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "Binding.h"
#include "EventLoop.h"
#include "Handle.h"

namespace tavo::engine {

class Registration;

class Listener : public Handle, private Binding::Acceptor {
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
  // What accepted connections are created with
  // (QUIC_PARAM_LISTENER_CONGESTION_CONTROL); any thread.
  void setCongestionControl(QUIC_CONGESTION_CONTROL_ALGORITHM algorithm) {
    congestionControl_.store(algorithm);
  }

 private:
  // Idle: not started. Accepting. Stopped: STOP_COMPLETE delivered; accepted
  // connections go on. Closed: the handle is closed; the object goes with the
  // last connection. TornDown: gone but for references.
  enum class Phase : uint8_t { Idle, Accepting, Stopped, Closed, TornDown };

  ~Listener() override;
  void destroy() override;

  // Binding::Acceptor
  [[nodiscard]] bool accepting() const override { return phase_ == Phase::Accepting; }
  [[nodiscard]] const std::vector<std::string>& alpns() const override { return alpns_; }
  [[nodiscard]] QUIC_CONGESTION_CONTROL_ALGORITHM congestionControl() const override {
    return static_cast<QUIC_CONGESTION_CONTROL_ALGORITHM>(congestionControl_.load());
  }
  QUIC_STATUS onNewConnection(HQUIC connection, const QUIC_NEW_CONNECTION_INFO& info) override;
  void onIdle() override { maybeDelete(); }

  void maybeDelete();
  void deliverStop(bool appCloseInProgress);

  Registration* registration_;
  EventLoop* loop_;
  Phase phase_ = Phase::Idle;
  std::vector<std::string> alpns_;
  std::atomic<uint16_t> congestionControl_{QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC};
  Binding binding_;
};

}  // namespace tavo::engine
