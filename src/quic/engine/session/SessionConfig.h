// What a session is started (client) or accepted (server) with: transport
// settings, the TLS credentials, for a client the ALPN ids it offers, and
// where its qlog and TLS secrets go when asked for.
// The credentials stay owned by the caller, who keeps them alive for the
// session's life (the engine's connection holds its configuration).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeyLogSink.h"
#include "QlogSink.h"
#include "ServerResumption.h"
#include "TransportSettings.h"

namespace tavo::engine {

struct SessionConfig {
  TransportSettings transport;
  gnutls_certificate_credentials_t credentials = nullptr;
  std::vector<std::string> alpns;  // a client offers them in this order
  bool validatePeer = true;        // a client checks the server's chain and name
  // Where the connection's qlog goes, given this side's first connection id
  // (random, chosen here); unset, or a null result: nowhere.
  std::function<std::unique_ptr<QlogSink>(const ngtcp2_cid& scid, bool server)> openQlog;
  // Where TLS secrets are logged; null: not logged. Outlives the session.
  KeyLogSink* keyLog = nullptr;
  // A server's session tickets and early data; null: neither.
  std::shared_ptr<ServerResumption> resumption;
};

}  // namespace tavo::engine
