// Where a session's qlog records go when the application asked for them (a
// file per connection, say). The session hands each record as ngtcp2 wrote
// it: JSON text with its leading record separator (JSON-SEQ), the first one
// the trace header.
//
// Owned by the session that was given it; called on the session's thread.
#pragma once

#include <cstddef>

namespace tavo::engine {

class QlogSink {
 public:
  virtual ~QlogSink() = default;
  // One record; data is valid only during the call.
  virtual void record(const void* data, size_t length) = 0;
  // The connection's last record was written; nothing comes after this.
  virtual void finish() = 0;
};

}  // namespace tavo::engine
