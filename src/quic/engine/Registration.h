// A registration: the parent of connections and listeners. Its close waits
// until every child is freed (and is refused inside a handler, where it never
// could finish; see QuicApi.h).
//
// Threads: attach/detach from any thread (loop threads detach when a child is
// destroyed); waitIdle from the application's thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "Handle.h"

namespace tavo::engine {

class Registration : public Handle {
 public:
  explicit Registration(const QUIC_REGISTRATION_CONFIG* config);

  void attach();
  void detach();
  // Blocks until every attached child has detached.
  void waitIdle();

  const std::string& appName() const { return appName_; }
  QUIC_EXECUTION_PROFILE profile() const { return profile_; }

 private:
  std::string appName_;
  QUIC_EXECUTION_PROFILE profile_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int children_ = 0;
};

}  // namespace tavo::engine
