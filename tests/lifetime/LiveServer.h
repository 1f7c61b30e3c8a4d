// The reference server and a content responder in the test's process, on
// free loopback ports, and clients that trust the server's CA: the set-up of
// the tests where a busy host meets a server that ends its connections.
//
// Threads: start and stop from the test's thread; the server runs on the
// engine's workers and its close-after timer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "CertificateStore.h"
#include "ContentResponder.h"
#include "ReferenceServer.h"
#include "TavoQuicClient.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace tavo::test {

using namespace std::chrono_literals;
using quicclient::client::TavoQuicClient;

// A count from the environment (longer runs under `./run fuzz`), else the
// CTest default.
inline uint64_t countFromEnv(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

class LiveServer : public ::testing::Test {
 protected:
  void TearDown() override {
    content.stop();
    if (server) server->stop();
  }

  // Echo (or another mode) on a free port; closeAfter 0-0 keeps connections.
  void startServer(tavo::server::ServerMode mode, uint32_t closeAfterMinMs = 0,
                   uint32_t closeAfterMaxMs = 0) {
    std::string error;
    ASSERT_TRUE(tavo::server::CertificateStore((dir / "certs").string()).ensure(certs, error))
        << error;
    tavo::server::ServerConfig config;
    config.port = 0;
    config.mode = mode;
    config.pushStreams = 2;
    config.pushBytes = 3000;
    config.closeAfterMinMs = closeAfterMinMs;
    config.closeAfterMaxMs = closeAfterMaxMs;
    server =
        std::make_unique<tavo::server::ReferenceServer>(config, certs, [](const std::string&) {});
    ASSERT_TRUE(server->start(error)) << error;
    ASSERT_TRUE(content.start("127.0.0.1", 0, error)) << error;
  }

  // Initialised, trusting the server's CA; callbacks are registered by the
  // caller before connect().
  std::unique_ptr<TavoQuicClient> makeClient(bool vvMode = false) {
    auto client = std::make_unique<TavoQuicClient>((dir / "log").c_str(), "warning", true, 0);
    client->setClientAsKinect()->setVVMode(vvMode);
    client->setCaCertificateFile(certs.caFile.c_str());
    return client;
  }

  bool connectAndWait(TavoQuicClient& client, std::chrono::milliseconds patience = 20s) {
    return client.connect("127.0.0.1", server->port()) &&
           eventually([&] { return client.isConnected(); }, patience);
  }

  TempDir dir;
  tavo::server::CertificatePaths certs;
  std::unique_ptr<tavo::server::ReferenceServer> server;
  tavo::server::ContentResponder content{"lifetime test content"};
};

}  // namespace tavo::test
