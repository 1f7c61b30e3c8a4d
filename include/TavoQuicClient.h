// TavoQuicClientLib: stream data to a server over QUIC, in the role of a
// player, a Kinect sensor rig or a CG renderer, and ask a content server for
// its content information over a small TCP channel.
//
// This is the library's only public header. It needs nothing but the C++
// standard library: the QUIC engine stays behind the client's private part.
//
// Use: construct, choose a role, initialize(), setVVMode() and
// registerCallback() for each stream name, connect(), openStream() for each
// named stream, send() as often as needed, then closeConnections() or destroy
// the client.
//
// Threads: the members run on the caller's thread, any thread, several at
// once. The client starts one thread of its own at the first connect() when
// setReconnect() is on or a state callback is set
// (setConnectionStateCallback); it runs the reconnects and that callback,
// and the destructor joins it. Received data reaches the callbacks on the
// QUIC engine's worker threads (two to eight), with a pointer that is valid
// only during the call. A callback may call the members, send() included
// (it refuses there rather than wait for room); a data callback should not
// call connect(), and no callback may destroy the client (the destructor
// logs that at ERR; the engine objects are leaked).
// Members that may block their caller: send() under the Wait policy on a
// full queue (see setSendQueueLimit; never inside a callback, where it
// refuses); connect(), for the name lookup and behind a reconnect attempt
// under way; getContentInfos() and the HTTP members, for the TCP exchange
// (see setTcpTimeout); getConnectionStatistics(), for one round to the
// engine's worker; closeConnections() and the destructor, until the engine
// has closed the connection (it does not wait for queued sends); and the
// destructor, until the client's thread has ended (a state callback under
// way returns first). The library's sources keep the full contract, with
// the order of its locks, in src/client/THREADING.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#define TAVOQUIC_API __attribute__((visibility("default")))
#define TAVOQUIC_LOCAL __attribute__((visibility("hidden")))

