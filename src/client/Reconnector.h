// Keeps a client's connection going: after a connection that the host did
// not end has dropped, it waits a back-off (Backoff) and has the client make
// a new one, until the host ends the connection (closeConnections), connects
// anew, or destroys the client. It also reports each change of the
// connection's state, logged by the caller's sink and handed to the host's
// callback on its own thread.
//
// Connections are numbered by epoch: each connect() of the host begins one,
// and the reconnects made for it share it. A connection's end or handshake
// is reported with its epoch; reports of an earlier epoch (a connection the
// host replaced) are ignored, as are all after stop().
//
// Ownership: the client owns it through std::shared_ptr; connections refer
// to it weakly from their hooks.
// Threads: every member is safe from any thread and never waits for the
// engine; the attempt and the host's state callback run on the
// reconnector's thread, one at a time, with no lock held, so they may call
// the client's public members (closeConnections() and connect() included).
// The state callback runs inside a CallbackScope, as the engine's callbacks
// do: a send() there that would wait refuses instead, since this thread must
// stay free to make the next attempt.
// The thread starts with the first begin() that needs it and is joined by
// the destructor, which must not run on it. The client's whole contract, with
// this lock's place in the order: src/client/THREADING.md.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "TavoQuicClient.h"
#include "client/Backoff.h"

namespace quicclient::client {

class Reconnector {
 public:
  // Makes one new connection for epoch (on the reconnector's thread).
  using Attempt = std::function<void(uint64_t epoch)>;
  // Logs a change of state; called on the thread that made the change.
  using Log = std::function<void(ConnectionState, const std::string& reason)>;

  Reconnector(Attempt attempt, Log log);
  // finish().
  ~Reconnector();
  // Stops for good, delivers the state changes still queued, and joins the
  // thread (not from that thread). Idempotent.
  void finish();
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  // Take effect at the next begin().
  void configure(bool enabled, uint32_t maxBackoffMs);
  void setCallback(ConnectionStateCallback callback);

  // The host connects: a new epoch, reported Connecting. Drops of the new
  // epoch are acted on only once arm() confirms the start.
  uint64_t begin();
  void arm(uint64_t epoch);
  // The host's connect() failed to start: no reconnect for epoch.
  void abandon(uint64_t epoch);
  // A reconnect attempt of epoch starts (reported Connecting).
  void attemptStarts(uint64_t epoch);
  // A connection of epoch finished its handshake: Connected, back-off reset.
  void connected(uint64_t epoch);
  // A connection of epoch ended: Reconnecting after a back-off when enabled,
  // else Closed. retryAtOnce: the next attempt differs from the failed one
  // (a resumed handshake failed; the next goes in full), so it starts
  // without a wait and without counting towards the back-off.
  void dropped(uint64_t epoch, const std::string& reason, bool retryAtOnce = false);
  // The host ends the connection: Closed; waits are cut short and no
  // attempt starts until the next begin().
  void stop(const std::string& reason);
  // Whether epoch is the live one (not stopped or replaced). A caller that
  // publishes a connection made for epoch does so while this holds, under a
  // lock that its stop() path also takes first.
  bool live(uint64_t epoch);
  // Whether the current epoch reconnects (setReconnect at its begin()).
  bool reconnects();

 private:
  struct Change {
    ConnectionState state;
    std::string reason;
  };
  void report(ConnectionState state, const std::string& reason);  // caller holds mutex
  void run();
  // Delivers one queued change with the lock released; true when there was one.
  bool deliverOne(std::unique_lock<std::mutex>& lock);

  Attempt attempt;
  Log log;
  std::mutex mutex;
  std::condition_variable wake;
  bool enabled = false;
  uint32_t maxBackoffMs = 0;
  ConnectionStateCallback callback;
  // The settings the current epoch runs with.
  bool epochEnabled = false;
  ConnectionStateCallback epochCallback;
  Backoff backoff{0};
  uint64_t epoch = 0;
  // Stopped: no epoch to keep going (none yet, or the host ended it).
  // Starting: begin() made one; drops wait for arm(). Armed: its drops are
  // acted on. Quitting: finish() was called; the thread ends.
  enum class Phase : uint8_t { Stopped, Starting, Armed, Quitting };
  Phase phase = Phase::Stopped;
  // Stopped, unless already Quitting (which stays).
  void stopLocked();
  // The current epoch goes on (Starting or Armed); caller holds mutex.
  bool live() const { return phase == Phase::Starting || phase == Phase::Armed; }
  struct Drop {
    std::string reason;
    bool retryAtOnce = false;
  };
  std::optional<Drop> pendingDrop;
  std::optional<std::chrono::steady_clock::time_point> due;
  std::optional<ConnectionState> lastState;
  std::deque<Change> changes;
  std::thread thread;
};

}  // namespace quicclient::client
