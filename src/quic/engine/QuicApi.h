// The QUIC engine's public API: handles, status codes, settings, credentials,
// events and the function table through which every call is made.
//
// The shape (names, numbers and call signatures) follows the msquic API,
// version 2, so that code written against that API reads the same here. The
// engine behind it is built on ngtcp2 and GnuTLS (see Engine.h). Nothing in
// this header depends on the library that uses the engine.
//
// Threads: every function of the table may be called from any thread and from
// inside any event handler, for handles of any worker, with two exceptions
// below. Events are delivered on the engine's worker threads, one at a time
// per connection (and so per stream of that connection).
//
// Which calls wait. Each listener and connection (with its streams) lives on
// one worker. Calls run there: inline when the caller is that worker,
// otherwise queued.
//   - Queued, returning at once: ConnectionShutdown, StreamOpen, StreamStart,
//     StreamSend, StreamShutdown. Their work runs in the order of the calls.
//     A burst of StreamSend calls on a stream is taken by the worker in one
//     go, however long it is.
//   - Waiting for the worker: ConnectionStart (after resolving the name on
//     the caller's thread), ConnectionSetConfiguration, ConnectionClose,
//     StreamClose, ListenerStart, ListenerStop, ListenerClose, GetParam.
//     ConnectionClose runs ahead of the work already queued for the worker;
//     it completes every send of the connection's streams not yet sent as
//     canceled before it returns, and no event of the connection or its
//     streams comes after it returns (the same holds for StreamClose and its
//     stream, and ListenerClose and its listener).
//   - A handler that makes a waiting call for another worker's handle does
//     not block its own worker: while it waits, its worker runs the calls
//     queued for it, as if the handler had made them itself. So two handlers
//     on two workers may close each other's handles at the same moment.
//   - RegistrationClose waits until every connection and listener of the
//     registration is gone, and the last MsQuicClose joins the workers.
//     Inside a handler neither could finish, so both calls are refused there
//     with a line on standard error, and nothing is closed.
//
// Inside the engine. Each connection is a session (its protocol: ngtcp2, TLS,
// streams and their events; no I/O, handed datagrams and the time) driven by
// its worker's path driver (socket, timer, sending). Calls on a connection
// are recorded and applied by its processing pass: the one running when a
// handler makes them (a StreamSend inside a RECEIVE handler goes out in the
// same pass, after the handler), else the next, which runs once after the
// worker's current batch of work, however many calls were queued.
//
// State first, events after. Whatever changes a connection (a datagram, a
// timer, a pass, a call) first settles its state and only then delivers the
// events it owes, in order, before the change returns. So a handler never
// runs while the engine is in the middle of a change or inside ngtcp2, and
// sees settled state; a call it makes is a new change, whose events come
// after the handler returns. ConnectionClose and StreamClose are the
// exception: they deliver what is still owed (everything of the connection,
// or of the stream) before they return, also from inside a handler. A
// connection the peer or the transport ends tells why
// (SHUTDOWN_INITIATED_BY_*) before its streams stop taking sends. The one
// handler run in the middle of a change is NEW_CONNECTION, while the
// ClientHello is read; it may set the configuration, shut the connection
// down or close it. Events of one connection come in the order the session
// meets them; a stream's events end with its SHUTDOWN_COMPLETE, its
// connection's with SHUTDOWN_COMPLETE after every stream's.
//
// Handles. A handle is an id, never reused: a call with a closed or stale
// handle fails with QUIC_STATUS_INVALID_PARAMETER (or does nothing), however
// the memory behind it was reused. How the objects behind handles live is
// stated in Handle.h.
//
// Where this differs from msquic: a closed handle is refused rather than
// being a use after free; ConnectionClose also closes the handles of the
// connection's streams that the application left open (later calls on them
// are refused); waiting calls may be made from any handler, ListenerClose
// included; ConnectionClose does not wait behind queued work, so a
// ConnectionShutdown still queued behind it has no effect (the close ends
// the connection with application error 0); RegistrationClose and
// MsQuicClose inside a handler are refused instead of hanging; StreamClose on
// a stream whose sent bytes the peer has not all acknowledged resets it
// (even after a graceful shutdown), since those bytes go back to the
// application with the close; only a FIN whose bytes are all acknowledged
// still goes out after the handle is gone; on a connection resumed with a
// ticket that allows early data, a send made before CONNECTED goes in 0-RTT
// only with QUIC_SEND_FLAG_ALLOW_0_RTT and only when every earlier send on
// its stream had it too (the rest waits for the handshake), and what the
// server refuses is sent again rather than canceled.
//
// Streams. StreamSend does not copy: the engine reads the application's
// buffers in place (the QUIC_BUFFER array itself may go when the call
// returns) until SEND_COMPLETE, which comes once the peer acknowledged every
// byte of that send, or with Canceled when the stream or connection ended
// first; sends complete in order, each exactly once. When several streams
// have data that may go, the highest QUIC_PARAM_STREAM_PRIORITY goes first
// and streams of equal priority take turns packet by packet. Each stream
// that sends gets IDEAL_SEND_BUFFER_SIZE when it starts and whenever the
// connection's estimate of what should be in flight (twice the measured
// delivery rate times the RTT, at most the congestion window, rounded up to a
// power of two) grows, or falls to a quarter; keeping that much handed to
// StreamSend keeps the path full without queueing behind it.
// Received bytes are delivered from the engine's own copy, one block per
// RECEIVE: the handler returns QUIC_STATUS_SUCCESS having consumed them all
// (or TotalBufferLength lowered to what it consumed), or
// QUIC_STATUS_PENDING and calls StreamReceiveComplete later (from any
// thread, even inside the handler); the buffers stay valid until then. A
// partial consumption, either way, stops RECEIVE until
// StreamReceiveSetEnabled(TRUE), which delivers again from the first byte
// not consumed. Bytes not consumed keep their flow-control credit from the
// peer, so a stream holds at most its receive window; the peer's FIN is told
// (PEER_SEND_SHUTDOWN) once every byte before it was consumed.
// On the wire: SHUTDOWN_COMPLETE comes as soon as the CONNECTION_CLOSE is
// sent; the closing period (the close sent again after one and two probe
// timeouts, and in answer to the peer) runs on without the application, and
// RegistrationClose cuts it short; a peer's application close during the handshake is
// SHUTDOWN_INITIATED_BY_TRANSPORT with QUIC_STATUS_USER_CANCELED, and a
// stateless reset from the peer one with QUIC_STATUS_ABORTED; a listener
// answers an unknown version with Version Negotiation and a packet for a
// connection it does not have with a stateless reset. When the path loses
// everything, the latest probe is sent again every second whatever the
// probe timeout's back-off (a path that comes back within the idle time-out
// is used again within a second), and after two probe time-outs in a row no
// datagram is larger than 1,200 bytes (a path MTU black hole). Pacing is
// always on (QUIC_SETTINGS.PacingEnabled is read and ignored), and
// QUIC_STATISTICS.Recv.DroppedPackets is always 0.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

