// The reference QUIC server: one listener on the engine that accepts clients
// offering "player", "kinect" or "cg" and serves their streams in one mode
// (echo, sink or push; see ServerOptions.h).
//
// Ownership: owns the engine's API table, registration, configuration and
// listener, and every ServerConnection it accepted until that connection's
// shutdown completes. The summary sink is called on engine worker threads, one
// line per closed connection, and must not block for long.
// Threads: start/stop/port from one controlling thread; the rest runs on the
// engine's workers, except the close-after times, which fire on a timer
// thread of their own. The Events hooks run on the workers and must not block
// for long.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "CertificateStore.h"
#include "DelayedCalls.h"
#include "QuicApi.h"
#include "ServerOptions.h"

namespace tavo::server {

class ServerConnection;

class ReferenceServer {
 public:
  using SummarySink = std::function<void(const std::string&)>;
  // What a test may watch besides the summaries; unset hooks are skipped.
  struct Events {
    // A connection was accepted with the client's hello; its handle stays
    // open until the connection's summary is given.
    std::function<void(HQUIC connection, const QUIC_NEW_CONNECTION_INFO& info)> accepted;
    // A connection's handshake is done.
    std::function<void(HQUIC connection)> connected;
    // The client ended its side of a stream (FIN) after sending bytesIn.
    std::function<void(uint64_t bytesIn)> peerFinished;
    // Bytes of a client's stream as the server reads them; stream numbers
    // the stream among all the server objects of the process (never reused).
    std::function<void(uint64_t stream, const uint8_t* data, size_t length)> received;
    // The client reset its side of a stream.
    std::function<void()> peerAborted;
    // An echoing stream stopped reading with backlogBytes of echo not yet
    // acknowledged (echoBacklogLimit), or resumed (paused false).
    std::function<void(bool paused, uint64_t backlogBytes)> echoPaused;
  };

  ReferenceServer(ServerConfig config, CertificatePaths certs, SummarySink summaries,
                  Events events = {});
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  // Opens the engine and starts listening. On failure (unreadable certificate,
  // busy port, engine error) returns false with a message and holds nothing.
  [[nodiscard]] bool start(std::string& error);
  // The UDP port listened on; 0 before a successful start.
  uint16_t port() const { return port_; }
  // Stops listening, shuts every connection down, waits until all are closed
  // and releases the engine. Idempotent.
  void stop();

  // For ServerConnection, on a worker thread.
  const QUIC_API_TABLE* api() const { return api_; }
  const ServerConfig& config() const { return config_; }
  const Events& events() const { return events_; }
  // The handshake of the connection with that id is done; starts its
  // close-after time when one is configured.
  void connectionEstablished(uint64_t id);
  void connectionClosed(uint64_t id, const std::string& summary);

 private:
  static QUIC_STATUS QUIC_API listenerCallback(HQUIC listener, void* context,
                                               QUIC_LISTENER_EVENT* event);
  QUIC_STATUS onNewConnection(HQUIC handle, const QUIC_NEW_CONNECTION_INFO& info);
  [[nodiscard]] bool openEngine(std::string& error);
  [[nodiscard]] bool listen(std::string& error);
  void releaseEngine();
  void closeAfterTime(uint64_t id);

  ServerConfig config_;
  CertificatePaths certs_;
  SummarySink summaries_;
  Events events_;
  std::vector<QUIC_BUFFER> alpns_;  // point into config_.alpns
  const QUIC_API_TABLE* api_ = nullptr;
  HQUIC registration_ = nullptr;
  HQUIC configuration_ = nullptr;
  HQUIC listener_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<uint64_t> nextConnectionId_{1};

  std::mutex mutex_;
  std::condition_variable allClosed_;
  // By id, so that a close-after time that comes late finds nothing rather
  // than a newer connection at the same address.
  std::unordered_map<uint64_t, ServerConnection*> live_;
  std::mt19937 random_{std::random_device{}()};  // under mutex_
  // Made by start() when --close-after-ms is set.
  std::unique_ptr<DelayedCalls> closer_;
};

}  // namespace tavo::server
