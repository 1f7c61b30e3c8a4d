// A TLS key log file: one line per secret in the NSS key log format
// ("<label> <client random hex> <secret hex>"), which Wireshark reads to
// decrypt a capture. It holds session secrets in the clear, so it is only
// ever written when the application named it (on a configuration, see
// QUIC_PARAM_CONFIGURATION_KEY_LOG_FILE), and is opened append-only, created
// with mode 0600; a symbolic link, anything but a regular file, and a file
// that its group or others may read or write are refused.
//
// Ownership: one object per path for the process's life (sessions on any
// loop may hold it). Threads: any; each line goes out in one write.
#pragma once

#include <string>

#include "KeyLogSink.h"

namespace tavo::engine {

class KeyLogFile : public KeyLogSink {
 public:
  // The key log at path, opened once per path for the process; null, with
  // why in *why, when it cannot be opened or is refused (see above). A
  // refused path may be tried again once it is fixed.
  static KeyLogSink* forPath(const std::string& path, std::string* why);

  void secret(const char* label, const uint8_t* clientRandom, size_t randomLength,
              const uint8_t* secret, size_t secretLength) override;

 private:
  explicit KeyLogFile(int fd) : fd_(fd) {}

  int fd_;
};

}  // namespace tavo::engine