// The event and settings structures keep msquic's anonymous members inside
// anonymous unions; clang calls that an extension under -Wpedantic.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wnested-anon-types"
#pragma clang diagnostic ignored "-Wgnu-anonymous-struct"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QUIC_API
#define QUIC_API_VERSION_2 2

typedef uint8_t BOOLEAN;
typedef uint64_t QUIC_UINT62;
typedef struct QUIC_HANDLE* HQUIC;

// ---------------------------------------------------------------------------
// Status codes. HRESULT-style values: a status has failed when its top bit is
// set. QUIC_STATUS_PENDING is a success.
typedef int32_t QUIC_STATUS;

#define QUIC_FAILED(X) (((QUIC_STATUS)(X)) < 0)
#define QUIC_SUCCEEDED(X) (((QUIC_STATUS)(X)) >= 0)

#define QUIC_STATUS_SUCCESS ((QUIC_STATUS)0x00000000)
#define QUIC_STATUS_PENDING ((QUIC_STATUS)0x000703E5)
#define QUIC_STATUS_CONTINUE ((QUIC_STATUS)0x000704DE)
#define QUIC_STATUS_NOT_SUPPORTED ((QUIC_STATUS)0x80004002)
#define QUIC_STATUS_ABORTED ((QUIC_STATUS)0x80004004)
#define QUIC_STATUS_OUT_OF_MEMORY ((QUIC_STATUS)0x8007000E)
#define QUIC_STATUS_INVALID_PARAMETER ((QUIC_STATUS)0x80070057)
#define QUIC_STATUS_BUFFER_TOO_SMALL ((QUIC_STATUS)0x8007007A)
#define QUIC_STATUS_NOT_FOUND ((QUIC_STATUS)0x80070490)
#define QUIC_STATUS_USER_CANCELED ((QUIC_STATUS)0x800704C7)
#define QUIC_STATUS_CONNECTION_REFUSED ((QUIC_STATUS)0x800704C9)
#define QUIC_STATUS_UNREACHABLE ((QUIC_STATUS)0x800704D0)
#define QUIC_STATUS_INVALID_STATE ((QUIC_STATUS)0x8007139F)
#define QUIC_STATUS_ADDRESS_IN_USE ((QUIC_STATUS)0x80072740)
#define QUIC_STATUS_TLS_ERROR ((QUIC_STATUS)0x80072B18)
#define QUIC_STATUS_HANDSHAKE_FAILURE ((QUIC_STATUS)0x80410000)
#define QUIC_STATUS_VER_NEG_ERROR ((QUIC_STATUS)0x80410001)
#define QUIC_STATUS_INTERNAL_ERROR ((QUIC_STATUS)0x80410003)
#define QUIC_STATUS_PROTOCOL_ERROR ((QUIC_STATUS)0x80410004)
#define QUIC_STATUS_CONNECTION_IDLE ((QUIC_STATUS)0x80410005)
#define QUIC_STATUS_CONNECTION_TIMEOUT ((QUIC_STATUS)0x80410006)
#define QUIC_STATUS_ALPN_NEG_FAILURE ((QUIC_STATUS)0x80410007)
#define QUIC_STATUS_STREAM_LIMIT_REACHED ((QUIC_STATUS)0x80410008)
#define QUIC_STATUS_CLOSE_NOTIFY ((QUIC_STATUS)0x80410100)
#define QUIC_STATUS_BAD_CERTIFICATE ((QUIC_STATUS)0x8041012A)
#define QUIC_STATUS_CERT_EXPIRED ((QUIC_STATUS)0x800B0101)
#define QUIC_STATUS_CERT_UNTRUSTED_ROOT ((QUIC_STATUS)0x800B0109)

// ---------------------------------------------------------------------------
// Plain data.
typedef struct QUIC_BUFFER {
  uint32_t Length;
  uint8_t* Buffer;
} QUIC_BUFFER;

typedef union QUIC_ADDR {
  struct sockaddr Ip;
  struct sockaddr_in Ipv4;
  struct sockaddr_in6 Ipv6;
} QUIC_ADDR;

typedef uint16_t QUIC_ADDRESS_FAMILY;
#define QUIC_ADDRESS_FAMILY_UNSPEC ((QUIC_ADDRESS_FAMILY)AF_UNSPEC)
#define QUIC_ADDRESS_FAMILY_INET ((QUIC_ADDRESS_FAMILY)AF_INET)
#define QUIC_ADDRESS_FAMILY_INET6 ((QUIC_ADDRESS_FAMILY)AF_INET6)