namespace quicclient::client {

// The host's data sink: a pointer to the received bytes and their count. It is
// called on an engine worker thread; the pointer is valid only during the
// call, so a callback that keeps data must copy it.
using DataCallback = std::function<void(unsigned char*, size_t)>;

// What send() does with a message that does not fit in its stream's queue
// (see TavoQuicClient::setSendQueueLimit).
enum class OverflowPolicy {
  // Block the sending thread until the message fits, as a TCP socket does.
  Wait,
  // Refuse the message at once.
  Refuse,
  // Drop the oldest whole messages not yet handed to the engine.
  DropOldest,
};

// The figures of one stream's sends on the current connection (for a stream
// closed and opened again by name, since its first opening). Messages count
// the host's send() calls; the stream's name is not counted.
struct StreamCounters {
  // Messages and bytes handed to the QUIC engine, each message counted
  // once, when an engine first takes it: one sent again after a reconnect
  // (setReconnect) does not count again, and one the engine refused as it
  // was first handed over does not count at all.
  uint64_t messagesSent;
  uint64_t bytesSent;
  // Messages and bytes dropped before they were sent: by the DropOldest
  // policy, or past the stream's deadline (setStreamDeadline).
  uint64_t messagesDropped;
  uint64_t bytesDropped;
  // send() calls refused for want of room (Refuse; Wait inside a callback,
  // or cut short by the connection's end), and messages the engine refused.
  uint64_t messagesRefused;
  // Bytes the engine reports done with: every byte of the message
  // acknowledged by the server's QUIC stack (not necessarily read by the
  // server's application yet).
  uint64_t bytesAcked;
  // Bytes accepted by send() and not yet done with, dropped or canceled.
  uint64_t bytesQueued;
};

// What the QUIC engine knows of the current connection's path and traffic
// (getConnectionStatistics). Plain data. Later versions only add fields at
// the end and raise kVersion; the caller names its layout in version, and
// the call writes no byte past that layout, so a host built against an
// older header gets the fields it knows and nothing more.
struct ConnectionStatistics {
  static constexpr uint32_t kVersion = 2;
  // Set by the caller before the call (the initialiser sets this header's
  // kVersion); the call leaves it as it is. 1: the layout up to
  // congestionEvents; 2: with the resumption fields. Any other value is
  // refused.
  uint32_t version = kVersion;
  // From connect() until the handshake was done; 0 before.
  uint64_t handshakeTimeUs;
  // Round-trip time, microseconds: smoothed, the lowest seen, and the mean
  // deviation (RFC 9002). 0 before the first sample. This and the window
  // figures are 0 for a connection that had ended (by the server or the
  // transport) before its handle was closed.
  uint32_t smoothedRttUs;
  uint32_t minRttUs;
  uint32_t rttVarianceUs;
  // The congestion controller's window and the bytes sent that are neither
  // acknowledged nor declared lost, in bytes.
  uint64_t congestionWindowBytes;
  uint64_t bytesInFlight;
  // UDP datagrams and their payload bytes, QUIC headers and encryption
  // included, as they left and arrived.
  uint64_t bytesSent;
  uint64_t packetsSent;
  uint64_t bytesReceived;
  uint64_t packetsReceived;
  // Packets the loss detection declared lost; what they carried that must
  // arrive is sent again in new packets.
  uint64_t packetsLost;
  // Times the congestion controller reduced its window for a loss.
  uint64_t congestionEvents;
  // The handshake resumed the session with a ticket the client kept (from
  // an earlier connection to the server, or setSessionTicketFile); and
  // whether the server accepted 0-RTT on it: what went before the handshake
  // was done (messages of type 1, if any were sent that early) was taken.
  // Early data it refused went again after the handshake, so
  // earlyDataAccepted false never means data was lost; it is false too when
  // the ticket did not allow early data.
  bool sessionResumed;
  bool earlyDataAccepted;
};

// Where the client's connection stands (setConnectionStateCallback).
enum class ConnectionState {
  // connect() started a connection, or a reconnect attempt started one.
  Connecting,
  // The handshake is done: isConnected() is true.
  Connected,
  // The connection ended other than by the host, and setReconnect() is on:
  // the next attempt follows after a back-off.
  Reconnecting,
  // Ended by closeConnections(), the destructor, a connect() that failed to
  // start, or (reconnect off) by the server or the transport.
  Closed,
};

// The host's view of state changes: the new state and why (a text such as
// "shut down by transport: QUIC_STATUS_CONNECTION_IDLE; next attempt in 180
// ms"), valid only during the call.
using ConnectionStateCallback = std::function<void(ConnectionState state, const char* reason)>;

class TavoQuicConnection;

class TAVOQUIC_API TavoQuicClient {
 public:
  // Copies the arguments; does no I/O, opens nothing and logs nothing.
  // logPath: directory of the log file (log.log); logLevel: "verbose",
  // "trace", "debug", "warning", "error" (any case) or anything else for info;
  // quicEnabled: whether initialize() opens the QUIC engine. The fourth
  // argument is accepted and not used.
  TavoQuicClient(const char* logPath, const char* logLevel, bool quicEnabled, uint16_t unused);
  // Closes the current connection, any replaced one still shutting down, and
  // the QUIC objects. Prints "Destroying TavoQuicClient..." and
  // "TavoQuicClient destroyed".
  ~TavoQuicClient();

  TavoQuicClient(const TavoQuicClient&) = delete;
  TavoQuicClient& operator=(const TavoQuicClient&) = delete;

  // Sets up the log and, when QUIC is enabled, the engine, registration and
  // configuration, after the role and certificate settings are chosen.
  // Returns false when the log path is empty or the QUIC set-up fails; a
  // later call then goes on from the failed step without opening anything
  // twice (fix the CA file and call again). Once it has succeeded, a further
  // call is refused: false and an ERR entry, nothing changes. A filesystem
  // error while the log is set up passes to the caller as
  // std::filesystem::filesystem_error.
  bool initialize();

  // The role picks the last ALPN id offered ("player", "kinect" or "cg").
  // Choose it before initialize(); later calls change nothing on the wire.
  TavoQuicClient* setClientAsPlayer();
  TavoQuicClient* setClientAsKinect();
  TavoQuicClient* setClientAsCG();

