// What a session tells a stream's sink, in the order it happened. Received
// bytes are not among them: they are offered through StreamSink::onReceive,
// whose answer says how many the application took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

#include "Status.h"

namespace tavo::engine {

struct StreamEvent {
  struct StartComplete {
    Status status;  // Success, Aborted (the stream ended first) or InternalError
    uint64_t id;    // on Success
  };
  // One send is done with: every byte acknowledged, or canceled.
  struct SendComplete {
    void* clientContext;
    bool canceled;
  };
  // The peer's FIN, after every byte before it was consumed.
  struct PeerSendShutdown {};
  struct PeerSendAborted {
    uint64_t errorCode;  // the peer's RESET_STREAM
  };
  struct PeerReceiveAborted {
    uint64_t errorCode;  // the peer's STOP_SENDING
  };
  struct SendShutdownComplete {
    bool graceful;  // the FIN was acknowledged
  };
  // The last event of the stream.
  struct ShutdownComplete {
    bool connectionShutdown;
    bool appCloseInProgress;  // told to a handle being closed
  };
  // What the connection should have in flight now, in bytes.
  struct IdealSendBuffer {
    uint64_t byteCount;
  };

  using Kind =
      std::variant<StartComplete, SendComplete, PeerSendShutdown, PeerSendAborted,
                   PeerReceiveAborted, SendShutdownComplete, ShutdownComplete, IdealSendBuffer>;
  Kind kind;
};

// One block of received bytes, offered to the application. The bytes stay
// where they are until it says it consumed them.
struct ReceivedBytes {
  uint64_t offset;  // of the first byte in the stream
  const uint8_t* data;
  size_t length;
  bool fin;  // the peer's FIN follows the last byte
};

// The application's answer to ReceivedBytes.
struct ReceiveReply {
  // The application keeps the bytes and says later how many it took
  // (Session::receiveComplete); consumed is ignored.
  bool pending = false;
  // Bytes taken, from the front (more than offered counts as all of
  // them); fewer than offered stops delivery until
  // Session::setReceiveEnabled(true).
  uint64_t consumed = UINT64_MAX;
};

}  // namespace tavo::engine