// ---------------------------------------------------------------------------
// Registration.
typedef enum QUIC_EXECUTION_PROFILE {
  QUIC_EXECUTION_PROFILE_LOW_LATENCY = 0,
  QUIC_EXECUTION_PROFILE_TYPE_MAX_THROUGHPUT = 1,
  QUIC_EXECUTION_PROFILE_TYPE_SCAVENGER = 2,
  QUIC_EXECUTION_PROFILE_TYPE_REAL_TIME = 3,
} QUIC_EXECUTION_PROFILE;

typedef struct QUIC_REGISTRATION_CONFIG {
  const char* AppName;
  QUIC_EXECUTION_PROFILE ExecutionProfile;
} QUIC_REGISTRATION_CONFIG;

// ---------------------------------------------------------------------------
// Settings. A field is used only when its IsSet flag is raised; every other
// field keeps the engine's default.
typedef enum QUIC_CONGESTION_CONTROL_ALGORITHM {
  QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC = 0,
  QUIC_CONGESTION_CONTROL_ALGORITHM_BBR = 1,
  QUIC_CONGESTION_CONTROL_ALGORITHM_RENO = 2,
  QUIC_CONGESTION_CONTROL_ALGORITHM_BBR2 = 3,  // this engine's own (ngtcp2's BBRv2)
  QUIC_CONGESTION_CONTROL_ALGORITHM_MAX = 4,   // ConfigurationOpen refuses this and above
} QUIC_CONGESTION_CONTROL_ALGORITHM;

// What a server offers returning clients. RESUME_ONLY issues session
// tickets and takes them (a shorter handshake); RESUME_AND_ZERORTT also
// takes the stream data a client sends with its first flight (0-RTT),
// refusing a ClientHello seen before (anti-replay). The ticket key is made
// when the configuration loads its credential and never leaves memory: a
// server restarted refuses the tickets it issued before.
typedef enum QUIC_SERVER_RESUMPTION_LEVEL {
  QUIC_SERVER_NO_RESUME = 0,
  QUIC_SERVER_RESUME_ONLY = 1,
  QUIC_SERVER_RESUME_AND_ZERORTT = 2,
} QUIC_SERVER_RESUMPTION_LEVEL;

typedef struct QUIC_SETTINGS {
  union {
    uint64_t IsSetFlags;
    struct {
      uint64_t HandshakeIdleTimeoutMs : 1;
      uint64_t IdleTimeoutMs : 1;
      uint64_t KeepAliveIntervalMs : 1;
      uint64_t PeerBidiStreamCount : 1;
      uint64_t PeerUnidiStreamCount : 1;
      uint64_t StreamRecvWindowDefault : 1;
      uint64_t ConnFlowControlWindow : 1;
      uint64_t CongestionControlAlgorithm : 1;
      uint64_t InitialRttMs : 1;
      uint64_t MaxAckDelayMs : 1;
      uint64_t DisconnectTimeoutMs : 1;
      uint64_t PacingEnabled : 1;
      uint64_t DatagramReceiveEnabled : 1;
      uint64_t ServerResumptionLevel : 1;
      uint64_t RESERVED : 50;
    } IsSet;
  };
  uint64_t HandshakeIdleTimeoutMs;
  uint64_t IdleTimeoutMs;
  uint32_t KeepAliveIntervalMs;
  uint16_t PeerBidiStreamCount;
  uint16_t PeerUnidiStreamCount;
  uint32_t StreamRecvWindowDefault;
  uint32_t ConnFlowControlWindow;
  uint16_t CongestionControlAlgorithm;  // QUIC_CONGESTION_CONTROL_ALGORITHM
  uint32_t InitialRttMs;
  uint32_t MaxAckDelayMs;
  uint32_t DisconnectTimeoutMs;
  uint8_t PacingEnabled;
  // Offer the peer DATAGRAM frames (RFC 9221): the transport parameter
  // max_datagram_frame_size is sent, and DATAGRAM_RECEIVED delivers them.
  // Off by default.
  uint8_t DatagramReceiveEnabled;
  // A server's QUIC_SERVER_RESUMPTION_LEVEL; QUIC_SERVER_NO_RESUME by default.
  uint8_t ServerResumptionLevel;
} QUIC_SETTINGS;

// ---------------------------------------------------------------------------
// Credentials.
typedef enum QUIC_CREDENTIAL_TYPE {
  QUIC_CREDENTIAL_TYPE_NONE = 0,
  QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE = 4,
} QUIC_CREDENTIAL_TYPE;

typedef enum QUIC_CREDENTIAL_FLAGS {
  QUIC_CREDENTIAL_FLAG_NONE = 0x00000000,
  QUIC_CREDENTIAL_FLAG_CLIENT = 0x00000001,
  QUIC_CREDENTIAL_FLAG_LOAD_ASYNCHRONOUS = 0x00000002,
  QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION = 0x00000004,
  QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE = 0x00100000,
} QUIC_CREDENTIAL_FLAGS;

typedef struct QUIC_CERTIFICATE_FILE {
  const char* PrivateKeyFile;   // PEM
  const char* CertificateFile;  // PEM, leaf first, then any chain
} QUIC_CERTIFICATE_FILE;

typedef struct QUIC_CREDENTIAL_CONFIG {
  QUIC_CREDENTIAL_TYPE Type;
  QUIC_CREDENTIAL_FLAGS Flags;
  union {
    void* Reserved0;
    QUIC_CERTIFICATE_FILE* CertificateFile;  // Type CERTIFICATE_FILE
  };
  const char* Principal;  // unused
  void* Reserved;
  void* AsyncHandler;            // unused: loading is always synchronous
  uint32_t AllowedCipherSuites;  // unused
  // PEM file of extra trusted CAs; read when Flags has
  // QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE.
  const char* CaCertificateFile;
} QUIC_CREDENTIAL_CONFIG;