  // VV mode: the reply on the stream of an unnamed send, and each stream the
  // server starts, goes in one piece to the test callback when the server
  // ends that stream. Copied into the connection by connect().
  TavoQuicClient* setVVMode(bool enabled);

  // Server certificates are validated against the system's trust store and
  // the host name unless validation is switched off here (for development
  // servers with self-signed certificates). Set before initialize().
  TavoQuicClient* setCertificateValidation(bool enabled);
  // A PEM file of extra CAs to trust besides the system's. Set before
  // initialize().
  TavoQuicClient* setCaCertificateFile(const char* path);
  // The congestion control of the connections: "cubic" (the default),
  // "reno", "bbr" or "bbr2". Any other name is refused (logged at ERR, or
  // printed before initialize()) and the choice stays as it was. Set before
  // initialize().
  TavoQuicClient* setCongestionControl(const char* name);
  // Writes one qlog file (JSON-SEQ, which qlog viewers open) per connection
  // into dir, created if missing, named <connection id in hex>_client.sqlog.
  // Null or "": none (the default). Set before initialize(); a directory that
  // cannot be created or written is logged at ERR (once) and the
  // connections go without.
  TavoQuicClient* setQlogDirectory(const char* dir);
  // Appends the TLS secrets of every connection to the file at path in the
  // NSS key log format, so that Wireshark can decrypt a capture. Null or "":
  // none (the default); the library reads no environment variable for it.
  // Set before initialize(). The file is created with mode 0600; an existing
  // one is used only if it is a regular file that neither its group nor
  // others may read or write, and never through a symbolic link. A refused
  // file is logged at ERR and the connections go without a key log; one in
  // use is logged at WARN. Whoever reads the file can decrypt the traffic:
  // set it only to debug.
  TavoQuicClient* setKeyLogFile(const char* path);
  // Session resumption, off by default: without it (and without a ticket
  // file) no ticket is kept or sent on any connection. When on, each server
  // (host and port as given to connect(), the role, and the trust that
  // validated its certificate) may send resumption tickets; the client
  // keeps the latest per server in memory and the next connect() (or
  // reconnect) to that server resumes with it, a shorter handshake. Only a
  // session whose server certificate was validated is kept, and it is
  // offered only to a connection that validates the same way (the system
  // store, and the same CA file): with setCertificateValidation(false) no
  // ticket is kept. A resumed handshake that fails before it is done, for
  // whatever reason, drops its ticket (logged at WARN once per server) and
  // the next attempt goes in full, a reconnect without waiting a back-off.
  // Early data (0-RTT): when the server's ticket allows it, the messages
  // sent with type 1 before the handshake is done go with the first flight
  // (about one round trip sooner), as far as every earlier message of their
  // stream was of type 1 too (a named stream's name goes with its first);
  // every other message waits for the handshake. A server that refuses the
  // early data gets it again once connected: nothing is lost, and each
  // message reaches the server's QUIC stack once. But the server may act on
  // 0-RTT data before the handshake is done, and an attacker who recorded
  // the first flight may replay it to the server (up to the server's own
  // anti-replay check): send with type 1 only what may safely happen twice.
  // Set before connect().
  TavoQuicClient* setSessionResumption(bool enabled);
  // Keeps the resumption tickets in a file across runs, and turns session
  // resumption on (setSessionResumption(false) afterwards turns it off).
  // Read at initialize() (or now, if already initialized) and rewritten
  // whenever a server sends a new ticket or a ticket is dropped; the file is
  // created with mode 0600, replaced atomically (a temporary file renamed
  // over it) and never followed through a symbolic link. A file that is not
  // a ticket file, or not a regular file, is left alone and unused; a
  // damaged ticket file is ignored and replaced; both are logged at WARN.
  // Tickets are secrets (whoever holds one may resume the session as this
  // client): they are never logged, and the file belongs where only this
  // user can read it. Null or "": memory only.
  TavoQuicClient* setSessionTicketFile(const char* path);
  // Automatic reconnect, off by default. When on, a connection that ends for
  // any reason but closeConnections(), the destructor or a new connect() (the
  // server closed it or went away, the path stayed silent past the idle
  // time-out, a handshake failed) is followed by a new connection to the same
  // host and port, again and again until one succeeds or the host ends it.
  // The waits between attempts grow: the n-th since the last handshake (n
  // from 0) is drawn evenly from [c/2, c] with c = min(maxBackoffMs, 100 ms *
  // 2^n) ("equal jitter"; a cap under 100 ms, 0 included, counts as 100 ms,
  // so no wait is shorter than 50 ms). closeConnections()
  // and the destructor cut a wait short at once.
  // A new connection keeps the callbacks, VV mode and test callback of the
  // last connect(), and re-opens every stream that was open by name when the
  // connection dropped, with its queue limit, policy and priority. A stream
  // the server had ended, or opened after the drop, is not re-opened;
  // openStream() during the gap returns false.
  // What is sent again. A stream's queue outlives the drop. When the new
  // connection opens the stream (its name first, as always), the host's
  // messages on it go out in the order of the send() calls, starting with
  // the oldest message that the server's QUIC stack had not acknowledged
  // whole when the connection dropped; it and every later one go again
  // whole, from their first byte, then those sent during the gap. Messages
  // acknowledged whole are not sent again: the engine completes a message
  // once every byte of it is acknowledged, and completes them in order.
  // So a message may arrive twice: one whose first bytes reached the
  // server, but not all of them, arrives cut short at the end of the old
  // stream and again whole on the new one; one whose bytes all arrived while
  // their acknowledgement was lost arrives whole on both. A server must take
  // the messages after a stream's name as possibly repeating the last ones
  // of the stream before. Conversely, a message the server's QUIC stack
  // acknowledged whole but its application had not read when the connection
  // dropped (a server that had stopped reading, or died) is not sent again:
  // it is lost with that connection. Unnamed sends (send() without a name)
  // follow the same rule: each not completed is sent again whole, started
  // on a new stream of its own, in order.
  // During the gap, send() queues on streams that were open under their
  // queue limit and policy (Wait blocks until the new connection takes
  // messages, or closeConnections() ends the wait), as it does before a
  // handshake completes. isConnected() is false from the drop until the new
  // handshake. getStreamCounters() count across reconnects; a message sent
  // again counts once in messagesSent and bytesSent, as it did when first
  // sent. Takes effect at the next connect().
  TavoQuicClient* setReconnect(bool enabled, uint32_t maxBackoffMs);
  // Reports each change of the connection's state (ConnectionState), in
  // order, on a thread of the client's own that may call every member of
  // the client, closeConnections() and connect() included, but must not
  // destroy it; no lock of the client is held during the call. The call
  // counts as a callback, as the engine's do: a send() there that would wait
  // (Wait policy, full queue) refuses instead, since this thread makes the
  // reconnect attempts that would make room. A change
  // made by closeConnections() or the destructor is Closed; the destructor
  // waits until that call returns. An exception from the callback is
  // caught and dropped. Every change is also logged at INFO ("Connection
  // state: ..."); the reasons for failures are logged at ERR as before.
  // Takes effect at the next connect(). The client starts that thread at
  // the first connect() when reconnect is on or this callback is set, and
  // joins it in the destructor; it runs the waits and the reconnect
  // attempts too.
  TavoQuicClient* setConnectionStateCallback(ConnectionStateCallback callback);
  // Time-out in milliseconds for each whole TCP exchange of
  // getContentInfos() and the HTTP members, from the connect to the reply's
  // last byte (the name lookup before it excepted); 0, the default, waits
  // forever. A timed-out exchange fails like any other.
  TavoQuicClient* setTcpTimeout(uint32_t milliseconds);

