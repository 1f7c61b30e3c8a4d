#include "TestCerts.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "GeneratedCertificate.h"

namespace tavo::test {
namespace {

using server::GeneratedCertificate;

void check(bool ok, const std::string& error) {
  if (!ok) throw std::runtime_error("test certificates: " + error);
}

void save(const GeneratedCertificate& c, const std::string& certFile, const std::string& keyFile) {
  std::string error;
  check(c.writeCertificate(certFile, error) && c.writeKey(keyFile, error), error);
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

  std::string error;
  GeneratedCertificate ca, server, other, self;
  check(GeneratedCertificate::makeCa("CN=Engine Test CA", ca, error), error);
  check(ca.writeCertificate(caCert, error), error);
  const GeneratedCertificate::Names loopback{{"localhost"}, true};
  check(GeneratedCertificate::makeServer("CN=localhost", loopback, &ca, server, error), error);
  save(server, serverCert, serverKey);
  check(GeneratedCertificate::makeServer("CN=other.example", {{"other.example"}, false}, &ca, other,
                                         error),
        error);
  save(other, otherNameCert, otherNameKey);
  check(GeneratedCertificate::makeServer("CN=localhost", loopback, nullptr, self, error), error);
  save(self, selfSignedCert, selfSignedKey);
}

TestCerts::~TestCerts() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace tavo::test