// ---------------------------------------------------------------------------
// Flags of the stream and connection calls.
typedef enum QUIC_CONNECTION_SHUTDOWN_FLAGS {
  QUIC_CONNECTION_SHUTDOWN_FLAG_NONE = 0x0000,
  QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT = 0x0001,
} QUIC_CONNECTION_SHUTDOWN_FLAGS;

typedef enum QUIC_STREAM_OPEN_FLAGS {
  QUIC_STREAM_OPEN_FLAG_NONE = 0x0000,
  QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL = 0x0001,
  QUIC_STREAM_OPEN_FLAG_0_RTT = 0x0002,
} QUIC_STREAM_OPEN_FLAGS;

typedef enum QUIC_STREAM_START_FLAGS {
  QUIC_STREAM_START_FLAG_NONE = 0x0000,
  QUIC_STREAM_START_FLAG_IMMEDIATE = 0x0001,
  QUIC_STREAM_START_FLAG_FAIL_BLOCKED = 0x0002,
  QUIC_STREAM_START_FLAG_SHUTDOWN_ON_FAIL = 0x0004,
  QUIC_STREAM_START_FLAG_INDICATE_PEER_ACCEPT = 0x0008,
} QUIC_STREAM_START_FLAGS;

typedef enum QUIC_STREAM_SHUTDOWN_FLAGS {
  QUIC_STREAM_SHUTDOWN_FLAG_NONE = 0x0000,
  QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL = 0x0001,
  QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND = 0x0002,
  QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE = 0x0004,
  QUIC_STREAM_SHUTDOWN_FLAG_ABORT = 0x0006,
  QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE = 0x0008,
} QUIC_STREAM_SHUTDOWN_FLAGS;

typedef enum QUIC_RECEIVE_FLAGS {
  QUIC_RECEIVE_FLAG_NONE = 0x0000,
  QUIC_RECEIVE_FLAG_0_RTT = 0x0001,
  QUIC_RECEIVE_FLAG_FIN = 0x0002,
} QUIC_RECEIVE_FLAGS;

typedef enum QUIC_SEND_FLAGS {
  QUIC_SEND_FLAG_NONE = 0x0000,
  QUIC_SEND_FLAG_ALLOW_0_RTT = 0x0001,
  QUIC_SEND_FLAG_START = 0x0002,
  QUIC_SEND_FLAG_FIN = 0x0004,
  QUIC_SEND_FLAG_DGRAM_PRIORITY = 0x0008,
  QUIC_SEND_FLAG_DELAY_SEND = 0x0010,
} QUIC_SEND_FLAGS;

// What became of a datagram given to DatagramSend. SENT comes first unless
// it never went; ACKNOWLEDGED, LOST_DISCARDED (declared lost, or it could not
// go) and CANCELED (the queue overflowed, or the connection ended) are
// final, one of them for every send. A datagram is never sent again.
typedef enum QUIC_DATAGRAM_SEND_STATE {
  QUIC_DATAGRAM_SEND_UNKNOWN = 0,
  QUIC_DATAGRAM_SEND_SENT = 1,
  QUIC_DATAGRAM_SEND_LOST_SUSPECT = 2,  // not used: a loss is final here
  QUIC_DATAGRAM_SEND_LOST_DISCARDED = 3,
  QUIC_DATAGRAM_SEND_ACKNOWLEDGED = 4,
  QUIC_DATAGRAM_SEND_ACKNOWLEDGED_SPURIOUS = 5,  // not used
  QUIC_DATAGRAM_SEND_CANCELED = 6,
} QUIC_DATAGRAM_SEND_STATE;

// ---------------------------------------------------------------------------
// Listener events.
typedef enum QUIC_LISTENER_EVENT_TYPE {
  QUIC_LISTENER_EVENT_NEW_CONNECTION = 0,
  QUIC_LISTENER_EVENT_STOP_COMPLETE = 1,
} QUIC_LISTENER_EVENT_TYPE;

typedef struct QUIC_NEW_CONNECTION_INFO {
  uint32_t QuicVersion;
  const QUIC_ADDR* LocalAddress;
  const QUIC_ADDR* RemoteAddress;
  uint32_t CryptoBufferLength;
  uint16_t ClientAlpnListLength;
  uint16_t ServerNameLength;
  uint8_t NegotiatedAlpnLength;
  const uint8_t* CryptoBuffer;
  const uint8_t* ClientAlpnList;
  const uint8_t* NegotiatedAlpn;
  const char* ServerName;
} QUIC_NEW_CONNECTION_INFO;

typedef struct QUIC_LISTENER_EVENT {
  QUIC_LISTENER_EVENT_TYPE Type;
  union {
    struct {
      const QUIC_NEW_CONNECTION_INFO* Info;
      HQUIC Connection;
    } NEW_CONNECTION;
    struct {
      BOOLEAN AppCloseInProgress : 1;
      BOOLEAN RESERVED : 7;
    } STOP_COMPLETE;
  };
} QUIC_LISTENER_EVENT;

