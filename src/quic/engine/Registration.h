// A registration: the parent of connections and listeners. Its close waits
// until every child is freed (and is refused inside a handler, where it never
// could finish; see QuicApi.h). A connection that lingers in its closing
// period is cut short by the close: nobody is left to see the difference,
// and the application must not wait three probe timeouts per connection.
//
// Threads: attach/detach from any thread (loop threads detach when a child is
// destroyed); waitIdle from the application's thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Handle.h"

namespace tavo::engine {

class Connection;

class Registration : public Handle {
 public:
  explicit Registration(const QUIC_REGISTRATION_CONFIG* config);

  void attach();
  void detach();
  // Blocks until every attached child has detached, after cutting short
  // the closing periods of lingering connections.
  void waitIdle();
  // A connection's loop: c starts lingering. False when the registration
  // is closing, in which case c must end at once instead.
  [[nodiscard]] bool lingerStarted(Connection* c);
  // c's loop: c stopped lingering.
  void lingerEnded(Connection* c);

  const std::string& appName() const { return appName_; }
  QUIC_EXECUTION_PROFILE profile() const { return profile_; }

 private:
  std::string appName_;
  QUIC_EXECUTION_PROFILE profile_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int children_ = 0;
  bool closing_ = false;                // under mutex_
  std::vector<Connection*> lingering_;  // under mutex_; no reference held
};

}  // namespace tavo::engine
