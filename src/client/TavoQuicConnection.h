// One QUIC connection from the client to a server: opens and starts it,
// handles the engine's connection events, keeps the streams the host opens by
// name and creates the streams of unnamed sends and of streams the server
// starts.
//
// Unnamed sends wait in one queue of the connection (the default limit and
// policy) for a stream of their own. One such stream is started at a time;
// once the peer accepts it (its stream limit may hold it back) it takes the
// oldest message, ends with it, and the next stream is started. So a send
// beyond the peer's stream limit waits under the policy like any other.
//
// Ownership: always held through std::shared_ptr. The client holds its
// current connection; while the engine handle is live the connection also
// holds itself, so a connection the client has replaced lives until its
// SHUTDOWN_COMPLETE has been handled and its handle closed. The connection
// owns the named streams through its table.
// Lifecycle: one ConnectionLifecycle, moved only by advance().
// Threads (the whole contract, with the lock order, is src/client/THREADING.md):
// the host's threads call connect, the stream operations, shutdown and close;
// the connection's engine worker calls connectionCallback, one event at a
// time (and may call any of them from a host callback). The handle is leased
// while it is in the engine's hands (HandleLease): it is never passed to the
// engine after it was closed, and none of this class's locks is held across
// an engine call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/ConnectionLifecycle.h"
#include "client/HandleLease.h"
#include "client/QuicStream.h"
#include "client/SendQueue.h"
#include "client/SessionTicketStore.h"
#include "client/StreamSettings.h"
#include "client/TaggedLog.h"
#include "client/TicketOffer.h"
#include "client/WorkTurn.h"
#include "common/util/Logger.h"
#include "quic/engine/QuicApi.h"
#include "quic/quicutils/Helpers.h"

namespace quicclient::client {

// The send flags a host's send type selects: 0, 1, 2, 4, 6, 8 and 16 name
// their flags; every other value, negative ones included, is
// QUIC_SEND_FLAG_FIN.
QUIC_SEND_FLAGS toSendFlags(int type);

class TavoQuicConnection : public std::enable_shared_from_this<TavoQuicConnection> {
 public:
  using StreamMap = std::map<int, std::shared_ptr<QuicStream>>;

  // Prints "TavoQuicConnection::TavoQuicConnection()" and the table's address.
  TavoQuicConnection(HQUIC registration, HQUIC configuration, const QUIC_API_TABLE* msQuic,
                     CallbackMap callbacks);
  ~TavoQuicConnection();

  TavoQuicConnection(const TavoQuicConnection&) = delete;
  TavoQuicConnection& operator=(const TavoQuicConnection&) = delete;

  // All three before connect(): the worker reads them without a lock.
  void setLogger(std::shared_ptr<xr::common::util::Logger> logger);
  void setVVMode(bool enabled, DataCallback callback);
  void setDatagramCallback(DataCallback callback);
  // The host's stream settings, shared with the client.
  void setSettings(std::shared_ptr<StreamSettings> settings);
  // Where this server's resumption ticket is kept under key: the connection
  // resumes with it (the sends that allow it then go in 0-RTT, when the
  // ticket does) and stores each new one the server sends. A handshake that
  // offered the ticket and failed drops it, so the next attempt goes in
  // full. Null: no resumption. Before connect().
  void setTicketStore(std::shared_ptr<SessionTicketStore> store, std::string key);
  // For a client that reconnects, before connect(). keep true: when the
  // connection ends other than by the host, the streams keep their messages
  // for the next connection (QuicStream::keepSendsWhile) until the host
  // ends it (shutdown), which cancels them. keep false: they cancel them.
  void keepSendsOnDrop(bool keep);
  // Called with up true when the handshake is done, and with up false once
  // the handle is closed, whoever closed it, with why it ended; on that
  // thread (often the engine's worker). retryAtOnce: a resumed handshake
  // failed, and the next attempt (in full) need not wait for a back-off.
  // Must not call into the engine or wait. Before connect().
  using StateHook = std::function<void(bool up, const std::string& reason, bool retryAtOnce)>;
  void setStateHook(StateHook hook);
  // Before connect(): takes over the named streams that previous held when
  // it dropped, and its queue of unnamed sends, so that their messages go on
  // here. reopenInherited() opens them once this connection has started.
  void inherit(TavoQuicConnection& previous);
  // Opens the streams taken by inherit() and starts the unnamed sends kept.
  // A stream that cannot open now stays held for the next connection.
  void reopenInherited();