// ---------------------------------------------------------------------------
// Connection events.
typedef enum QUIC_CONNECTION_EVENT_TYPE {
  QUIC_CONNECTION_EVENT_CONNECTED = 0,
  QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT = 1,
  QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER = 2,
  QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE = 3,
  QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED = 4,
  QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED = 5,
  QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED = 6,
  QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE = 7,
  QUIC_CONNECTION_EVENT_PEER_NEEDS_STREAMS = 8,
  QUIC_CONNECTION_EVENT_IDEAL_PROCESSOR_CHANGED = 9,
  QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED = 10,
  QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED = 11,
  QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED = 12,
  QUIC_CONNECTION_EVENT_RESUMED = 13,
  QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED = 14,
  QUIC_CONNECTION_EVENT_PEER_CERTIFICATE_RECEIVED = 15,
} QUIC_CONNECTION_EVENT_TYPE;

typedef struct QUIC_CONNECTION_EVENT {
  QUIC_CONNECTION_EVENT_TYPE Type;
  union {
    struct {
      BOOLEAN SessionResumed;
      uint8_t NegotiatedAlpnLength;
      const uint8_t* NegotiatedAlpn;
    } CONNECTED;
    struct {
      QUIC_STATUS Status;
      QUIC_UINT62 ErrorCode;
    } SHUTDOWN_INITIATED_BY_TRANSPORT;
    struct {
      QUIC_UINT62 ErrorCode;
    } SHUTDOWN_INITIATED_BY_PEER;
    struct {
      BOOLEAN HandshakeCompleted : 1;
      BOOLEAN PeerAcknowledgedShutdown : 1;
      BOOLEAN AppCloseInProgress : 1;
      BOOLEAN RESERVED : 5;
    } SHUTDOWN_COMPLETE;
    struct {
      const QUIC_ADDR* Address;
    } LOCAL_ADDRESS_CHANGED;
    struct {
      const QUIC_ADDR* Address;
    } PEER_ADDRESS_CHANGED;
    struct {
      HQUIC Stream;
      QUIC_STREAM_OPEN_FLAGS Flags;
    } PEER_STREAM_STARTED;
    struct {
      uint16_t BidirectionalCount;
      uint16_t UnidirectionalCount;
    } STREAMS_AVAILABLE;
    struct {
      // A client's: the ticket to resume the next connection to this
      // server with (QUIC_PARAM_CONN_RESUMPTION_TICKET). A server may send
      // several; the latest is the one to keep. Valid only during the event.
      uint32_t ResumptionTicketLength;
      const uint8_t* ResumptionTicket;
    } RESUMPTION_TICKET_RECEIVED;
    // Once the handshake is done: whether the peer takes datagrams, and the
    // largest payload DatagramSend accepts.
    struct {
      BOOLEAN SendEnabled;
      uint16_t MaxSendLength;
    } DATAGRAM_STATE_CHANGED;
    // The buffer is valid only during the event.
    struct {
      const QUIC_BUFFER* Buffer;
      QUIC_RECEIVE_FLAGS Flags;
    } DATAGRAM_RECEIVED;
    struct {
      void* ClientContext;
      QUIC_DATAGRAM_SEND_STATE State;
    } DATAGRAM_SEND_STATE_CHANGED;
  };
} QUIC_CONNECTION_EVENT;

// ---------------------------------------------------------------------------
// Stream events.
typedef enum QUIC_STREAM_EVENT_TYPE {
  QUIC_STREAM_EVENT_START_COMPLETE = 0,
  QUIC_STREAM_EVENT_RECEIVE = 1,
  QUIC_STREAM_EVENT_SEND_COMPLETE = 2,
  QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN = 3,
  QUIC_STREAM_EVENT_PEER_SEND_ABORTED = 4,
  QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED = 5,
  QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE = 6,
  QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE = 7,
  QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE = 8,
  QUIC_STREAM_EVENT_PEER_ACCEPTED = 9,
} QUIC_STREAM_EVENT_TYPE;

typedef struct QUIC_STREAM_EVENT {
  QUIC_STREAM_EVENT_TYPE Type;
  union {
    struct {
      QUIC_STATUS Status;
      QUIC_UINT62 ID;
      BOOLEAN PeerAccepted : 1;
      BOOLEAN RESERVED : 7;
    } START_COMPLETE;
    struct {
      uint64_t AbsoluteOffset;
      uint64_t TotalBufferLength;
      const QUIC_BUFFER* Buffers;
      uint32_t BufferCount;
      QUIC_RECEIVE_FLAGS Flags;
    } RECEIVE;
    struct {
      BOOLEAN Canceled;
      void* ClientContext;
    } SEND_COMPLETE;
    struct {
      QUIC_UINT62 ErrorCode;
    } PEER_SEND_ABORTED;
    struct {
      QUIC_UINT62 ErrorCode;
    } PEER_RECEIVE_ABORTED;
    struct {
      BOOLEAN Graceful;
    } SEND_SHUTDOWN_COMPLETE;
    struct {
      BOOLEAN ConnectionShutdown;
      BOOLEAN AppCloseInProgress : 1;
      BOOLEAN ConnectionShutdownByApp : 1;
      BOOLEAN ConnectionClosedRemotely : 1;
      BOOLEAN RESERVED : 5;
      QUIC_UINT62 ConnectionErrorCode;
      QUIC_STATUS ConnectionCloseStatus;
    } SHUTDOWN_COMPLETE;
    // The bytes a sender should keep handed to StreamSend on this stream.
    struct {
      uint64_t ByteCount;
    } IDEAL_SEND_BUFFER_SIZE;
  };
} QUIC_STREAM_EVENT;

// ---------------------------------------------------------------------------
// Handlers. A handler runs on an engine worker thread. Its result matters for
// RECEIVE (success: the bytes were consumed; QUIC_STATUS_PENDING: they will
// be, by StreamReceiveComplete) and NEW_CONNECTION (a failure
// refuses the connection); it is ignored elsewhere.
typedef QUIC_STATUS(QUIC_API QUIC_LISTENER_CALLBACK)(HQUIC Listener, void* Context,
                                                     QUIC_LISTENER_EVENT* Event);
