// Test fixture: a reference server in this process (port 0, generated
// certificates in a temporary directory) and helpers to connect clients that
// validate it against its CA.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CertificateStore.h"
#include "ClientConnection.h"
#include "ClientSession.h"
#include "ReferenceServer.h"

namespace tavo::test {

using namespace std::chrono_literals;
using server::ClientConnection;
using server::ClientOptions;
using server::ClientSession;
using server::ReferenceServer;
using server::ServerConfig;
using server::ServerMode;

class ServerTestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavo-server-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string error;
    ASSERT_TRUE(server::CertificateStore(dir_ + "/certs").ensure(certs_, error)) << error;
  }
  void TearDown() override {
    clients_.clear();
    sessions_.clear();
    if (server_) server_->stop();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts the server; config.port 0 picks a free port.
  void startServer(ServerConfig config, ReferenceServer::Events events = {}) {
    config.port = 0;
    server_ = std::make_unique<ReferenceServer>(
        config, certs_,
        [this](const std::string& line) {
          std::lock_guard lock(summaryMutex_);
          summaries_.push_back(line);
        },
        std::move(events));
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    ASSERT_NE(server_->port(), 0);
  }

  ClientSession& session(ClientOptions options = {}) {
    if (options.caFile.empty() && options.validateCertificate) options.caFile = certs_.caFile;
    sessions_.push_back(std::make_unique<ClientSession>());
    std::string error;
    EXPECT_TRUE(sessions_.back()->open(options, error)) << error;
    return *sessions_.back();
  }

  // A connected client (checked), to host:port or the server.
  ClientConnection& connect(ClientOptions options = {}, uint16_t port = 0) {
    ClientSession& s = session(options);
    clients_.push_back(std::make_unique<ClientConnection>(s));
    EXPECT_TRUE(clients_.back()->connect("127.0.0.1", port ? port : server_->port(), 20s));
    return *clients_.back();
  }

  std::vector<std::string> waitSummaries(size_t count) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(summaryMutex_);
        if (summaries_.size() >= count) return summaries_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(summaryMutex_);
    return summaries_;
  }

  static std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
  }

  std::string dir_;
  server::CertificatePaths certs_;
  std::unique_ptr<ReferenceServer> server_;
  // Clients go before their sessions (declared later, destroyed first).
  std::vector<std::unique_ptr<ClientSession>> sessions_;
  std::vector<std::unique_ptr<ClientConnection>> clients_;
  std::mutex summaryMutex_;
  std::vector<std::string> summaries_;
};

}  // namespace tavo::test