  // True from the moment the engine reports the handshake until the current
  // connection is closed, by closeConnections() or when the transport or the
  // server ends it (the reason is logged at ERR). False before the first
  // connect(), and while a reconnect is under way.
  bool isConnected();
  // The current connection (an opaque type), or null before the first
  // connect(). The pointer stays valid until a later connect() or an
  // automatic reconnect (setReconnect) replaces the connection: the replaced
  // object is freed once its shutdown completes, so a host must not keep the
  // pointer across either.
  TavoQuicConnection* getConnection();
  // The current connection's statistics, written into out up to the end of
  // the layout out->version names (see ConnectionStatistics). Once the
  // connection has ended, the figures it had as its handle closed. False,
  // out untouched, before the first connect(), when out is null, when the
  // engine gave none, and for a version this library does not know (0, or
  // above kVersion; logged at ERR).
  [[nodiscard]] bool getConnectionStatistics(ConnectionStatistics* out);
  // Number of streams opened by name on the current connection (0 before the
  // first connect()).
  uint64_t getStreamSize();
  // Always 3400.
  uint32_t getNumQuicConnections();
  // Shuts the current connection down and closes it; nothing without one.
  // Returns promptly however many sends are still queued: those not yet sent
  // are canceled (their count is logged), kept ones of a dropped connection
  // too. Ends reconnecting (a wait or an attempt under way) until the next
  // connect(). Also from inside a callback.
  void closeConnections();