typedef QUIC_LISTENER_CALLBACK* QUIC_LISTENER_CALLBACK_HANDLER;

typedef QUIC_STATUS(QUIC_API QUIC_CONNECTION_CALLBACK)(HQUIC Connection, void* Context,
                                                       QUIC_CONNECTION_EVENT* Event);
typedef QUIC_CONNECTION_CALLBACK* QUIC_CONNECTION_CALLBACK_HANDLER;

typedef QUIC_STATUS(QUIC_API QUIC_STREAM_CALLBACK)(HQUIC Stream, void* Context,
                                                   QUIC_STREAM_EVENT* Event);
typedef QUIC_STREAM_CALLBACK* QUIC_STREAM_CALLBACK_HANDLER;

// ---------------------------------------------------------------------------
// Parameters for GetParam / SetParam.
#define QUIC_PARAM_CONN_REMOTE_ADDRESS 0x05000002
#define QUIC_PARAM_CONN_STATISTICS 0x05000005
// Whether a client connection offers DATAGRAM frames to the server (SetParam,
// one BOOLEAN byte), overriding its configuration's DatagramReceiveEnabled;
// before ConnectionStart (QUIC_STATUS_INVALID_STATE after, and on a
// server's connection). Sending datagrams needs only the server's offer.
#define QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED 0x05000008
// A client's resumption ticket (SetParam, the bytes of a
// RESUMPTION_TICKET_RECEIVED event), before ConnectionStart
// (QUIC_STATUS_INVALID_STATE after). The ticket's format is this engine's
// own and versioned; bytes that are no ticket of this version are refused
// with QUIC_STATUS_INVALID_PARAMETER and the connection starts in full.
// With a ticket the handshake resumes. When the server's ticket announced
// early data (max_early_data_size 0xffffffff, RFC 9001 4.6.1), stream data
// sent before CONNECTED with QUIC_SEND_FLAG_ALLOW_0_RTT goes in 0-RTT
// packets; any other ticket resumes in 1-RTT, with no early data offered.
// When the server refuses the early data
// (or the ticket) every byte of it is sent again in 1-RTT once the
// handshake is done: nothing is lost, each send completes once, and
// QUIC_STATISTICS.EarlyDataRejected tells it happened. A ticket is a
// secret: whoever holds it can resume the session.
#define QUIC_PARAM_CONN_RESUMPTION_TICKET 0x05000010
// The bound address of a started listener (a QUIC_ADDR): with port 0 it
// tells which port the system picked.
#define QUIC_PARAM_LISTENER_LOCAL_ADDRESS 0x04000000
// A stream's QUIC stream id (a QUIC_UINT62): a peer's stream has it from
// PEER_STREAM_STARTED on, this side's from START_COMPLETE on;
// QUIC_STATUS_INVALID_STATE before.
#define QUIC_PARAM_STREAM_ID 0x08000000
// A stream's send priority (uint16_t, SetParam): when several streams have
// data that may be sent, higher values go first and equal values take turns.
// Default 0x7FFF. May be set before or after the stream starts.
#define QUIC_PARAM_STREAM_PRIORITY 0x08000003
// This engine's own. A configuration's qlog directory (SetParam, a
// NUL-terminated path; length 0 or an empty path: none): every connection
// started or accepted with the configuration writes its qlog (JSON-SEQ) to
// <dir>/<id>_client.sqlog or <id>_server.sqlog, <id> the hex of the first
// connection id that side chose. Only before ConfigurationLoadCredential
// (QUIC_STATUS_INVALID_STATE after). A file that cannot be created is told on
// standard error and the connection goes on without it.
#define QUIC_PARAM_CONFIGURATION_QLOG_DIRECTORY 0x03000100
// This engine's own. A configuration's TLS key log file (SetParam, a
// NUL-terminated path; length 0 or an empty path: none, the default): the
// TLS secrets of every connection started or accepted with the
// configuration are appended to it in the NSS key log format. It is created
// with mode 0600; a symbolic link, anything but a regular file, and a file
// its group or others may read or write are refused with
// QUIC_STATUS_INVALID_PARAMETER (why is told on standard error). Only before
// ConfigurationLoadCredential (QUIC_STATUS_INVALID_STATE after).
#define QUIC_PARAM_CONFIGURATION_KEY_LOG_FILE 0x03000101
// This engine's own. The congestion control of the connections a listener
// accepts from now on (SetParam, a uint16_t QUIC_CONGESTION_CONTROL_ALGORITHM):
// chosen as a connection is created, before its configuration is known.
#define QUIC_PARAM_LISTENER_CONGESTION_CONTROL 0x04000100

// Counts cover the connection's life so far; the RTT and window figures are
// 0 once it has closed.
typedef struct QUIC_STATISTICS {
  uint64_t CorrelationId;
  uint64_t HandshakeTimeUs;  // from ConnectionStart until the handshake was confirmed
  uint32_t Rtt;              // smoothed, microseconds
  uint32_t MinRtt;           // microseconds
  struct {
    uint64_t TotalBytes;  // UDP payload bytes, every datagram sent
    uint64_t TotalPackets;
    // Packets the loss detection declared lost (RFC 9002); their frames
    // that need it are sent again in new packets.
    uint64_t SuspectedLostPackets;
    uint64_t CongestionCount;  // congestion events: new recovery periods
  } Send;
  struct {
    uint64_t TotalBytes;
    uint64_t TotalPackets;
    uint64_t DroppedPackets;
  } Recv;
  // This engine's own, from its congestion controller.
  uint32_t RttVariance;       // microseconds
  uint64_t CongestionWindow;  // bytes
  uint64_t BytesInFlight;     // bytes sent and neither acknowledged nor lost
  // Resumption, as msquic names it: a client started with a ticket (a
  // server: took one), and the handshake resumed the session.
  uint8_t ResumptionAttempted;
  uint8_t ResumptionSucceeded;
  // This engine's own. A client's 0-RTT data was taken by the server, or
  // refused (and sent again in 1-RTT); on a server, whether it took the
  // client's. Both 0 until the handshake is done, or without a ticket.
  uint8_t EarlyDataAccepted;
  uint8_t EarlyDataRejected;
  uint64_t EarlyStreamBytesReceived;  // stream bytes that came in 0-RTT packets
} QUIC_STATISTICS;

