#include "CertificateStore.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "GeneratedCertificate.h"

namespace tavo::server {
namespace {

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
  GeneratedCertificate ca, server;
  if (!GeneratedCertificate::makeCa("CN=Tavo reference server CA,O=TavoQuic development", ca,
                                    error) ||
      !GeneratedCertificate::makeServer("CN=localhost,O=TavoQuic development",
                                        {{"localhost"}, true}, &ca, server, error)) {
    return false;
  }
  // The key first: a certificate without its key must never look complete.
  return server.writeKey(paths.keyFile, error) && server.writeCertificate(paths.certFile, error) &&
         ca.writeCertificate(paths.caFile, error);
}

}  // namespace tavo::server