  // Starts a connection to host (name or address literal) and UDP port,
  // replacing any earlier one. The name is resolved on the calling thread,
  // which waits for the lookup; a name that does not resolve makes this
  // return false (logged). True once the engine has accepted the start;
  // isConnected() tells when the handshake is done. A handshake that fails
  // later (certificate refused, no common ALPN, no answer) is logged at ERR
  // with its reason, and isConnected() never turns true. False on a client
  // that is not initialised or was initialised with QUIC off. Other threads
  // may send meanwhile: until the new connection is in place they reach the
  // old one.
  bool connect(const char* host, uint16_t port);

  // Sends length bytes as one message on the stream opened under streamName
  // (a name outside the five known ones goes out on the shared stream, see
  // openStream). The bytes are copied once, into the stream's queue; the
  // caller may reuse its buffer as soon as this returns. Messages leave in
  // the order of the calls, each whole; the stream hands the engine about as
  // much as the engine asks for and keeps the rest queued.
  // type 1 lets the message go in 0-RTT before a resumed handshake is done
  // (see setSessionResumption for when, and what a replay means); any other
  // type has no effect. The message goes out without FIN, whatever the type,
  // so the stream stays open for later sends.
  // Returns true once the message is queued. When the queue has no room the
  // stream's overflow policy decides (setSendQueueLimit): Wait blocks the
  // calling thread until it fits, as a TCP socket does (inside a callback,
  // on an engine thread, it refuses instead, so nothing can deadlock);
  // Refuse refuses; DropOldest drops older waiting messages and queues this
  // one. Only Wait blocks, and only here.
  // False, each logged at ERR: before initialize() ("TavoQuicClient is not
  // initialized."); for 4 GiB or more ("Message too long"); for data null
  // with length above 0 ("Refusing to send <n> bytes from a null pointer";
  // null with 0 bytes sends an empty message); when the stream
  // is not open ("Stream not opened yet"); when the queue refuses the
  // message, or closes while the caller waits because the stream or the
  // connection ended ("Send queue of stream <name> ...", with the size and
  // the source line); when the engine refuses the message as this call
  // hands it over ("Failed to send stream... (<status>)"). The engine
  // refusing a message that waited in the queue is logged the same way and
  // counted (messagesRefused) but not returned, since send() has returned.
  // Drops are logged at WARN, at most once a second per stream, and counted.
  // With no connection, or no stream opened under the name's id: false,
  // nothing logged.
  bool send(const unsigned char* data, size_t length, int type, const char* streamName);
  // Sends length bytes on a new stream of their own, which ends after them
  // (FIN), so the server can finish the stream and allow the next. type 1
  // lets it go in 0-RTT, as for the named form; other types have no
  // effect. The server's reply on that stream reaches the test callback in
  // VV mode, else the callback registered under the empty name. Unnamed
  // sends wait in one queue, under the default limit and policy
  // (setSendQueueLimit with ""), until the server allows one more stream:
  // they are started one at a time, so sends beyond the server's stream
  // limit wait (or are refused or dropped) like those of a full queue. True
  // once queued; false as for the named form (no connection: false, nothing
  // logged; the checks of the size and of null data come after that one).
  bool send(unsigned char* data, size_t length, int type);