  // Opens the engine connection and starts it towards host:port. True once
  // the engine accepted the start. False (logged) when ConnectionOpen or
  // ConnectionStart fails, and for a second call on the same object.
  bool connect(const std::string& host, uint16_t port);
  // The host ends the connection: what a drop kept is canceled and nothing
  // more is kept, then a graceful shutdown (nothing once the handle is
  // closed).
  void shutdown();
  // Closes the handle (waiting for the engine when called off its worker;
  // it does not wait behind queued sends, which it cancels) and clears the
  // connected flag. Logs at INFO how many sends were canceled, if any. A
  // closed handle is not closed again.
  void close();
  bool isConnected() const { return lifecycle->load() == ConnectionLifecycle::Connected; }

  // Opens the stream for name; the five known names get ids of their own,
  // every other name shares one. False when its stream is already open, the
  // connection is closed or the engine refuses. A second name on the shared
  // stream is logged at WARN, once per name (see send).
  bool openStream(const std::string& name);
  // Has no effect: the stream stays open.
  void closeStream(const std::string& name);
  // Sends on the stream opened under name's id; false when there is none.
  // A name other than the one the shared stream was opened with goes out on
  // it under that first name; this is logged at WARN once per name.
  bool send(const uint8_t* data, uint32_t length, QUIC_SEND_FLAGS flags, const std::string& name);
  // Sends on a new stream of its own, which ends after it (FIN); the reply
  // on it goes to the test callback in VV mode, otherwise to the callback
  // under the empty name. Queued under the default limit and policy until
  // the peer accepts the stream; false (logged) when refused or when the
  // connection is closed or closes while the caller waits.
  bool sendOnNewStream(uint8_t* data, uint32_t length, QUIC_SEND_FLAGS flags);
  // The number of streams opened by name.
  size_t getStreamSize();
  // The counters of the stream opened under name's id; the empty name gives
  // those of the unnamed sends. False when there is no such stream.
  bool getStreamCounters(const std::string& name, StreamCounters& out);
  // The streams take the limits and priorities the settings now hold.
  void applySettings();
  // Sends one datagram; false when the engine refuses it (no support, too
  // large, not connected, closing).
  bool sendDatagram(const uint8_t* data, uint32_t length);
  // What the server takes; 0 without support, before the handshake, and
  // from the connection's shutdown on.
  uint16_t maxDatagramSize() const { return datagramMax.load(); }
  // The engine's statistics of the connection; once its handle is closed,
  // those it had then. False before connect() or when the engine gave none.
  bool statistics(QUIC_STATISTICS& out);

