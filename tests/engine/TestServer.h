// The engine tests' listener: the reference server (tools/) on a free port of
// every loopback address, in echo, sink or push mode (see ServerStream.h),
// with counters of what it saw for the tests to wait on.
//
// Ownership: owns the reference server, which opens the engine on its own.
// Threads: the counters are written on engine loops and read by the test
// thread; waitFor() re-checks its predicate on every change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PushPattern.h"
#include "QuicApi.h"
#include "ReferenceServer.h"

namespace tavo::test {

// ALPN buffers pointing into ids, which must outlive them.
std::vector<QUIC_BUFFER> alpnBuffers(std::vector<std::string>& ids);

class TestServer {
 public:
  enum class Mode { Echo, Sink, Push };
  struct Options {
    std::vector<std::string> alpns{"player", "kinect", "cg"};
    Mode mode = Mode::Echo;
    uint64_t idleTimeoutMs = 0;        // 0: the engine's default
    uint16_t peerBidiStreamCount = 0;  // 0: the reference server's default
    uint32_t pushStreams = 0;
    uint64_t pushBytes = 0;
    bool shutdownOnConnect = false;  // ends each connection at once, code 42
    bool earlyData = true;           // take 0-RTT data (tickets are issued either way)
    // Called on the listener's loop with each accepted connection's handle,
    // which stays open until that connection's SHUTDOWN_COMPLETE.
    std::function<void(HQUIC)> onAccepted;
    std::string certFile, keyFile;
  };

  // Expected byte at offset o of a pushed stream.
  static uint8_t pattern(uint64_t o) { return server::PushPattern::byteAt(o); }

  explicit TestServer(Options options);
  // Shuts every connection down and waits until all are closed.
  ~TestServer();

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] uint16_t port() const { return server_->port(); }

  std::atomic<int> accepted{0};
  std::atomic<int> connected{0};
  std::atomic<int> closedConnections{0};
  std::atomic<int> streamsFinished{0};  // streams the client ended with FIN
  std::atomic<int> peerSendAborted{0};
  std::atomic<uint64_t> sinkTotal{0};  // sink mode: bytes of the streams the client ended

  std::string lastAlpn();
  std::string lastServerName();
  // Waits until pred holds or the deadline passes; re-evaluated on changes.
  bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000);

 private:
  server::ReferenceServer::Events events();
  void notify();

  Options options_;
  std::unique_ptr<server::ReferenceServer> server_;
  bool ok_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string lastAlpn_, lastServerName_;  // under mutex_
};

}  // namespace tavo::test