  // Limits the bytes a stream's queue holds (accepted by send() and not yet
  // done with by the engine) and chooses what send() does with a message
  // that does not fit. A message larger than the limit is accepted when
  // nothing else is queued on the stream. The empty name sets the default of
  // every stream without a setting of its own, unnamed sends included. The
  // default: 8 MiB with Wait. Usable before and after connect(); a change
  // reaches open streams at once (senders waiting under Wait look again).
  // DropOldest queues the new message even when what is already in the
  // engine's hands keeps the total above the limit.
  TavoQuicClient* setSendQueueLimit(const char* streamName, uint64_t bytes, OverflowPolicy policy);
  // A delivery deadline for a stream's messages: one still in the stream's
  // queue this many milliseconds after its send() began is dropped whole,
  // counted in StreamCounters::messagesDropped and bytesDropped and logged
  // at WARN at most once a second per stream ("past the stream's
  // deadline"). A message the engine already has is never cut, nor one sent
  // again after a reconnect. With a deadline the stream also hands the
  // engine no more than it sends within the deadline at the stream's
  // measured delivery rate, beyond what is already on its way, so that late
  // messages wait where they can still be dropped. 0, the default, means none; it works with every
  // overflow policy. The empty name sets the default of every stream without a deadline of its own,
  // unnamed sends included. A negative value is logged at ERR and changes nothing; values above
  // 2^31 - 1 (about 24 days) count as that. Usable before and after connect(); a change reaches
  // open streams at once.
  TavoQuicClient* setStreamDeadline(const char* streamName, int64_t milliseconds);
  // When several streams have data ready, higher priorities go first and
  // equal ones take turns. Defaults: "imu_" highest (0xC000); "vid_",
  // "colr", "dpth" and "occ_" next, equal among themselves (0x8000); every
  // other stream below them (0x7FFF, the engine's own default).
  // The empty name sets the priority of the streams without one by name
  // outside those five, unnamed sends included. Usable before and after
  // connect(); an open stream takes a change at once. An engine that cannot
  // set it is logged at WARN, and the stream works on without it.
  TavoQuicClient* setStreamPriority(const char* streamName, uint16_t priority);
  // Bytes accepted by send() on the stream opened under streamName (the
  // empty name: unnamed sends) and not yet done with by the engine; 0 when
  // there is no such stream or no connection.
  uint64_t getQueuedBytes(const char* streamName);
  // The counters of the stream opened under streamName on the current
  // connection (the empty name: unnamed sends). False, out untouched, when
  // there is no connection, no such stream, or out is null.
  [[nodiscard]] bool getStreamCounters(const char* streamName, StreamCounters* out);
  // The most a stream holds of what it receives before handing it over in
  // one piece (VV mode: the reply of an unnamed send, a stream the server
  // starts; and what arrives on a stream before it is open). A named stream
  // in normal mode hands each receive event to its callback at once and
  // holds nothing, so events of any size pass it. Past the limit, or when
  // no memory can be had, that stream's receiving is aborted (STOP_SENDING
  // to the server), logged at ERR with the size reached, and nothing of it
  // is delivered: never a truncated block as a whole one. Only receiving
  // stops: this side's sending goes on, unless the server ends the stream
  // in reply. Default 64 MiB. Usable before and after connect().
  TavoQuicClient* setReceiveLimit(uint64_t bytes);

