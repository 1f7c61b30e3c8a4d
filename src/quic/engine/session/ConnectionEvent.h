// What a session tells its host about the connection, in the order it
// happened. Each event owns its data: it may wait in the session's outbox
// until the state change that made it is complete (Outbox.h).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Status.h"

namespace tavo::engine {

class StreamSink;

// Where one unreliable datagram the application queued stands.
enum class DatagramSendState : uint8_t {
  Sent,           // in a packet; acknowledged or lost later
  LostDiscarded,  // declared lost (never sent again), or dropped unsent
  Acknowledged,
  Canceled,  // the connection ended first, or a newer one pushed it out
};

struct ConnectionEvent {
  struct Connected {
    bool resumed;
    std::string alpn;
  };
  // The connection ends for a reason of the transport's (a time-out, an
  // error, the peer's transport close).
  struct ShutdownByTransport {
    Status status;
    uint64_t errorCode;  // the QUIC error code sent or received, 0 if none
  };
  // The peer's application closed the connection.
  struct ShutdownByPeer {
    uint64_t errorCode;
  };
  // The last event of the connection.
  struct ShutdownComplete {
    bool handshakeCompleted;
    bool peerAcknowledged;
    bool appCloseInProgress;  // ended by the application's close
  };
  // The peer started a stream; its sink was attached just before
  // (SessionHost::attachPeerStream), and its events follow this one.
  struct PeerStreamStarted {
    StreamSink* sink;
    bool unidirectional;
  };
  struct TicketReceived {
    std::vector<uint8_t> ticket;  // ResumptionTicket's encoding
  };
  struct DatagramStateChanged {
    uint16_t maxSendLength;  // 0: the peer takes no datagrams
  };
  struct DatagramReceived {
    std::vector<uint8_t> bytes;
  };
  struct DatagramSendStateChanged {
    void* clientContext;
    DatagramSendState state;
  };

  using Kind = std::variant<Connected, ShutdownByTransport, ShutdownByPeer, ShutdownComplete,
                            PeerStreamStarted, TicketReceived, DatagramStateChanged,
                            DatagramReceived, DatagramSendStateChanged>;
  Kind kind;
};

}  // namespace tavo::engine