// ---------------------------------------------------------------------------
// The function table.
typedef void(QUIC_API* QUIC_SET_CONTEXT_FN)(HQUIC Handle, void* Context);
typedef void*(QUIC_API* QUIC_GET_CONTEXT_FN)(HQUIC Handle);
typedef void(QUIC_API* QUIC_SET_CALLBACK_HANDLER_FN)(HQUIC Handle, void* Handler, void* Context);
typedef QUIC_STATUS(QUIC_API* QUIC_SET_PARAM_FN)(HQUIC Handle, uint32_t Param,
                                                 uint32_t BufferLength, const void* Buffer);
typedef QUIC_STATUS(QUIC_API* QUIC_GET_PARAM_FN)(HQUIC Handle, uint32_t Param,
                                                 uint32_t* BufferLength, void* Buffer);

typedef QUIC_STATUS(QUIC_API* QUIC_REGISTRATION_OPEN_FN)(const QUIC_REGISTRATION_CONFIG* Config,
                                                         HQUIC* Registration);
typedef void(QUIC_API* QUIC_REGISTRATION_CLOSE_FN)(HQUIC Registration);

typedef QUIC_STATUS(QUIC_API* QUIC_CONFIGURATION_OPEN_FN)(
    HQUIC Registration, const QUIC_BUFFER* const AlpnBuffers, uint32_t AlpnBufferCount,
    const QUIC_SETTINGS* Settings, uint32_t SettingsSize, void* Context, HQUIC* Configuration);
typedef void(QUIC_API* QUIC_CONFIGURATION_CLOSE_FN)(HQUIC Configuration);
typedef QUIC_STATUS(QUIC_API* QUIC_CONFIGURATION_LOAD_CREDENTIAL_FN)(
    HQUIC Configuration, const QUIC_CREDENTIAL_CONFIG* CredConfig);

typedef QUIC_STATUS(QUIC_API* QUIC_LISTENER_OPEN_FN)(HQUIC Registration,
                                                     QUIC_LISTENER_CALLBACK_HANDLER Handler,
                                                     void* Context, HQUIC* Listener);
typedef void(QUIC_API* QUIC_LISTENER_CLOSE_FN)(HQUIC Listener);
typedef QUIC_STATUS(QUIC_API* QUIC_LISTENER_START_FN)(HQUIC Listener,
                                                      const QUIC_BUFFER* const AlpnBuffers,
                                                      uint32_t AlpnBufferCount,
                                                      const QUIC_ADDR* LocalAddress);
typedef void(QUIC_API* QUIC_LISTENER_STOP_FN)(HQUIC Listener);

typedef QUIC_STATUS(QUIC_API* QUIC_CONNECTION_OPEN_FN)(HQUIC Registration,
                                                       QUIC_CONNECTION_CALLBACK_HANDLER Handler,
                                                       void* Context, HQUIC* Connection);
typedef void(QUIC_API* QUIC_CONNECTION_CLOSE_FN)(HQUIC Connection);
// An ErrorCode above 2^62 - 1 (no QUIC varint holds it) makes the call do
// nothing.
typedef void(QUIC_API* QUIC_CONNECTION_SHUTDOWN_FN)(HQUIC Connection,
                                                    QUIC_CONNECTION_SHUTDOWN_FLAGS Flags,
                                                    QUIC_UINT62 ErrorCode);
typedef QUIC_STATUS(QUIC_API* QUIC_CONNECTION_START_FN)(HQUIC Connection, HQUIC Configuration,
                                                        QUIC_ADDRESS_FAMILY Family,
                                                        const char* ServerName,
                                                        uint16_t ServerPort);
typedef QUIC_STATUS(QUIC_API* QUIC_CONNECTION_SET_CONFIGURATION_FN)(HQUIC Connection,
                                                                    HQUIC Configuration);

typedef QUIC_STATUS(QUIC_API* QUIC_STREAM_OPEN_FN)(HQUIC Connection, QUIC_STREAM_OPEN_FLAGS Flags,
                                                   QUIC_STREAM_CALLBACK_HANDLER Handler,
                                                   void* Context, HQUIC* Stream);
typedef void(QUIC_API* QUIC_STREAM_CLOSE_FN)(HQUIC Stream);
typedef QUIC_STATUS(QUIC_API* QUIC_STREAM_START_FN)(HQUIC Stream, QUIC_STREAM_START_FLAGS Flags);
// QUIC_STATUS_INVALID_PARAMETER, nothing done, for an ErrorCode above
// 2^62 - 1 (no QUIC varint holds it).
typedef QUIC_STATUS(QUIC_API* QUIC_STREAM_SHUTDOWN_FN)(HQUIC Stream,
                                                       QUIC_STREAM_SHUTDOWN_FLAGS Flags,
                                                       QUIC_UINT62 ErrorCode);
typedef QUIC_STATUS(QUIC_API* QUIC_STREAM_SEND_FN)(HQUIC Stream, const QUIC_BUFFER* const Buffers,
                                                   uint32_t BufferCount, QUIC_SEND_FLAGS Flags,
                                                   void* ClientSendContext);
