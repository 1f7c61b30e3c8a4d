// A key and an X.509 certificate made here with GnuTLS: an ECDSA P-256 key,
// a random serial, a year's validity (from an hour ago), subject and
// authority key ids. Either a CA (self-signed, may sign certificates) or a
// server certificate for the names given (serverAuth), signed by a CA made
// here or by itself. The reference server's certificate store and the tests
// make theirs with it.
//
// Ownership: owns its GnuTLS key and certificate; movable, not copyable.
// Threads: one object from one thread at a time.
#pragma once

#include <gnutls/x509.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace tavo::server {

class GeneratedCertificate {
 public:
  struct Names {
    std::vector<std::string> dns;    // subjectAltName DNS entries
    bool loopbackAddresses = false;  // and the IP entries 127.0.0.1 and ::1
  };

  // A CA certificate with distinguished name dn ("CN=...,O=...").
  [[nodiscard]] static bool makeCa(const std::string& dn, GeneratedCertificate& out,
                                   std::string& error);
  // A server certificate for names, signed by issuer (a CA made by makeCa),
  // or by its own key when issuer is null.
  [[nodiscard]] static bool makeServer(const std::string& dn, const Names& names,
                                       const GeneratedCertificate* issuer,
                                       GeneratedCertificate& out, std::string& error);

  // PEM files, written through a temporary file and a rename so that no
  // reader sees half of one; the key with mode 0600, the certificate 0644.
  // On failure false, with the cause in error.
  [[nodiscard]] bool writeCertificate(const std::string& path, std::string& error) const;
  [[nodiscard]] bool writeKey(const std::string& path, std::string& error) const;

 private:
  struct KeyDeleter {
    void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
  };
  struct CrtDeleter {
    void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
  };

  // A new key and a certificate with the fields every kind shares.
  [[nodiscard]] bool start(const std::string& dn, std::string& error);

  std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter> key_;
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter> crt_;
};

}  // namespace tavo::server
