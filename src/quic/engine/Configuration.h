// A configuration: the ALPN list, the transport settings and the TLS
// credentials that connections are started (client) or accepted (server)
// with.
//
// Ownership: reference counted (Handle.h). The application's handle holds one
// reference until ConfigurationClose; every connection using it holds one,
// so closing the handle early never pulls credentials from under a live
// connection. Immutable once credentials are loaded; safe from any thread.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Handle.h"

namespace tavo::engine {

class Registration;

class Configuration : public Handle {
 public:
  struct Settings {
    uint64_t handshakeIdleTimeoutMs = 10000;
    uint64_t idleTimeoutMs = 30000;
    uint32_t keepAliveIntervalMs = 0;
    uint16_t peerBidiStreamCount = 100;
    uint16_t peerUnidiStreamCount = 3;
    // Initial windows are large enough for loopback speed at once; ngtcp2
    // grows them (auto-tuning) up to four times this.
    uint32_t streamRecvWindow = 8u << 20;
    uint32_t connFlowControlWindow = 16u << 20;
    QUIC_CONGESTION_CONTROL_ALGORITHM congestionControl = QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC;
    // A small first guess of the RTT: the default of 333 ms makes the first
    // packets after the handshake wait on loopback.
    uint32_t initialRttMs = 10;
    uint32_t maxAckDelayMs = 25;
    bool pacing = true;
  };

  Configuration(Registration* registration, std::vector<std::string> alpns,
                const QUIC_SETTINGS* settings, uint32_t settingsSize);

  // Loads the credentials; returns QUIC_STATUS_SUCCESS,
  // QUIC_STATUS_INVALID_PARAMETER for an unsupported type or missing file
  // names, QUIC_STATUS_INVALID_STATE when loaded twice, or
  // QUIC_STATUS_TLS_ERROR when GnuTLS refuses a file.
  QUIC_STATUS loadCredential(const QUIC_CREDENTIAL_CONFIG* config);

  [[nodiscard]] bool hasCredential() const { return credLoaded_; }
  [[nodiscard]] bool isClient() const { return isClient_; }
  [[nodiscard]] bool validatePeer() const { return validate_; }
  [[nodiscard]] gnutls_certificate_credentials_t credentials() const { return cred_; }
  [[nodiscard]] const std::vector<std::string>& alpns() const { return alpns_; }
  [[nodiscard]] const Settings& settings() const { return settings_; }
  [[nodiscard]] Registration* registration() const { return registration_; }

 private:
  ~Configuration() override;
  QUIC_STATUS tryLoad(const QUIC_CREDENTIAL_CONFIG* config);

  Registration* registration_;
  std::vector<std::string> alpns_;
  Settings settings_;
  bool credLoaded_ = false;
  bool isClient_ = false;
  bool validate_ = true;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

}  // namespace tavo::engine
