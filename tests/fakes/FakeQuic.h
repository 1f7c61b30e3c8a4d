// A recording fake of the QUIC engine's API table for tests of the library's
// QUIC side. MsQuicOpenVersion hands out a table whose functions record every
// call with copies of its arguments (ALPN ids, settings, credentials, send
// bytes), return results a test chooses, and keep the handles they give out
// so that a test can fire connection and stream events into the handlers the
// library registered.
//
// Engine rules it enforces: a call that names a closed or unknown handle is
// recorded as a violation. ConnectionClose delivers SHUTDOWN_COMPLETE to the
// connection's live streams and then to the connection (AppCloseInProgress
// set) unless it was delivered already, as the engine does. A stream's start
// (StreamStart, or a send with QUIC_SEND_FLAG_START) is completed inline with
// START_COMPLETE; beyond the peer's stream limit (setPeerStreamLimit) it
// completes with PeerAccepted 0 and, when the start asked for it, the stream
// gets PEER_ACCEPTED once allowStreams() lets it in. Starting a stream twice,
// QUIC_PARAM_STREAM_PRIORITY with a length other than two bytes or on
// another kind of handle, and StreamReceiveComplete without a pending
// receive (a RECEIVE whose handler returned QUIC_STATUS_PENDING) or for more
// bytes than it held are violations.
//
// Threads: every member may be called from any thread; no lock is held while
// a handler runs, so handlers may call back into the table.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuicApi.h"

namespace tavo::test {

class FakeQuic {
 public:
  enum class Kind { Registration, Configuration, Connection, Stream };

  struct Credential {
    QUIC_CREDENTIAL_TYPE type = QUIC_CREDENTIAL_TYPE_NONE;
    uint32_t flags = 0;
    bool hasCaFile = false;
    std::string caFile;
  };
  struct Start {
    HQUIC connection;
    HQUIC configuration;
    QUIC_ADDRESS_FAMILY family;
    std::string serverName;
    uint16_t port;
  };
  struct Send {
    HQUIC stream;
    uint32_t bufferCount;
    std::string bytes;  // all buffers, concatenated, as they were at the call
    QUIC_SEND_FLAGS flags;
    void* context;
    const QUIC_BUFFER* buffers;  // the library's descriptors (for checks while pending)
  };
  struct Call {
    std::string function;
    HQUIC handle;
    uint32_t flags;
  };

  static FakeQuic& instance();

  // Forgets every record, result and handle (handles of an earlier test are
  // freed here). Call at the start of each test, or of each case of a table.
  // Returns the violations it forgets: they belong to what ran before, and a
  // caller that drops them lets a broken rule pass unseen.
  [[nodiscard]] std::vector<std::string> reset();

  // The status the named function ("MsQuicOpenVersion", "RegistrationOpen",
  // "ConfigurationOpen", "ConfigurationLoadCredential", "ConnectionOpen",
  // "ConnectionStart", "StreamOpen", "StreamStart", "StreamSend", and
  // "SetParam" for a stream priority) returns from now on.
  void setResult(const std::string& function, QUIC_STATUS status);

  // Runs inside every later StreamSend, after it was recorded and with no
  // lock held, as an engine that delivers events inline would (null: none).
  void onStreamSend(std::function<void(HQUIC stream)> hook);

  // Fires an event into the handler registered for the handle. False when
  // the handle is closed or has no handler. A RECEIVE whose handler returns
  // QUIC_STATUS_PENDING stays pending until StreamReceiveComplete.
  bool fire(HQUIC handle, QUIC_CONNECTION_EVENT event);
  bool fire(HQUIC handle, QUIC_STREAM_EVENT event);

  // What GetParam of QUIC_PARAM_CONN_STATISTICS on a live connection
  // returns from now on (all zero after reset()).
  void setStatistics(const QUIC_STATISTICS& statistics);

