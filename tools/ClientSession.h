// The client half of the engine used by the tools, the benchmark and the
// tests: the engine's table, one registration and one client configuration
// (ALPN list, settings, certificate policy). Connections are made with
// ClientConnection.
//
// Ownership: owns the table, registration and configuration; every
// ClientConnection made from it must be destroyed first.
// Threads: open() and the destructor from one thread; the accessors from any.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QuicApi.h"

namespace tavo::server {

struct ClientOptions {
  std::vector<std::string> alpns{"player"};
  bool validateCertificate = true;
  std::string caFile;          // extra trusted CA (PEM); empty: system store only
  uint64_t idleTimeoutMs = 0;  // 0: engine default
  uint32_t keepAliveMs = 0;    // 0: off
};

class ClientSession {
 public:
  ClientSession() = default;
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Opens the engine, a registration and the configuration. On failure returns
  // false with a message; the session then holds nothing.
  [[nodiscard]] bool open(const ClientOptions& options, std::string& error);

  const QUIC_API_TABLE* api() const { return api_; }
  HQUIC registration() const { return registration_; }
  HQUIC configuration() const { return configuration_; }

 private:
  void close();

  const QUIC_API_TABLE* api_ = nullptr;
  HQUIC registration_ = nullptr;
  HQUIC configuration_ = nullptr;
};

}  // namespace tavo::server
