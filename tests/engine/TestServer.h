// A small listener for the engine tests, built on the API table: echo (every
// byte goes back, a FIN is answered by a FIN), sink (counts, answers the FIN
// with the 8-byte little-endian count and a FIN) or push (opens streams to
// the client and sends a pattern on each, then FIN).
//
// Threads: its handlers run on an engine loop; the counters are atomics or
// guarded by the mutex, for the test thread to read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QuicApi.h"

namespace tavo::test {

// ALPN buffers pointing into ids, which must outlive them.
std::vector<QUIC_BUFFER> alpnBuffers(std::vector<std::string>& ids);

class TestServer {
 public:
  enum class Mode { Echo, Sink, Push };
  struct Options {
    std::vector<std::string> alpns{"player", "kinect", "cg"};
    Mode mode = Mode::Echo;
    uint64_t idleTimeoutMs = 0;  // 0: the engine's default
    uint16_t peerBidiStreamCount = 0;
    int pushStreams = 0;
    size_t pushBytes = 0;
    bool shutdownOnConnect = false;  // ends each connection at once, code 42
    // Called on the listener's loop with each accepted connection's handle,
    // which stays open until its SHUTDOWN_COMPLETE.
    std::function<void(HQUIC)> onAccepted;
    std::string certFile, keyFile;
  };

  // Expected byte at offset o of a pushed stream.
  static uint8_t pattern(uint64_t o) { return static_cast<uint8_t>(o % 251); }

  TestServer(const QUIC_API_TABLE* api, HQUIC registration, Options options);
  ~TestServer();

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] uint16_t port() const { return port_; }

  std::atomic<int> accepted{0};
  std::atomic<int> connected{0};
  std::atomic<int> closedConnections{0};
  std::atomic<int> streamsFinished{0};  // streams that ended with FIN
  std::atomic<int> peerSendAborted{0};
  std::atomic<uint64_t> sinkTotal{0};

  std::string lastAlpn();
  std::string lastServerName();
  // Waits until pred holds or the deadline passes; re-evaluated on changes.
  bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000);

 private:
  struct StreamState;
  static QUIC_STATUS QUIC_API onListener(HQUIC, void* ctx, QUIC_LISTENER_EVENT* ev);
  static QUIC_STATUS QUIC_API onConnection(HQUIC, void* ctx, QUIC_CONNECTION_EVENT* ev);
  static QUIC_STATUS QUIC_API onStream(HQUIC, void* ctx, QUIC_STREAM_EVENT* ev);
  void push(HQUIC connection);
  void notify();

  const QUIC_API_TABLE* api_;
  Options options_;
  HQUIC config_ = nullptr;
  HQUIC listener_ = nullptr;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string lastAlpn_, lastServerName_;
};

}  // namespace tavo::test
