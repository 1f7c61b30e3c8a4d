// One connection's qlog file: <dir>/<connection id in hex>_<client|server>.sqlog,
// the name made only from the id this side chose at random and its role.
// Records are appended as ngtcp2 writes them (JSON-SEQ) through a buffer,
// and the file is closed at the connection's last record.
//
// Owned by the connection's session; written on its loop thread, which it
// blocks for the file writes (qlog is for debugging).
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdio>
#include <memory>
#include <string>

#include "QlogSink.h"

namespace tavo::engine {

class QlogFile : public QlogSink {
 public:
  // Creates the file (never an existing one, nor through a symbolic link);
  // null, with a line on standard error, when it cannot be created.
  static std::unique_ptr<QlogSink> open(const std::string& dir, const ngtcp2_cid& scid,
                                        bool server);
  // The file name for an id and role, without the directory.
  static std::string fileName(const ngtcp2_cid& scid, bool server);

  ~QlogFile() override;
  QlogFile(const QlogFile&) = delete;
  QlogFile& operator=(const QlogFile&) = delete;

  void record(const void* data, size_t length) override;
  void finish() override;

 private:
  explicit QlogFile(FILE* file) : file_(file) {}

  FILE* file_;
};

}  // namespace tavo::engine
