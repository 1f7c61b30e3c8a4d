// What a session is started (client) or accepted (server) with: transport
// settings, the TLS credentials and, for a client, the ALPN ids it offers.
// The credentials stay owned by the caller, who keeps them alive for the
// session's life (the engine's connection holds its configuration).
#pragma once

#include <gnutls/gnutls.h>

#include <string>
#include <vector>

#include "TransportSettings.h"

namespace tavo::engine {

struct SessionConfig {
  TransportSettings transport;
  gnutls_certificate_credentials_t credentials = nullptr;
  std::vector<std::string> alpns;  // a client offers them in this order
  bool validatePeer = true;        // a client checks the server's chain and name
};

}  // namespace tavo::engine
