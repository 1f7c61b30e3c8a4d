#include "CertificateStore.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <type_traits>

namespace tavo::server {
namespace {

constexpr time_t kValiditySeconds = 365L * 24 * 3600;

struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;
using CrtPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

bool fail(std::string& error, const std::string& what, int rc) {
  error = what + ": " + gnutls_strerror(rc);
  return false;
}

bool newKey(KeyPtr& out, std::string& error) {
  gnutls_x509_privkey_t key = nullptr;
  int rc = gnutls_x509_privkey_init(&key);
  if (rc < 0) return fail(error, "key allocation", rc);
  out.reset(key);
  rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  return rc < 0 ? fail(error, "key generation", rc) : true;
}

// Version, random serial, validity window, subject and public key.
bool newCertificate(CrtPtr& out, gnutls_x509_privkey_t key, const char* dn, std::string& error) {
  gnutls_x509_crt_t crt = nullptr;
  int rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return fail(error, "certificate allocation", rc);
  out.reset(crt);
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
      (rc = gnutls_x509_crt_set_dn(crt, dn, &err)) < 0 ||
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

bool makeCa(CrtPtr& crt, KeyPtr& key, std::string& error) {
  if (!newKey(key, error)) return false;
  if (!newCertificate(crt, key.get(), "CN=Tavo reference server CA,O=TavoQuic development", error))
    return false;
  int rc;
  if ((rc = gnutls_x509_crt_set_basic_constraints(crt.get(), 1, 0)) < 0 ||
      (rc = gnutls_x509_crt_set_key_usage(crt.get(),
                                          GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN)) < 0 ||
      (rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0)) < 0) {
    return fail(error, "CA certificate", rc);
  }
  return true;
}

bool makeServer(CrtPtr& crt, KeyPtr& key, gnutls_x509_crt_t ca, gnutls_x509_privkey_t caKey,
                std::string& error) {
  if (!newKey(key, error)) return false;
  if (!newCertificate(crt, key.get(), "CN=localhost,O=TavoQuic development", error)) return false;
  static const unsigned char v4[4] = {127, 0, 0, 1};
  static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  unsigned char caId[64];
  size_t caIdSize = sizeof caId;
  unsigned critical = 0;
  int rc;
  if ((rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, "localhost", 9,
                                                 GNUTLS_FSAN_APPEND)) < 0 ||
      (rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, v4, 4,
                                                 GNUTLS_FSAN_APPEND)) < 0 ||
      (rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, v6, 16,
                                                 GNUTLS_FSAN_APPEND)) < 0 ||
      (rc = gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1)) < 0 ||
      (rc = gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rc = gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0 ||
      (rc = gnutls_x509_crt_get_subject_key_id(ca, caId, &caIdSize, &critical)) < 0 ||
      (rc = gnutls_x509_crt_set_authority_key_id(crt.get(), caId, caIdSize)) < 0 ||
      (rc = gnutls_x509_crt_sign2(crt.get(), ca, caKey, GNUTLS_DIG_SHA256, 0)) < 0) {
    return fail(error, "server certificate", rc);
  }
  return true;
}

// Writes through a temporary file and a rename so that a reader never sees a
// half-written file; mode applies from creation on.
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

bool exportCrt(gnutls_x509_crt_t crt, const std::string& path, std::string& error) {
  gnutls_datum_t pem{};
  int rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &pem);
  if (rc < 0) return fail(error, "certificate export", rc);
  bool ok = writeFile(path, pem, 0644, error);
  gnutls_free(pem.data);
  return ok;
}

bool exportKey(gnutls_x509_privkey_t key, const std::string& path, std::string& error) {
  gnutls_datum_t pem{};
  int rc = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &pem);
  if (rc < 0) return fail(error, "key export", rc);
  bool ok = writeFile(path, pem, 0600, error);
  gnutls_memset(pem.data, 0, pem.size);
  gnutls_free(pem.data);
  return ok;
}

