// Where one connection is in its life, as one value that every thread reads
// and one function that says how it moves.
//
//   Idle --Start--> Starting --HandshakeDone--> Connected
//   Starting, Connected --Ended--> Dropping (drops keep sends) or Ending
//   Starting, Connected, Dropping --HostEnds--> Ending
//   Starting, Connected, Dropping --HandleClosed--> Dropped (drops keep sends) or Closed
//   Ending --HandleClosed--> Closed;   Dropped --HostEnds--> Closed
//   Idle --HostEnds--> Closed;   Starting --OpenFailed--> Closed
// Every other pair leaves the state as it is.
//
// Dropping and Dropped are the two states in which the connection's streams
// keep their messages for the next connection (the client reconnects and
// the connection ended other than by the host); leaving them cancels what
// was kept.
// Threads: a plain value; TavoQuicConnection moves it under its state lock
// and publishes it through an atomic that its streams read.
#pragma once

#include <cstdint>

namespace quicclient::client {

enum class ConnectionLifecycle : uint8_t {
  // Made; connect() not called yet.
  Idle,
  // The handle is open and the handshake under way.
  Starting,
  // The handshake is done.
  Connected,
  // Ending with its sends canceled: the host ended it, or it ended by
  // itself with nothing to keep.
  Ending,
  // Ended by itself (transport or peer); its sends are kept.
  Dropping,
  // The handle is closed; nothing is kept.
  Closed,
  // The handle is closed after a drop; the streams' messages wait for the
  // next connection.
  Dropped,
};

enum class LifecycleEvent : uint8_t {
  // connect() was called.
  Start,
  // ConnectionOpen failed: there never was a handle.
  OpenFailed,
  // The handshake completed.
  HandshakeDone,
  // The transport or the peer shut the connection down.
  Ended,
  // The host ended the connection (shutdown()).
  HostEnds,
  // The engine handle was closed, by whichever side.
  HandleClosed,
};

// The state after event in from; keepOnDrop: a drop keeps the sends.
ConnectionLifecycle nextLifecycle(ConnectionLifecycle from, LifecycleEvent event, bool keepOnDrop);
// Whether the streams keep their messages in state.
bool keepsSends(ConnectionLifecycle state);
// Whether the connection refers to itself in state: from its start until
// its handle is closed.
bool holdsItself(ConnectionLifecycle state);

}  // namespace quicclient::client
