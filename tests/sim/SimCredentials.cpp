/*
 * Builds the process's single pair of GnuTLS credential sets on first use: a fresh Ed25519 key
 * self-signs a certificate for sim.example, valid from an hour before now for thirty days. The
 * server set holds that certificate and key, and the client set gets nothing loaded. A failed key
 * generation, signing or key load throws.
 */
#include "SimCredentials.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

namespace tavo::test {

const SimCredentials& SimCredentials::get() {
  // A function-local static is built once, on the first call.
  static const SimCredentials credentials;
  return credentials;
}

SimCredentials::SimCredentials() {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t cert;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_crt_init(&cert);
  if (gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 256, 0) != 0)
    throw std::runtime_error("Ed25519 key generation failed");
  gnutls_x509_crt_set_version(cert, 3);
  const unsigned char serial[1] = {1};
  gnutls_x509_crt_set_serial(cert, serial, sizeof(serial));
  const time_t now = time(nullptr);
  gnutls_x509_crt_set_activation_time(cert, now - 3600);
  gnutls_x509_crt_set_expiration_time(cert, now + 30 * 86400);
  gnutls_x509_crt_set_dn_by_oid(cert, GNUTLS_OID_X520_COMMON_NAME, 0, "sim.example", 11);
  gnutls_x509_crt_set_subject_alt_name(cert, GNUTLS_SAN_DNSNAME, "sim.example", 11,
                                       GNUTLS_FSAN_SET);
  gnutls_x509_crt_set_key(cert, key);
  // The certificate is its own issuer, so it signs itself; GNUTLS_DIG_UNKNOWN lets GnuTLS choose
  // the digest for the key.
  if (gnutls_x509_crt_sign2(cert, cert, key, GNUTLS_DIG_UNKNOWN, 0) != 0)
    throw std::runtime_error("self-signing failed");
  gnutls_certificate_allocate_credentials(&server);
  if (gnutls_certificate_set_x509_key(server, &cert, 1, key) != 0)
    throw std::runtime_error("server credentials refused");
  gnutls_certificate_allocate_credentials(&client);
  // The server set keeps its own copy, so the local certificate and key can be freed.
  gnutls_x509_crt_deinit(cert);
  gnutls_x509_privkey_deinit(key);
}

}  // namespace tavo::test
