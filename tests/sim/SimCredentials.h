// TLS credentials for simulated sessions, made once per process: an Ed25519
// key and a self-signed certificate for the server (an Ed25519 signature has
// one length, so every handshake has the same datagram sizes and a seed
// replays the same link decisions), and client credentials that do not
// validate it. Owned by the process; read-only after construction.
#pragma once

#include <gnutls/gnutls.h>

namespace tavo::test {

class SimCredentials {
 public:
  static const SimCredentials& get();

  gnutls_certificate_credentials_t server = nullptr;
  gnutls_certificate_credentials_t client = nullptr;

 private:
  SimCredentials();
};

}  // namespace tavo::test
