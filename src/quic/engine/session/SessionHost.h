// What a Session needs from whoever runs it: the delivery of connection
// events, the server's acceptance decision, the streams a peer starts,
// connection-id routing and reset tokens, and a processing pass when work
// was asked for outside one. The engine's connection handle is one host; a
// simulation's endpoint another.
//
// Called on the session's thread. onConnectionEvent, onNewConnection and
// onPeerStream run application handlers, which may call back into the
// session (any command, or the close of the connection).
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>

#include "QuicApi.h"

namespace tavo::engine {

class SessionStream;

class SessionHost {
 public:
  virtual ~SessionHost() = default;

  // Delivers a connection event; returns the handler's status.
  virtual QUIC_STATUS onConnectionEvent(QUIC_CONNECTION_EVENT& event) = 0;
  // Server: the client's hello offers an ALPN this side serves. Delivers
  // NEW_CONNECTION; the application accepts by returning success after
  // handing the session its configuration (Session::setConfiguration).
  virtual QUIC_STATUS onNewConnection(const QUIC_NEW_CONNECTION_INFO& info) = 0;
  // Server: the connection was refused after onNewConnection (a failed
  // status, or no configuration): the application does not own it.
  virtual void onRefused() = 0;
  // The peer started a stream: attach its sink (SessionStream::attach) and
  // deliver PEER_STREAM_STARTED.
  virtual void onPeerStream(SessionStream& stream) = 0;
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