 private:
  bool startConnection(const std::string& host, uint16_t port);
  // Asks the engine to offer DATAGRAM support when the host registered a
  // datagram callback; a refusal is logged at WARN.
  void offerDatagrams(HQUIC handle);
  // The connection ends before its handshake: a ticket it offered is
  // dropped (logged at WARN once per server).
  void dropFailedTicket(const std::string& why);
  static int streamIdOf(const std::string& name);
  // For a name that maps to the shared entry: true the first time a name
  // other than the entry's own is used with it. Caller holds mapMutex.
  bool firstMixedUse(int id, const std::string& name);
  void warnMixed(const std::string& name, const std::string& first);
  static QUIC_STATUS QUIC_API connectionCallback(HQUIC connection, void* context,
                                                 QUIC_CONNECTION_EVENT* event);
  void onEvent(QUIC_CONNECTION_EVENT* event);
  void adoptPeerStream(HQUIC stream);
  // A stream of this connection of kind, set up as that kind needs: name for
  // a named one, peerStream the handle of one the server started. The
  // stream of an unnamed send is given its message by the caller.
  std::shared_ptr<QuicStream> makeStream(QuicStream::Kind kind, const std::string& name = "",
                                         HQUIC peerStream = nullptr);
  // Starts streams for waiting unnamed sends, one at a time (one thread
  // at a time does this; see WorkTurn).
  void launchUnnamed();
  bool launchOne();
  // The stream of an unnamed send was accepted (or failed to start).
  void unnamedStarted(const QuicStream* stream, bool accepted);
  // The connection is over: no stream will send again.
  void endSends();
  // The transport or the peer ends the connection: it drops (messages kept)
  // unless the host ended it first.
  void markEnding(const std::string& reason);
  // The one place the lifecycle moves: under stateMutex, taking the self
  // reference when the connection starts and giving it to the caller (in
  // released) when the handle is closed, so that the caller decides when
  // the last reference may go.
  struct Move {
    ConnectionLifecycle from = ConnectionLifecycle::Idle;
    ConnectionLifecycle to = ConnectionLifecycle::Idle;
    std::shared_ptr<TavoQuicConnection> released;
  };
  Move advance(LifecycleEvent event);
  // Closes a handle that the lease gave back (null: nothing to do), moves
  // the lifecycle on and drops the self reference; the caller still
  // refers to the object. announce: print "Connection Closed".
  void closeHandle(HQUIC closing, bool announce = true);
  friend class LeaseScope<TavoQuicConnection>;
  using Lease = LeaseScope<TavoQuicConnection>;
  void endLease();
  TaggedLog log() const { return TaggedLog(logger.get(), logTag.c_str()); }

  const QUIC_API_TABLE* msQuic;
  HQUIC handle = nullptr;
  HQUIC registration;
  HQUIC configuration;
  std::shared_ptr<xr::common::util::Logger> logger;
  std::string logTag = "TavoQuicConnection";
  CallbackMap callbacks;
  std::shared_ptr<quic::quicutils::Helpers> helpers;
  std::shared_ptr<StreamMap> streamMap;
  // Moved only by advance(); read by any thread, the streams included
  // (they keep their messages while it says so).
  std::shared_ptr<std::atomic<ConnectionLifecycle>> lifecycle =
      std::make_shared<std::atomic<ConnectionLifecycle>>(ConnectionLifecycle::Idle);
  // keepSendsOnDrop(); before connect().
  bool dropKeepsSends = false;
  bool vvMode = false;
  DataCallback testCallback;
  DataCallback datagramCallback;
  std::atomic<uint16_t> datagramMax{0};
  // Sends of this connection's streams that were canceled (or dropped
  // unsent); logged and reset when the handle closes.
  std::shared_ptr<std::atomic<uint64_t>> canceledSends = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<StreamSettings> settings = std::make_shared<StreamSettings>();
  // The ticket offered for this server, and what became of it.
  TicketOffer resumption;
  StateHook stateHook;
  // Why the connection ended (under stateMutex).
  std::string endReason = "closed";
  // Streams taken from the previous connection, until reopenInherited().
  std::vector<std::pair<std::string, std::shared_ptr<QuicStream>>> inherited;

  // Unnamed sends waiting for their stream, and the one stream being started.
  std::shared_ptr<SendQueue> unnamedQueue;
  WorkTurn unnamedTurn;
  std::mutex unnamedMutex;
  std::shared_ptr<QuicStream> startingUnnamed;

  // The engine handle's lease: live, leased and closed through it.
  HandleLease lease;
  // Guards the lifecycle's moves, self, endReason and the last statistics.
  std::mutex stateMutex;
  std::optional<QUIC_STATISTICS> lastStatistics;
  // Set from the start until the handle is closed (advance()).
  std::shared_ptr<TavoQuicConnection> self;
  // Guards streamMap, sharedName and mixedNames: several host threads may
  // open and send at once.
  std::mutex mapMutex;
  // The name the shared entry was created with (written once, before any
  // other name can meet the entry), and the other names already warned about.
  std::string sharedName;
  std::set<std::string> mixedNames;
};

}  // namespace quicclient::client
