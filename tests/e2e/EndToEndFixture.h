// The end-to-end tests' shared set-up: the reference server in the test's
// process on a free loopback port with a fresh CA, clients that trust it,
// callbacks that record what arrives, and waiting with patience.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CertificateStore.h"
#include "LinkEmulator.h"
#include "PushPattern.h"
#include "ReferenceServer.h"
#include "TavoQuicClient.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace tavo::test {

using namespace std::chrono_literals;
using quicclient::client::DataCallback;
using quicclient::client::TavoQuicClient;
using tavo::server::PushPattern;
using tavo::server::ReferenceServer;
using tavo::server::ServerConfig;
using tavo::server::ServerMode;

// What the callbacks received, by callback name; written on engine threads.
class Inbox {
 public:
  // Each call of the returned callback is kept twice under the lock: as its own entry in calls, so
  // call boundaries and zero-length calls stay visible, and appended to bytes. The callback
  // captures this, so the Inbox must outlive every client holding it.
  DataCallback sink(const std::string& name) {
    return [this, name](unsigned char* data, size_t count) {
      std::lock_guard<std::mutex> guard(mutex);
      auto& box = boxes[name];
      box.calls.emplace_back(reinterpret_cast<const char*>(data), count);
      box.bytes.append(reinterpret_cast<const char*>(data), count);
    };
  }
  // Returns a copy taken under the lock; operator[] makes an empty box for a name nothing has
  // arrived for, so such a name reads as empty rather than failing.
  std::string bytes(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex);
    return boxes[name].bytes;
  }
  std::vector<std::string> calls(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex);
    return boxes[name].calls;
  }
  // Measures a fresh copy of the bytes, so each poll of a large box copies all of it.
  size_t size(const std::string& name) { return bytes(name).size(); }
  // Forgets every name, for a test that reuses the fixture's inbox with a new client.
  void clear() {
    std::lock_guard<std::mutex> guard(mutex);
    boxes.clear();
  }

 private:
  struct Box {
    std::vector<std::string> calls;
    std::string bytes;
  };
  std::mutex mutex;
  std::map<std::string, Box> boxes;
};

// The tag vv__ followed by size as four bytes, lowest first: 70000 (0x11170) gives 0x70, 0x11,
// 0x01, 0x00.
inline std::string vvRequest(uint32_t size) {
  std::string request = "vv__";
  for (int i = 0; i < 4; ++i) request.push_back(static_cast<char>(size >> (8 * i)));
  return request;
}

// Byte i is compared with PushPattern::byteAt(i), so the bytes must start where the pattern
// starts; an empty string passes.
inline bool isPattern(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (static_cast<uint8_t>(bytes[i]) != PushPattern::byteAt(i)) return false;
  }
  return true;
}

// Byte i is seed + i % 23, a run of 23 characters that repeats: text(25, 'a') runs a through w,
// then ends in "ab".
inline std::string text(size_t n, char seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i % 23);
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Each test gets its certificates under dir/certs before anything starts, and certs is filled
    // with where they are.
    ASSERT_TRUE(tavo::server::CertificateStore((dir / "certs").string()).ensure(certs, error))
        << error;
  }
  void TearDown() override {
    if (server) server->stop();
  }

  void startServer(ServerMode mode, uint32_t pushStreams = 0, uint64_t pushBytes = 0,
                   bool pushUnidirectional = false) {
    // Only the mode and push settings are set; everything else keeps ServerConfig's defaults.
    ServerConfig config;
    config.mode = mode;
    config.pushStreams = pushStreams;
    config.pushBytes = pushBytes;
    config.pushUnidirectional = pushUnidirectional;
    startServer(config);
  }
  // Any port: the one the server took is server->port().
  void startServer(ServerConfig config) {
    config.port = 0;
    server = std::make_unique<ReferenceServer>(config, certs, [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
  }

  // A client that trusts the server's CA, with inbox callbacks for names.
  std::unique_ptr<TavoQuicClient> makeClient(const std::vector<std::string>& names,
                                             bool vvMode = false) {
    // Logs go to dir/log at info level; the test callback collects into the box named test, where
    // the VV-mode tests look for their whole replies.
    auto client = std::make_unique<TavoQuicClient>((dir / "log").c_str(), "info", true, 0);
    client->setClientAsKinect()->setVVMode(vvMode);
    client->setCaCertificateFile(certs.caFile.c_str());
    for (const auto& name : names) client->registerCallback(name.c_str(), inbox.sink(name));
    client->setTestCallback(inbox.sink("test"));
    EXPECT_TRUE(client->initialize());
    return client;
  }
  bool connect(TavoQuicClient& client) {
    // False when connect itself refuses, or when isConnected does not turn true within
    // eventually's default wait.
    return client.connect("127.0.0.1", server->port()) &&
           eventually([&] { return client.isConnected(); });
  }

  // The emulated path to the server; config's server port is filled in.
  void startLinkWith(linkemu::LinkEmulatorConfig config) {
    // Reads server->port(), so the server must be started before the link.
    config.serverPort = server->port();
    link = std::make_unique<linkemu::LinkEmulator>(config);
    std::string error;
    ASSERT_TRUE(link->start(error)) << error;
  }
  bool connectThroughLink(TavoQuicClient& client) {
    // The same as connect, but aimed at the emulator's port, so all traffic crosses the emulated
    // link.
    return client.connect("127.0.0.1", link->port()) &&
           eventually([&] { return client.isConnected(); });
  }

  TempDir dir;
  tavo::server::CertificatePaths certs;
  std::unique_ptr<ReferenceServer> server;
  std::unique_ptr<linkemu::LinkEmulator> link;
  Inbox inbox;
};

}  // namespace tavo::test
