// One accepted client connection of the reference server: adopts the streams
// the client opens, opens the pushed ones, echoes datagrams (stamp mode:
// records their one-way delay), and keeps the figures for the
// summary line printed when the connection closes.
//
// Ownership: created by ReferenceServer on NEW_CONNECTION; deletes itself
// (after closing its handle) on SHUTDOWN_COMPLETE. Its streams report back
// before they delete themselves, which the engine orders before the
// connection's SHUTDOWN_COMPLETE.
// Threads: everything but shutdown() runs on the connection's worker thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "OneWayLog.h"
#include "QuicApi.h"

namespace tavo::server {

class ReferenceServer;

class ServerConnection {
 public:
  ServerConnection(ReferenceServer& server, HQUIC handle, uint64_t id);

  static QUIC_STATUS QUIC_API callback(HQUIC handle, void* context, QUIC_CONNECTION_EVENT* event);

  // Starts a graceful shutdown; any thread, while the server still lists this
  // connection as live.
  void shutdown();

  // For ServerStream, on the worker thread, once per stream at its end.
  void streamEnded(const std::string& label, uint64_t bytesIn, uint64_t bytesOut);
  const QUIC_API_TABLE* api() const;
  // Stamp mode: the one-way delays of this connection's messages.
  OneWayLog& oneWayLog() { return oneWayLog_; }
  ReferenceServer& server() { return server_; }

 private:
  QUIC_STATUS onEvent(QUIC_CONNECTION_EVENT* event);
  void onConnected(const uint8_t* alpn, uint8_t alpnLength);
  void onPeerStream(HQUIC stream, QUIC_STREAM_OPEN_FLAGS flags);
  void openPushStreams();
  void recordDatagram(const QUIC_BUFFER& datagram);
  void onShutdownComplete();
  std::string summary() const;

  ReferenceServer& server_;
  HQUIC handle_;
  uint64_t id_;
  std::string alpn_;
  std::string closeReason_ = "closed";
  std::map<std::string, uint32_t> streamsByLabel_;
  uint64_t streams_ = 0;
  uint64_t bytesIn_ = 0;
  uint64_t bytesOut_ = 0;
  uint64_t datagrams_ = 0;  // received (and echoed, but in stamp mode)
  OneWayLog oneWayLog_;
};

}  // namespace tavo::server
