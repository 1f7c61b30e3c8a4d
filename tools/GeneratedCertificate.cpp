#include "GeneratedCertificate.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tavo::server {
namespace {

constexpr time_t kValiditySeconds = 365L * 24 * 3600;

bool fail(std::string& error, const std::string& what, int rc) {
  error = what + ": " + gnutls_strerror(rc);
  return false;
}

bool writeFile(const std::string& path, const gnutls_datum_t& data, mode_t mode,
               std::string& error) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    error = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size) {
    ssize_t n = ::write(fd, data.data + done, data.size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + tmp + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool GeneratedCertificate::start(const std::string& dn, std::string& error) {
  gnutls_x509_privkey_t key = nullptr;
  int rc = gnutls_x509_privkey_init(&key);
  if (rc < 0) return fail(error, "key allocation", rc);
  key_.reset(key);
  rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return fail(error, "key generation", rc);
  gnutls_x509_crt_t crt = nullptr;
  rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return fail(error, "certificate allocation", rc);
  crt_.reset(crt);
  unsigned char serial[16];
  rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  if (rc < 0) return fail(error, "serial number", rc);
  serial[0] &= 0x7f;  // a positive INTEGER
  const time_t now = time(nullptr);
  const char* err = nullptr;
  if ((rc = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt, now + kValiditySeconds)) < 0 ||
      (rc = gnutls_x509_crt_set_dn(crt, dn.c_str(), &err)) < 0 ||
      (rc = gnutls_x509_crt_set_key(crt, key)) < 0) {
    return fail(error, "certificate fields", rc);
  }
  unsigned char id[64];
  size_t idSize = sizeof id;
  if ((rc = gnutls_x509_crt_get_key_id(crt, 0, id, &idSize)) < 0 ||
      (rc = gnutls_x509_crt_set_subject_key_id(crt, id, idSize)) < 0) {
    return fail(error, "subject key id", rc);
  }
  return true;
}

bool GeneratedCertificate::makeCa(const std::string& dn, GeneratedCertificate& out,
                                  std::string& error) {
  if (!out.start(dn, error)) return false;
  gnutls_x509_crt_t crt = out.crt_.get();
  int rc;
  if ((rc = gnutls_x509_crt_set_basic_constraints(crt, 1, 0)) < 0 ||
      (rc = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN)) <
          0 ||
      (rc = gnutls_x509_crt_sign2(crt, crt, out.key_.get(), GNUTLS_DIG_SHA256, 0)) < 0) {
    return fail(error, "CA certificate", rc);
  }
  return true;
}

bool GeneratedCertificate::makeServer(const std::string& dn, const Names& names,
                                      const GeneratedCertificate* issuer, GeneratedCertificate& out,
                                      std::string& error) {
  if (!out.start(dn, error)) return false;
  gnutls_x509_crt_t crt = out.crt_.get();
  gnutls_x509_crt_t signer = issuer ? issuer->crt_.get() : crt;
  gnutls_x509_privkey_t signerKey = issuer ? issuer->key_.get() : out.key_.get();
  int rc = 0;
  for (const std::string& name : names.dns) {
    rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                              static_cast<unsigned>(name.size()),
                                              GNUTLS_FSAN_APPEND);
    if (rc < 0) return fail(error, "server certificate names", rc);
  }
  if (names.loopbackAddresses) {
    static const unsigned char v4[4] = {127, 0, 0, 1};
    static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if ((rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, v4, 4,
                                                   GNUTLS_FSAN_APPEND)) < 0 ||
        (rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, v6, 16,
                                                   GNUTLS_FSAN_APPEND)) < 0) {
      return fail(error, "server certificate addresses", rc);
    }
  }
  unsigned char signerId[64];
  size_t signerIdSize = sizeof signerId;
  unsigned critical = 0;
  if ((rc = gnutls_x509_crt_set_basic_constraints(crt, 0, -1)) < 0 ||
      (rc = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rc = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0 ||
      (rc = gnutls_x509_crt_get_subject_key_id(signer, signerId, &signerIdSize, &critical)) < 0 ||
      (rc = gnutls_x509_crt_set_authority_key_id(crt, signerId, signerIdSize)) < 0 ||
      (rc = gnutls_x509_crt_sign2(crt, signer, signerKey, GNUTLS_DIG_SHA256, 0)) < 0) {
    return fail(error, "server certificate", rc);
  }
  return true;
}

bool GeneratedCertificate::writeCertificate(const std::string& path, std::string& error) const {
  gnutls_datum_t pem{};
  int rc = gnutls_x509_crt_export2(crt_.get(), GNUTLS_X509_FMT_PEM, &pem);
  if (rc < 0) return fail(error, "certificate export", rc);
  bool ok = writeFile(path, pem, 0644, error);
  gnutls_free(pem.data);
  return ok;
}

bool GeneratedCertificate::writeKey(const std::string& path, std::string& error) const {
  gnutls_datum_t pem{};
  int rc = gnutls_x509_privkey_export2(key_.get(), GNUTLS_X509_FMT_PEM, &pem);
  if (rc < 0) return fail(error, "key export", rc);
  bool ok = writeFile(path, pem, 0600, error);
  gnutls_memset(pem.data, 0, pem.size);
  gnutls_free(pem.data);
  return ok;
}

}  // namespace tavo::server