bool readAll(const std::string& path, const char* what, std::string& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::string("cannot read ") + what + " file '" + path + "': " + std::strerror(errno);
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = std::string("cannot read ") + what + " file '" + path + "'";
    return false;
  }
  return true;
}

}  // namespace

CertificateStore::CertificateStore(std::string stateDir) : stateDir_(std::move(stateDir)) {}

bool CertificateStore::checkLoadable(const std::string& certFile, const std::string& keyFile,
                                     std::string& error) {
  std::string certPem, keyPem;
  if (!readAll(certFile, "certificate", certPem, error) ||
      !readAll(keyFile, "private key", keyPem, error)) {
    return false;
  }
  // Parsed here rather than by loading a credentials object: that path leaks
  // in GnuTLS 3.7 when the file is malformed, and the checks below name the
  // file that is wrong.
  gnutls_datum_t certData{reinterpret_cast<unsigned char*>(certPem.data()),
                          static_cast<unsigned>(certPem.size())};
  gnutls_x509_crt_t* certs = nullptr;
  unsigned count = 0;
  if (gnutls_x509_crt_list_import2(&certs, &count, &certData, GNUTLS_X509_FMT_PEM, 0) < 0 ||
      count == 0) {
    error = "unusable certificate '" + certFile + "': no PEM certificate in it";
    return false;
  }
  unsigned char certId[64];
  size_t certIdSize = sizeof certId;
  const int certRc = gnutls_x509_crt_get_key_id(certs[0], 0, certId, &certIdSize);
  for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(certs[i]);
  gnutls_free(certs);

  gnutls_datum_t keyData{reinterpret_cast<unsigned char*>(keyPem.data()),
                         static_cast<unsigned>(keyPem.size())};
  gnutls_x509_privkey_t key = nullptr;
  unsigned char keyId[64];
  size_t keyIdSize = sizeof keyId;
  int keyRc = gnutls_x509_privkey_init(&key);
  if (keyRc >= 0)
    keyRc = gnutls_x509_privkey_import2(key, &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (keyRc >= 0) keyRc = gnutls_x509_privkey_get_key_id(key, 0, keyId, &keyIdSize);
  if (key) gnutls_x509_privkey_deinit(key);
  gnutls_memset(keyPem.data(), 0, keyPem.size());
  if (keyRc < 0) {
    error = "unusable private key '" + keyFile + "': " + gnutls_strerror(keyRc);
    return false;
  }
  if (certRc < 0 || certIdSize != keyIdSize || std::memcmp(certId, keyId, keyIdSize) != 0) {
    error = "certificate '" + certFile + "' does not belong to private key '" + keyFile + "'";
    return false;
  }
  return true;
}

bool CertificateStore::ensure(CertificatePaths& out, std::string& error) const {
  namespace fs = std::filesystem;
  const fs::path dir(stateDir_);
  CertificatePaths paths{(dir / "server-cert.pem").string(), (dir / "server-key.pem").string(),
                         (dir / "ca.pem").string()};
  std::error_code ec;
  if (fs::exists(paths.certFile, ec) && fs::exists(paths.keyFile, ec) &&
      fs::exists(paths.caFile, ec) && checkLoadable(paths.certFile, paths.keyFile, error)) {
    out = paths;
    return true;
  }
  fs::create_directories(dir, ec);
  if (ec) {
    error = "cannot create state directory '" + stateDir_ + "': " + ec.message();
    return false;
  }
  fs::permissions(dir, fs::perms::owner_all, ec);
  if (!generate(paths, error)) return false;
  out = paths;
  return true;
}

bool CertificateStore::generate(const CertificatePaths& paths, std::string& error) const {
  CrtPtr ca, server;
  KeyPtr caKey, serverKey;
  if (!makeCa(ca, caKey, error) || !makeServer(server, serverKey, ca.get(), caKey.get(), error)) {
    return false;
  }
  // The key first: a certificate without its key must never look complete.
  return exportKey(serverKey.get(), paths.keyFile, error) &&
         exportCrt(server.get(), paths.certFile, error) && exportCrt(ca.get(), paths.caFile, error);
}

}  // namespace tavo::server
