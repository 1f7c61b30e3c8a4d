/*
 * Sets up the client side of the engine in a fixed order: the API table, a registration, a
 * configuration with ALPNs and settings, then the credential policy. Any failed step calls
 * close(), which releases in reverse order whatever was already opened and clears the pointers, so
 * the session holds nothing afterwards and the destructor's second close() does nothing.
 */
#include "ClientSession.h"

#include <cstdio>
#include <cstring>

namespace tavo::server {
namespace {

// Formats a status as eight hex digits for error messages; status 1 gives "0x00000001".
std::string hexStatus(QUIC_STATUS status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(status));
  return buf;
}

}  // namespace

ClientSession::~ClientSession() { close(); }

bool ClientSession::open(const ClientOptions& options, std::string& error) {
  QUIC_STATUS status = MsQuicOpenVersion(QUIC_API_VERSION_2, reinterpret_cast<const void**>(&api_));
  if (QUIC_FAILED(status)) {
    // Cleared so that close() returns at once with nothing to release.
    api_ = nullptr;
    error = "cannot open the QUIC engine: " + hexStatus(status);
    return false;
  }
  const QUIC_REGISTRATION_CONFIG reg{"tavo_tool_client", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
  if (QUIC_FAILED(status = api_->RegistrationOpen(&reg, &registration_))) {
    error = "RegistrationOpen failed: " + hexStatus(status);
    close();
    return false;
  }
  // The engine reads the ALPN buffers during ConfigurationOpen only.
  std::vector<QUIC_BUFFER> alpns;
  for (const std::string& a : options.alpns) {
    alpns.push_back(
        {static_cast<uint32_t>(a.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(a.data()))});
  }
  QUIC_SETTINGS settings;
  // Zeroing clears every IsSet bit, so only the fields marked below override the engine's
  // defaults.
  std::memset(&settings, 0, sizeof settings);
  if (options.idleTimeoutMs) {
    settings.IdleTimeoutMs = options.idleTimeoutMs;
    settings.IsSet.IdleTimeoutMs = 1;
  }
  if (options.keepAliveMs) {
    settings.KeepAliveIntervalMs = options.keepAliveMs;
    settings.IsSet.KeepAliveIntervalMs = 1;
  }
  // Lets the server open up to 1024 bidirectional and 16 unidirectional streams toward this
  // client; ClientConnection adopts them as peer streams.
  settings.PeerBidiStreamCount = 1024;
  settings.IsSet.PeerBidiStreamCount = 1;
  settings.PeerUnidiStreamCount = 16;
  settings.IsSet.PeerUnidiStreamCount = 1;
  if (QUIC_FAILED(status = api_->ConfigurationOpen(registration_, alpns.data(),
                                                   static_cast<uint32_t>(alpns.size()), &settings,
                                                   sizeof settings, nullptr, &configuration_))) {
    error = "ConfigurationOpen failed: " + hexStatus(status);
    close();
    return false;
  }
  QUIC_CREDENTIAL_CONFIG cred;
  std::memset(&cred, 0, sizeof cred);
  // Type NONE: the client presents no certificate of its own.
  cred.Type = QUIC_CREDENTIAL_TYPE_NONE;
  unsigned flags = QUIC_CREDENTIAL_FLAG_CLIENT;
  // With validation off, a caFile set below is still passed but the server certificate is not
  // checked.
  if (!options.validateCertificate) flags |= QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION;
  if (!options.caFile.empty()) {
    flags |= QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE;
    cred.CaCertificateFile = options.caFile.c_str();
  }
  cred.Flags = static_cast<QUIC_CREDENTIAL_FLAGS>(flags);
  if (QUIC_FAILED(status = api_->ConfigurationLoadCredential(configuration_, &cred))) {
    error = "ConfigurationLoadCredential failed: " + hexStatus(status);
    close();
    return false;
  }
  return true;
}

void ClientSession::close() {
  if (!api_) return;
  if (configuration_) api_->ConfigurationClose(configuration_);
  if (registration_) api_->RegistrationClose(registration_);
  MsQuicClose(api_);
  // Cleared so that a later close() or open() starts from an empty session.
  configuration_ = registration_ = nullptr;
  api_ = nullptr;
}

}  // namespace tavo::server
