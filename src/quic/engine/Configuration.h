// A configuration: the ALPN list, the transport settings and the TLS
// credentials that connections are started (client) or accepted (server)
// with.
//
// TLS secrets go to the key log file set on the configuration, if any
// (QUIC_PARAM_CONFIGURATION_KEY_LOG_FILE, KeyLogFile.h).
//
// Ownership: reference counted (Handle.h). The application's handle holds one
// reference until ConfigurationClose; every connection using it holds one,
// so closing the handle early never pulls credentials from under a live
// connection. Immutable once credentials are loaded; safe from any thread.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Handle.h"
#include "SessionConfig.h"

namespace tavo::engine {

class Registration;

class Configuration : public Handle {
 public:
  Configuration(Registration* registration, std::vector<std::string> alpns,
                const QUIC_SETTINGS* settings, uint32_t settingsSize);

  // Loads the credentials; returns QUIC_STATUS_SUCCESS,
  // QUIC_STATUS_INVALID_PARAMETER for an unsupported type or missing file
  // names, QUIC_STATUS_INVALID_STATE when loaded twice, or
  // QUIC_STATUS_TLS_ERROR when GnuTLS refuses a file.
  QUIC_STATUS loadCredential(const QUIC_CREDENTIAL_CONFIG* config);

  // Before loadCredential() only (QUIC_STATUS_INVALID_STATE after); empty:
  // no qlog.
  QUIC_STATUS setQlogDirectory(std::string dir);
  // Empty: none. QUIC_STATUS_INVALID_PARAMETER (why told on standard error)
  // for a file KeyLogFile refuses; QUIC_STATUS_INVALID_STATE once the
  // credential is loaded.
  QUIC_STATUS setKeyLogFile(const std::string& path);

  [[nodiscard]] bool hasCredential() const { return credLoaded_; }
  [[nodiscard]] bool isClient() const { return isClient_; }
  [[nodiscard]] bool validatePeer() const { return validate_; }
  [[nodiscard]] gnutls_certificate_credentials_t credentials() const { return cred_; }
  [[nodiscard]] const std::vector<std::string>& alpns() const { return alpns_; }
  [[nodiscard]] const TransportSettings& settings() const { return settings_; }
  [[nodiscard]] Registration* registration() const { return registration_; }
  // What a session is set up with; the credentials stay this object's.
  [[nodiscard]] SessionConfig sessionConfig() const;

 private:
  ~Configuration() override;
  QUIC_STATUS tryLoad(const QUIC_CREDENTIAL_CONFIG* config);

  Registration* registration_;
  std::vector<std::string> alpns_;
  TransportSettings settings_;
  bool credLoaded_ = false;
  bool isClient_ = false;
  bool validate_ = true;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::string qlogDir_;
  QUIC_SERVER_RESUMPTION_LEVEL resumptionLevel_ = QUIC_SERVER_NO_RESUME;
  // A server's, made with its credential when resumption is asked for.
  std::shared_ptr<ServerResumption> resumption_;
  // setKeyLogFile(); null: none.
  KeyLogSink* keyLog_ = nullptr;
};

}  // namespace tavo::engine
