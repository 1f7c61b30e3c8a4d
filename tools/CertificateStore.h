// Server certificate material for the reference server: either files the
// operator names, or a CA and a server certificate that this class generates
// once into a state directory and reuses on later starts.
//
// The generated server certificate names localhost, 127.0.0.1 and ::1 and is
// signed by a generated CA whose certificate (ca.pem) clients load to validate
// the server. The CA's private key is never written: nothing can be signed
// under that CA after generation. The server key is written with mode 0600.
//
// Threads: a plain value; use from one thread at a time.
#pragma once

#include <string>

namespace tavo::server {

struct CertificatePaths {
  std::string certFile;  // PEM, server certificate
  std::string keyFile;   // PEM, its private key
  std::string caFile;    // PEM, the CA that signed certFile (empty for operator files)
};

class CertificateStore {
 public:
  explicit CertificateStore(std::string stateDir);

  // Finds a complete, loadable set in the state directory or generates a new
  // one (creating the directory, mode 0700). On failure returns false and
  // describes the cause in error.
  [[nodiscard]] bool ensure(CertificatePaths& out, std::string& error) const;

  // Checks that both files can be read and that the key belongs to the
  // certificate. On failure returns false with a message naming the file.
  [[nodiscard]] static bool checkLoadable(const std::string& certFile, const std::string& keyFile,
                                          std::string& error);

 private:
  [[nodiscard]] bool generate(const CertificatePaths& paths, std::string& error) const;

  std::string stateDir_;
};

}  // namespace tavo::server