  // Sends length bytes as one unreliable datagram (a QUIC DATAGRAM frame,
  // RFC 9221), copied before this returns. It arrives whole and intact or
  // not at all: a datagram lost on the path is not sent again, one the
  // congestion window cannot take soon may be dropped, and at most 256 wait
  // in the engine (the oldest goes). Datagrams may arrive out of order, and
  // never twice. False, nothing sent: for length 0, whatever data is
  // ("Refusing to send an empty datagram" at ERR); and, nothing logged,
  // with data null, without a connection, before its handshake, when the
  // server did not offer DATAGRAM support, when the connection is ending, or
  // for more than getMaxDatagramSize() bytes. Never blocks.
  [[nodiscard]] bool sendDatagram(const unsigned char* data, size_t length);
  // The largest datagram sendDatagram() takes on the current connection
  // (about 1,150 bytes: what fits one packet on any path); 0 before the
  // handshake is done, when the server offers no DATAGRAM support, and once
  // the connection is ending or closed.
  size_t getMaxDatagramSize();
  // The callback for datagrams from the server, each whole, on an engine
  // thread. Takes effect for the next connect(). A connection offers the
  // server DATAGRAM support (the transport parameter) only when a callback
  // was registered before its connect(); without one the server sends
  // none. Sending datagrams needs only the server's offer.
  void registerDatagramCallback(DataCallback callback);

  // Registers the callback for a stream name, replacing an earlier one. Takes
  // effect for the next connect().
  void registerCallback(const char* streamName, DataCallback callback);
  // The callback for VV mode. Takes effect for the next connect().
  void setTestCallback(DataCallback callback);

  // Opens a stream by name; its first bytes on the wire are the name. The
  // names "vid_", "imu_", "colr", "dpth" and "occ_" get streams of their own;
  // all other names share one, announced by the first of them: a second such
  // name is refused here, its sends go out on that stream, and this is logged
  // at WARN once per name. The stream takes the name's queue limit, policy
  // and priority. False, with nothing created: for an empty or null name
  // ("Refusing to open a stream without a name" at ERR); without a
  // connection (nothing logged); when the connection is closed or ending
  // ("Connection is closed, cannot open stream <name>" at ERR); when the
  // stream is already open ("Stream already exists" at DEBG). Failures of
  // the engine are logged at ERR. A stream whose last event came (the
  // server ended it, or its connection closed) is no longer open, and
  // openStream() opens it anew. Does not block: the engine's calls are
  // queued.
  bool openStream(const char* streamName);
  // Has no effect: the stream stays open.
  void closeStream(const char* streamName);

  // Asks the content server at host:port (TCP) for its content information.
  // Blocks the calling thread for the exchange (see setTcpTimeout). Returns
  // the answer text, or ""
  // on failure (the reason is printed) and when the reply carries no answer.
  // The text stays readable until the calling thread's next getContentInfos()
  // or HTTP call on this client, that thread's end, or the client's end; the
  // client owns it. Several threads may query at once.
  const char* getContentInfos(const char* host, uint16_t port);
  // As above; on success the answer is also stored through out (which must
  // not be null) in a block that the caller releases with delete[] (the same
  // pointer is returned). On failure nothing is stored through out and "" is
  // returned; that text is the client's, as above.
  const char* getContentInfos(const char* host, uint16_t port, char** out);

  // HTTP/1.1 over the same TCP path. For use inside the library; not
  // exported. The result is the reply's body ("" on failure, or before
  // initialize()); it stays readable as getContentInfos()'s text does. Host,
  // path and query with CR, LF or NUL, and a POST body of 4 GiB or more, are
  // refused without a connection.
  TAVOQUIC_LOCAL const char* httpGet(const char* host, const char* path, uint16_t port,
                                     const char* query);
  TAVOQUIC_LOCAL const char* httpPost(const char* host, const char* path, uint16_t port,
                                      const char* body, const char* contentType);
  TAVOQUIC_LOCAL const char* httpStub(const char* host, const char* path, uint16_t port);

  struct Impl;

 private:
  TAVOQUIC_LOCAL bool openRegistration();
  TAVOQUIC_LOCAL bool openConfiguration();
  TAVOQUIC_LOCAL void closeMsQuic();

  std::unique_ptr<Impl> impl;
};

}  // namespace quicclient::client
