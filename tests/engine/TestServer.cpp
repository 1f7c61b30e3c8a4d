#include "TestServer.h"

#include <chrono>
#include <cstdio>

namespace tavo::test {

std::vector<QUIC_BUFFER> alpnBuffers(std::vector<std::string>& ids) {
  std::vector<QUIC_BUFFER> buffers;
  for (auto& id : ids)
    buffers.push_back({static_cast<uint32_t>(id.size()), reinterpret_cast<uint8_t*>(id.data())});
  return buffers;
}

TestServer::TestServer(Options options) : options_(std::move(options)) {
  server::ServerConfig config;
  // Every address of both families, so that "localhost" works whichever
  // address it resolves to first; the tests only ever send to loopback.
  config.address = "::";
  config.port = 0;
  config.alpns = options_.alpns;
  config.mode = options_.mode == Mode::Echo   ? server::ServerMode::kEcho
                : options_.mode == Mode::Sink ? server::ServerMode::kSink
                                              : server::ServerMode::kPush;
  config.idleTimeoutMs = options_.idleTimeoutMs;
  if (options_.peerBidiStreamCount) config.peerBidiStreams = options_.peerBidiStreamCount;
  config.pushStreams = options_.pushStreams;
  config.pushBytes = options_.pushBytes;
  config.earlyData = options_.earlyData;
  server_ = std::make_unique<server::ReferenceServer>(
      config, server::CertificatePaths{options_.certFile, options_.keyFile, ""},
      [this](const std::string&) {
        closedConnections++;
        notify();
      },
      events());
  std::string error;
  ok_ = server_->start(error);
  if (!ok_) std::fprintf(stderr, "test server: %s\n", error.c_str());
}

TestServer::~TestServer() { server_->stop(); }

server::ReferenceServer::Events TestServer::events() {
  server::ReferenceServer::Events e;
  e.accepted = [this](HQUIC c, const QUIC_NEW_CONNECTION_INFO& info) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lastAlpn_.assign(reinterpret_cast<const char*>(info.NegotiatedAlpn),
                       info.NegotiatedAlpnLength);
      lastServerName_.assign(info.ServerName ? info.ServerName : "", info.ServerNameLength);
    }
    accepted++;
    if (options_.onAccepted) options_.onAccepted(c);
    notify();
  };
  e.connected = [this](HQUIC c) {
    connected++;
    if (options_.shutdownOnConnect)
      server_->api()->ConnectionShutdown(c, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 42);
    notify();
  };
  e.peerFinished = [this](uint64_t bytesIn) {
    if (options_.mode == Mode::Sink) sinkTotal += bytesIn;
    streamsFinished++;
    notify();
  };
  e.peerAborted = [this] {
    peerSendAborted++;
    notify();
  };
  return e;
}

std::string TestServer::lastAlpn() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastAlpn_;
}

std::string TestServer::lastServerName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastServerName_;
}

void TestServer::notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

bool TestServer::waitFor(const std::function<bool()>& pred, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace tavo::test
