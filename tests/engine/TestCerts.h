// Certificates made at test time with GnuTLS: a CA, a server certificate it
// signed for localhost/127.0.0.1/::1, one it signed for another name only,
// and an untrusted self-signed one. Written as PEM files into a fresh
// temporary directory that is removed with the object.
#pragma once

#include <string>

namespace tavo::test {

class TestCerts {
 public:
  TestCerts();
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  std::string dir;
  std::string caCert;
  std::string serverCert, serverKey;          // signed by the CA, localhost
  std::string otherNameCert, otherNameKey;    // signed by the CA, "other.example"
  std::string selfSignedCert, selfSignedKey;  // localhost, signed by itself
};

}  // namespace tavo::test