// Completes a RECEIVE whose handler returned QUIC_STATUS_PENDING, once,
// with the number of its bytes the application consumed; fewer than it was
// given stops RECEIVE until StreamReceiveSetEnabled(TRUE). Queued like
// StreamSend; a call for a stream with no pending RECEIVE does nothing.
typedef void(QUIC_API* QUIC_STREAM_RECEIVE_COMPLETE_FN)(HQUIC Stream, uint64_t BufferLength);
// Whether RECEIVE events may be delivered on the stream; while they may not,
// received bytes (and the peer's FIN) wait in the engine and the peer is held
// back by flow control. Queued like StreamSend; QUIC_STATUS_SUCCESS, or
// QUIC_STATUS_INVALID_PARAMETER for a handle that is no open stream.
typedef QUIC_STATUS(QUIC_API* QUIC_STREAM_RECEIVE_SET_ENABLED_FN)(HQUIC Stream, BOOLEAN IsEnabled);

// Sends the buffers' bytes as one unreliable datagram (a DATAGRAM frame),
// copied before the call returns. QUIC_STATUS_PENDING: queued;
// DATAGRAM_SEND_STATE_CHANGED events follow with ClientSendContext.
// QUIC_STATUS_INVALID_STATE before DATAGRAM_STATE_CHANGED said SendEnabled,
// or once the connection is ending; QUIC_STATUS_INVALID_PARAMETER for no
// bytes at all or more than its MaxSendLength bytes (nothing is sent, and no
// event follows). A
// datagram that reaches the connection after its SHUTDOWN_COMPLETE is
// dropped without an event.
typedef QUIC_STATUS(QUIC_API* QUIC_DATAGRAM_SEND_FN)(HQUIC Connection,
                                                     const QUIC_BUFFER* const Buffers,
                                                     uint32_t BufferCount, QUIC_SEND_FLAGS Flags,
                                                     void* ClientSendContext);

typedef struct QUIC_API_TABLE {
  QUIC_SET_CONTEXT_FN SetContext;
  QUIC_GET_CONTEXT_FN GetContext;
  QUIC_SET_CALLBACK_HANDLER_FN SetCallbackHandler;
  QUIC_SET_PARAM_FN SetParam;
  QUIC_GET_PARAM_FN GetParam;

  QUIC_REGISTRATION_OPEN_FN RegistrationOpen;
  QUIC_REGISTRATION_CLOSE_FN RegistrationClose;

  QUIC_CONFIGURATION_OPEN_FN ConfigurationOpen;
  QUIC_CONFIGURATION_CLOSE_FN ConfigurationClose;
  QUIC_CONFIGURATION_LOAD_CREDENTIAL_FN ConfigurationLoadCredential;

  QUIC_LISTENER_OPEN_FN ListenerOpen;
  QUIC_LISTENER_CLOSE_FN ListenerClose;
  QUIC_LISTENER_START_FN ListenerStart;
  QUIC_LISTENER_STOP_FN ListenerStop;

  QUIC_CONNECTION_OPEN_FN ConnectionOpen;
  QUIC_CONNECTION_CLOSE_FN ConnectionClose;
  QUIC_CONNECTION_SHUTDOWN_FN ConnectionShutdown;
  QUIC_CONNECTION_START_FN ConnectionStart;
  QUIC_CONNECTION_SET_CONFIGURATION_FN ConnectionSetConfiguration;

  QUIC_STREAM_OPEN_FN StreamOpen;
  QUIC_STREAM_CLOSE_FN StreamClose;
  QUIC_STREAM_START_FN StreamStart;
  QUIC_STREAM_SHUTDOWN_FN StreamShutdown;
  QUIC_STREAM_SEND_FN StreamSend;
  QUIC_STREAM_RECEIVE_COMPLETE_FN StreamReceiveComplete;
  QUIC_STREAM_RECEIVE_SET_ENABLED_FN StreamReceiveSetEnabled;

  QUIC_DATAGRAM_SEND_FN DatagramSend;
} QUIC_API_TABLE;

// Opens the engine and hands out its function table. Only
// QUIC_API_VERSION_2 is offered; any other version yields
// QUIC_STATUS_NOT_SUPPORTED and leaves *QuicApi untouched. Every successful
// open must be paired with one MsQuicClose; the engine's worker threads stop
// when the last one is closed.
QUIC_STATUS QUIC_API MsQuicOpenVersion(uint32_t Version, const void** QuicApi);

// Releases one open. Null is accepted and ignored.
void QUIC_API MsQuicClose(const void* QuicApi);

#ifdef __cplusplus
}
#endif

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#ifdef __cplusplus
// Flag enums combine with | in C++ as they do in C.
#define TAVO_QUIC_FLAG_OPS(E)                                                        \
  inline constexpr E operator|(E a, E b) { return static_cast<E>(int(a) | int(b)); } \
  inline E& operator|=(E& a, E b) { return a = a | b; }
TAVO_QUIC_FLAG_OPS(QUIC_CREDENTIAL_FLAGS)
TAVO_QUIC_FLAG_OPS(QUIC_CONNECTION_SHUTDOWN_FLAGS)
TAVO_QUIC_FLAG_OPS(QUIC_STREAM_OPEN_FLAGS)
TAVO_QUIC_FLAG_OPS(QUIC_STREAM_START_FLAGS)
TAVO_QUIC_FLAG_OPS(QUIC_STREAM_SHUTDOWN_FLAGS)
TAVO_QUIC_FLAG_OPS(QUIC_RECEIVE_FLAGS)
TAVO_QUIC_FLAG_OPS(QUIC_SEND_FLAGS)
#undef TAVO_QUIC_FLAG_OPS
#endif
