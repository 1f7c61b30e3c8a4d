// One client connection for the tools, the benchmark and the tests, with
// blocking helpers: connect and wait, send a stream's bytes with FIN in a
// bounded window of sends, collect what the server sends back and what it
// pushes on streams of its own.
//
// Ownership: owns its connection handle and its streams' handles; the session
// must outlive it. Sent bytes given by pointer stay the caller's and must stay
// valid until waitStreams() reports the stream complete (or destruction).
// Threads: the public calls from one application thread; events arrive on
// the engine's worker and are joined to it through one mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientSession.h"

namespace tavo::server {

class ClientConnection {
 public:
  struct StreamResult {
    std::vector<uint8_t> data;  // received bytes, when kept
    uint64_t received = 0;      // received byte count
    uint64_t sent = 0;          // bytes accepted by StreamSend
    bool peerFinished = false;  // the peer's FIN arrived
    bool aborted = false;       // reset in either direction
    bool complete = false;      // SHUTDOWN_COMPLETE seen
  };
  struct SendOptions {
    bool unidirectional = false;
    bool fin = true;   // end the stream after the bytes
    bool keep = true;  // store received bytes, not only count them
    // False: never read what arrives (RECEIVE is disabled on the stream), so
    // the peer is held back by this side's flow control.
    bool read = true;
  };
  using Clock = std::chrono::steady_clock;

  explicit ClientConnection(ClientSession& session);
  // Shuts down if needed, waits for the end and closes every handle.
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Starts the connection and waits for CONNECTED (true) or its end (false).
  [[nodiscard]] bool connect(const std::string& host, uint16_t port,
                             std::chrono::milliseconds timeout);
  // Opens a stream and sends size bytes from data (or the push pattern when
  // data is null), by default followed by FIN. Returns the stream's index, or
  // -1 when the engine refused the stream.
  int send(const uint8_t* data, uint64_t size, SendOptions options);
  int send(const uint8_t* data, uint64_t size) { return send(data, size, SendOptions{}); }
  // Waits until every stream this side opened, and at least minPeerStreams
  // peer-started streams, are complete.
  [[nodiscard]] bool waitStreams(std::chrono::milliseconds timeout, size_t minPeerStreams = 0);
  // Waits until the peer ended stream index (FIN or reset) or it completed.
  [[nodiscard]] bool waitFinished(int index, std::chrono::milliseconds timeout);
  // Waits until stream index has received at least bytes bytes.
  [[nodiscard]] bool waitReceived(int index, uint64_t bytes, std::chrono::milliseconds timeout);
  // Graceful shutdown; waitClosed waits for SHUTDOWN_COMPLETE.
  void shutdown();
  [[nodiscard]] bool waitClosed(std::chrono::milliseconds timeout);

  StreamResult result(int index) const;
  std::vector<StreamResult> peerStreams() const;
  std::string alpn() const;
  bool connected() const;
  bool closed() const;
  // Status of a transport-initiated shutdown (QUIC_STATUS_SUCCESS if none).
  QUIC_STATUS transportStatus() const;
  // The engine's counters for this connection; false if it has none.
  bool statistics(QUIC_STATISTICS& out) const;
  Clock::time_point connectedAt() const;
  Clock::time_point firstByteAt(int index) const;

 private:
  struct Stream;

  static QUIC_STATUS QUIC_API connectionCallback(HQUIC, void* context, QUIC_CONNECTION_EVENT* e);
  static QUIC_STATUS QUIC_API streamCallback(HQUIC, void* context, QUIC_STREAM_EVENT* e);
  QUIC_STATUS onConnectionEvent(QUIC_CONNECTION_EVENT* event);
  QUIC_STATUS onStreamEvent(Stream& stream, QUIC_STREAM_EVENT* event);
  void pump(Stream& stream, QUIC_SEND_FLAGS first);
  template <typename Pred>
  bool waitFor(std::chrono::milliseconds timeout, Pred pred);

  ClientSession& session_;
  const QUIC_API_TABLE* api_;
  HQUIC handle_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Stream>> streams_;  // opened by this side
  std::vector<std::unique_ptr<Stream>> peer_;     // opened by the server
  std::string alpn_;
  bool connected_ = false;
  bool closed_ = false;
  QUIC_STATUS transportStatus_ = QUIC_STATUS_SUCCESS;
  Clock::time_point connectedAt_{};
};

}  // namespace tavo::server
