// The streams the application opened on a connection that its session has
// not taken yet: StreamOpen may run on any thread, and the session is the
// loop's, so each stream waits here until the loop hands it over (in the
// order opened), before any command on it and before the connection ends.
//
// Owned by the connection; each waiting stream holds a reference, which
// becomes the connection's once it is adopted. push() on any thread; the
// rest on the connection's loop thread.
#pragma once

#include <mutex>
#include <vector>

namespace tavo::engine {

class Session;
class Stream;

class PendingStreams {
 public:
  explicit PendingStreams(Session& session) : session_(session) {}
  PendingStreams(const PendingStreams&) = delete;
  PendingStreams& operator=(const PendingStreams&) = delete;

  // Any thread: s waits for adopt(); takes a reference on it.
  void push(Stream* s);
  // Hands every waiting stream to the session, in order. Once the
  // connection ended, the session then retires them at once.
  void adopt();
  // The connection is torn down (or only lingers): every stream adopted
  // from now on ends at once.
  void connectionEnded() { ended_ = true; }

 private:
  Session& session_;
  std::mutex mutex_;
  std::vector<Stream*> waiting_;  // under mutex_
  bool ended_ = false;
};

}  // namespace tavo::engine