  // How many streams this side may have started in all before the peer
  // holds new ones back (default: no limit). Applies to later starts.
  void setPeerStreamLimit(uint64_t streams);
  // Raises the limit by more and accepts the streams held back, oldest
  // first, delivering PEER_ACCEPTED to those whose start asked for it.
  void allowStreams(uint64_t more);
  // Streams started and not yet accepted by the peer.
  size_t streamsHeldBack() const;
  // The last QUIC_PARAM_STREAM_PRIORITY set on the stream (0x7FFF if none).
  uint16_t priorityOf(HQUIC stream) const;
  // The last StreamReceiveSetEnabled (true if none), and the bytes of the
  // receive still pending on the stream.
  bool receiveEnabled(HQUIC stream) const;
  uint64_t pendingReceive(HQUIC stream) const;
  // A stream the peer started on connection, for PEER_STREAM_STARTED.
  HQUIC newPeerStream(HQUIC connection);

  // Records.
  std::vector<Call> calls() const;
  std::vector<std::string> callNames() const;
  size_t count(const std::string& function) const;
  std::vector<std::string> violations() const;
  std::vector<Send> sends() const;
  // The bytes of each DatagramSend the fake accepted, in order.
  std::vector<std::string> datagrams() const;
  // The bytes of each QUIC_PARAM_CONN_RESUMPTION_TICKET set, in order (the
  // fake takes any non-empty ticket).
  std::vector<std::string> resumptionTickets() const;
  std::vector<Start> starts() const;
  std::vector<std::string> alpn() const;
  uint32_t alpnCount() const;
  QUIC_SETTINGS settings() const;
  uint32_t settingsSize() const;
  Credential credential() const;
  std::string appName() const;
  QUIC_EXECUTION_PROFILE profile() const;
  uint32_t openedVersion() const;

  // Handles given out, in order of creation.
  std::vector<HQUIC> handles(Kind kind) const;
  HQUIC lastConnection() const;
  // Streams the library opened (not peer-started), in order.
  std::vector<HQUIC> openedStreams() const;
  bool isClosed(HQUIC handle) const;
  void* contextOf(HQUIC handle) const;
  // Handles of any kind that were given out and not closed.
  size_t liveHandles() const;

 private:
  struct Handle {
    Kind kind;
    bool closed = false;
    bool peerStarted = false;
    bool shutdownCompleteDelivered = false;
    bool started = false;
    bool indicatePeerAccept = false;
    uint16_t priority = 0x7FFF;
    bool receiveEnabled = true;
    uint64_t pendingReceive = 0;
    Handle* parent = nullptr;
    void* handler = nullptr;
    void* context = nullptr;
  };

  FakeQuic() = default;
  friend struct Table;

  HQUIC create(Kind kind, Handle* parent, void* handler, void* context);
  // Looks the handle up; records a violation (and returns null) when it is
  // unknown, of another kind or closed. Caller holds mutex.
  Handle* use(const char* function, HQUIC handle, Kind kind);
  void record(const char* function, HQUIC handle, uint32_t flags = 0);
  QUIC_STATUS resultOf(const std::string& function) const;
  void closeConnection(HQUIC connection);
  // Marks the stream started; true when the peer accepts it now. Caller
  // holds mutex.
  bool startStream(Handle* stream, bool indicatePeerAccept);
  // START_COMPLETE for a stream just started, with no lock held.
  void completeStart(HQUIC stream, bool accepted);

  mutable std::recursive_mutex mutex;
  std::vector<std::unique_ptr<Handle>> all;
  std::map<std::string, QUIC_STATUS> results;
  std::function<void(HQUIC)> streamSendHook;
  uint64_t peerStreamLimit = UINT64_MAX;
  uint64_t streamsStarted = 0;
  std::deque<Handle*> heldBack;
  std::vector<Call> callLog;
  std::vector<std::string> violationLog;
  std::vector<Send> sendLog;
  std::vector<std::string> datagramLog;
  std::vector<std::string> ticketLog;
  std::vector<Start> startLog;
  std::vector<std::string> alpnIds;
  uint32_t alpnIdCount = 0;
  QUIC_STATISTICS statisticsCopy{};
  QUIC_SETTINGS settingsCopy{};
  uint32_t settingsCopySize = 0;
  Credential credentialCopy;
  std::string registrationName;
  QUIC_EXECUTION_PROFILE registrationProfile = QUIC_EXECUTION_PROFILE_TYPE_MAX_THROUGHPUT;
  uint32_t version = 0;
};

}  // namespace tavo::test
