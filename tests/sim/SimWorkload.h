// What the application does in a simulated run: how many streams the client
// opens, how many bytes each carries, and whether the server sinks them or
// echoes them back. Plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ServerResumption.h"

namespace tavo::test {

struct SimWorkload {
  enum class Reply : uint8_t { Sink, Echo };

  int streams = 0;  // 0: the handshake only
  uint64_t bytesPerStream = 0;
  Reply reply = Reply::Sink;
  // The client ends the connection once its streams are done.
  bool closeWhenDone = true;
  // Application faults: the client aborts this stream once half its bytes
  // are queued; the server asks the client to stop sending on this one once
  // it has half; the client closes the connection at this time (0: never).
  int clientAborts = -1;
  int serverStops = -1;
  uint64_t clientClosesAtNs = 0;
  // The client closes the connection from inside the handler of its n-th
  // event (connection and stream events and received bytes counted
  // together, from 1), once the handler has done its own work (0: never).
  uint64_t clientClosesInEvent = 0;
  // The server's application leaves every byte of these streams unread
  // (their first RECEIVE stays pending) and stops each at its time, which
  // drops what it holds. By stream number; 0: read as usual.
  std::vector<uint64_t> serverDropsUnreadAtNs;
  uint32_t serverConnectionWindow = 0;  // connection flow control credit; 0: the engine's default
  uint64_t idleTimeoutMs = 0;           // 0: the engine's default
  uint64_t handshakeTimeoutMs = 0;      // 0: the engine's default
  // The send priority of the client's streams (Session::setStreamPriority),
  // by stream number; streams past the end keep the default.
  std::vector<uint16_t> priorities;
  // Resumption: the server issues tickets with this (null: none); a client
  // given a ticket resumes with it and opens its streams before the
  // handshake, so that their first bytes go in 0-RTT.
  std::shared_ptr<engine::ServerResumption> serverResumption;
  std::vector<uint8_t> resumptionTicket;
  // The client's sends that lie wholly below this offset of their stream
  // allow 0-RTT (SendChunk::early); the others wait for the handshake.
  uint64_t earlyBytesPerStream = UINT64_MAX;
};

}  // namespace tavo::test
