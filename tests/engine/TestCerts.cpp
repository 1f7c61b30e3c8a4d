#include "TestCerts.h"

#include <gnutls/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace tavo::test {
namespace {

struct Key {
  gnutls_x509_privkey_t k = nullptr;
  Key() {
    gnutls_x509_privkey_init(&k);
    if (gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) != 0)
      throw std::runtime_error("key generation failed");
  }
  ~Key() { gnutls_x509_privkey_deinit(k); }
};

struct Cert {
  gnutls_x509_crt_t c = nullptr;
  Cert() { gnutls_x509_crt_init(&c); }
  ~Cert() { gnutls_x509_crt_deinit(c); }
};

void writeFile(const std::string& path, const gnutls_datum_t& d) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  fwrite(d.data, 1, d.size, f);
  fclose(f);
}

void saveKey(const Key& key, const std::string& path) {
  gnutls_datum_t d;
  gnutls_x509_privkey_export2(key.k, GNUTLS_X509_FMT_PEM, &d);
  writeFile(path, d);
  gnutls_free(d.data);
}

void saveCert(const Cert& cert, const std::string& path) {
  gnutls_datum_t d;
  gnutls_x509_crt_export2(cert.c, GNUTLS_X509_FMT_PEM, &d);
  writeFile(path, d);
  gnutls_free(d.data);
}

void fill(Cert& cert, const Key& key, const char* dn, int serial, bool ca) {
  const char* err = nullptr;
  gnutls_x509_crt_set_version(cert.c, 3);
  unsigned char s[1] = {static_cast<unsigned char>(serial)};
  gnutls_x509_crt_set_serial(cert.c, s, sizeof(s));
  time_t now = time(nullptr);
  gnutls_x509_crt_set_activation_time(cert.c, now - 3600);
  gnutls_x509_crt_set_expiration_time(cert.c, now + 7 * 86400);
  if (gnutls_x509_crt_set_dn(cert.c, dn, &err) != 0) throw std::runtime_error("bad dn");
  gnutls_x509_crt_set_key(cert.c, key.k);
  gnutls_x509_crt_set_basic_constraints(cert.c, ca ? 1 : 0, -1);
  gnutls_x509_crt_set_key_usage(
      cert.c, ca ? (GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN) : GNUTLS_KEY_DIGITAL_SIGNATURE);
  if (!ca) gnutls_x509_crt_set_key_purpose_oid(cert.c, GNUTLS_KP_TLS_WWW_SERVER, 0);
}

void addLoopbackNames(Cert& cert) {
  gnutls_x509_crt_set_subject_alt_name(cert.c, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                       GNUTLS_FSAN_APPEND);
  const unsigned char v4[4] = {127, 0, 0, 1};
  gnutls_x509_crt_set_subject_alt_name(cert.c, GNUTLS_SAN_IPADDRESS, v4, 4, GNUTLS_FSAN_APPEND);
  unsigned char v6[16] = {};
  v6[15] = 1;
  gnutls_x509_crt_set_subject_alt_name(cert.c, GNUTLS_SAN_IPADDRESS, v6, 16, GNUTLS_FSAN_APPEND);
}

void sign(Cert& cert, const Cert& issuer, const Key& issuerKey) {
  if (gnutls_x509_crt_sign2(cert.c, issuer.c, issuerKey.k, GNUTLS_DIG_SHA256, 0) != 0)
    throw std::runtime_error("signing failed");
}

}  // namespace

TestCerts::TestCerts() {
  char tmpl[] = "/tmp/tavo-engine-certs-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  caCert = dir + "/ca.pem";
  serverCert = dir + "/server.pem";
  serverKey = dir + "/server.key";
  otherNameCert = dir + "/other.pem";
  otherNameKey = dir + "/other.key";
  selfSignedCert = dir + "/self.pem";
  selfSignedKey = dir + "/self.key";

  Key caKey;
  Cert ca;
  fill(ca, caKey, "CN=Engine Test CA", 1, true);
  sign(ca, ca, caKey);
  saveCert(ca, caCert);

  Key serverK;
  Cert server;
  fill(server, serverK, "CN=localhost", 2, false);
  addLoopbackNames(server);
  sign(server, ca, caKey);
  saveCert(server, serverCert);
  saveKey(serverK, serverKey);

  Key otherK;
  Cert other;
  fill(other, otherK, "CN=other.example", 3, false);
  gnutls_x509_crt_set_subject_alt_name(other.c, GNUTLS_SAN_DNSNAME, "other.example", 13,
                                       GNUTLS_FSAN_APPEND);
  sign(other, ca, caKey);
  saveCert(other, otherNameCert);
  saveKey(otherK, otherNameKey);

  Key selfK;
  Cert self;
  fill(self, selfK, "CN=localhost", 4, false);
  addLoopbackNames(self);
  sign(self, self, selfK);
  saveCert(self, selfSignedCert);
  saveKey(selfK, selfSignedKey);
}

TestCerts::~TestCerts() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace tavo::test
