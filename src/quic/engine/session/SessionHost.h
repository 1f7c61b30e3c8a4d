// What a Session needs from whoever runs it: the delivery of connection
// events, the server's acceptance decision, a sink for each stream the peer
// starts, connection-id routing and reset tokens, and a processing pass when
// work was asked for outside one. The engine's connection handle is one
// host; a simulation's endpoint another.
//
// Called on the session's thread. onEvent and onNewConnection run
// application handlers, which may call back into the session (any command,
// or the close of the connection); the others run none.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "Address.h"
#include "ConnectionEvent.h"
#include "Status.h"

namespace tavo::engine {

class SessionStream;

// What a server knows of a client when it decides on the connection.
struct NewConnectionInfo {
  uint32_t version;
  const Address& local;
  const Address& remote;
  // The ALPN ids the client offered, each with its length byte in front.
  std::span<const uint8_t> clientAlpnList;
  std::string_view alpn;  // the one this side chose
  std::string_view serverName;
};

class SessionHost {
 public:
  virtual ~SessionHost() = default;

  // Delivers one connection event, once the state change that made it is
  // complete.
  virtual void onEvent(const ConnectionEvent& event) = 0;
  // Server: the client's hello offers an ALPN this side serves. Asked while
  // the handshake reads the hello; the application accepts by returning
  // Success after handing the session its configuration
  // (Session::setConfiguration).
  virtual Status onNewConnection(const NewConnectionInfo& info) = 0;
  // Server: the connection was refused after onNewConnection (a failed
  // status, or no configuration): the application does not own it.
  virtual void onRefused() = 0;
  // The peer started a stream: attach its sink (SessionStream::attach).
  // No handler runs here; ConnectionEvent::PeerStreamStarted tells the
  // application afterwards.
  virtual void attachPeerStream(SessionStream& stream) = 0;
  // The connection is ending: streams the application opened whose opening
  // has not reached the session yet are opened now, so that they end with
  // the others.
  virtual void flushStreams() = 0;
  // Connection ids this side issued and retired, for routing.
  virtual void onConnectionIdIssued(const ngtcp2_cid& cid) = 0;
  virtual void onConnectionIdRetired(const ngtcp2_cid& cid) = 0;
  // The stateless reset token (NGTCP2_STATELESS_RESET_TOKENLEN bytes) for
  // an id this side issues.
  virtual void resetToken(const ngtcp2_cid& cid, uint8_t* token) = 0;
  // Work was asked for outside a processing pass: run one soon, after the
  // work queued so far.
  virtual void requestPass() = 0;
};

}  // namespace tavo::engine
