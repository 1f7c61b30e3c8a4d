// The TLS key log named by SSLKEYLOGFILE: one line per secret in the NSS
// key log format ("<label> <client random hex> <secret hex>"), which
// Wireshark reads to decrypt a capture. It holds session secrets in the
// clear, so it is only ever written when the operator set the variable, and
// is opened append-only, created with mode 0600, never through a symbolic
// link.
//
// Ownership: one object per path for the process's life (sessions on any
// loop may hold it). Threads: any; each line goes out in one write.
#pragma once

#include <string>

#include "KeyLogSink.h"

namespace tavo::engine {

class KeyLogFile : public KeyLogSink {
 public:
  // The key log SSLKEYLOGFILE names now; null when it is unset or empty, or
  // the file cannot be opened (told once on standard error).
  static KeyLogSink* fromEnvironment();

  void secret(const char* label, const uint8_t* clientRandom, size_t randomLength,
              const uint8_t* secret, size_t secretLength) override;

 private:
  explicit KeyLogFile(int fd) : fd_(fd) {}
  static KeyLogSink* forPath(const std::string& path);

  int fd_;
};

}  // namespace tavo::engine
