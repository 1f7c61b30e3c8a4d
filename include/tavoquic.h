/* TavoQuicClientLib's C interface: the client of TavoQuicClient.h behind an
 * opaque handle, for hosts that cannot use C++ (C, C# through P/Invoke,
 * Python through ctypes). Exported from the same shared library as the C++
 * class; compiles as C99 and as C++.
 *
 * Use: tavoquic_client_new(), a role, tavoquic_initialize(), the callbacks,
 * tavoquic_connect(), tavoquic_open_stream() for each named stream,
 * tavoquic_send() as often as needed, then tavoquic_client_free().
 *
 * Types: fixed-width integers, UTF-8 strings ending in NUL, and structs whose
 * first field, struct_size, the caller sets to sizeof the struct it knows:
 * the library fills only that much, so a host built against an older header
 * keeps working. Booleans are int32_t: 0 is false, anything else true.
 *
 * Results: every call that can fail returns a tavoquic_status, and on failure
 * leaves a message that tavoquic_last_error() returns on the same thread. No
 * C++ exception leaves the library: each call catches it, prints it to stderr
 * and returns TAVOQUIC_NO_MEMORY or TAVOQUIC_INTERNAL. A NULL handle, a NULL
 * pointer where one is needed, a NULL buffer with a non-zero size, an unknown
 * enum value and a string longer than its limit give TAVOQUIC_INVALID_ARGUMENT
 * or TAVOQUIC_TOO_LONG, never a crash. Using a handle after
 * tavoquic_client_free() is undefined behaviour, as is passing a pointer that
 * is neither NULL nor valid.
 *
 * Threads: each call runs on the caller's thread. A client starts one
 * thread of its own when reconnecting or a state callback is set; it runs
 * the reconnects and the state callback. Received data reaches the data
 * callbacks on the QUIC engine's worker threads, with a buffer that is valid
 * only during the call (copy what you keep). Calls that may block:
 * tavoquic_send() and tavoquic_send_unnamed() on a full queue under
 * TAVOQUIC_OVERFLOW_WAIT (never inside a callback, where they refuse);
 * tavoquic_connect() for the name lookup; tavoquic_get_content_infos() and
 * tavoquic_http_*() for their TCP exchange; closing or freeing a client
 * until the engine has closed its connection. A callback must not call
 * tavoquic_client_free() on its own client. The comments of TavoQuicClient.h
 * say in full what each call does and logs;
 * those here name the C side's own rules.
 */
#ifndef TAVOQUIC_H
#define TAVOQUIC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAVOQUIC_EXPORT __attribute__((visibility("default")))

/* The ABI number: raised when a call or struct changes incompatibly (adding
 * calls, or fields at a struct's end, keeps it). The shared library's
 * SOVERSION is this number. */
#define TAVOQUIC_ABI_VERSION 1

/* The longest stream name, and the longest other string (host, path, file
 * name, HTTP body), in bytes without the NUL. */
#define TAVOQUIC_MAX_NAME_LENGTH 255
#define TAVOQUIC_MAX_STRING_LENGTH 65535

typedef enum tavoquic_status {
  TAVOQUIC_OK = 0,
  /* A NULL handle or pointer, a NULL buffer with a non-zero size, an unknown
   * enum value, or a struct_size too small. */
  TAVOQUIC_INVALID_ARGUMENT = 1,
  /* A string over its limit, or a buffer of 4 GiB or more. */
  TAVOQUIC_TOO_LONG = 2,
  /* The client refused or failed; the reason is in its log (log.log). */
  TAVOQUIC_FAILED = 3,
  TAVOQUIC_NO_MEMORY = 4,
  /* An unexpected exception inside the library (printed to stderr). */
  TAVOQUIC_INTERNAL = 5
} tavoquic_status;

typedef enum tavoquic_overflow_policy {
  TAVOQUIC_OVERFLOW_WAIT = 0,
  TAVOQUIC_OVERFLOW_REFUSE = 1,
  TAVOQUIC_OVERFLOW_DROP_OLDEST = 2
} tavoquic_overflow_policy;

typedef enum tavoquic_connection_state {
  TAVOQUIC_STATE_CONNECTING = 0,
  TAVOQUIC_STATE_CONNECTED = 1,
  TAVOQUIC_STATE_RECONNECTING = 2,
  TAVOQUIC_STATE_CLOSED = 3
} tavoquic_connection_state;

/* The counters of one stream (StreamCounters in TavoQuicClient.h). */
typedef struct tavoquic_stream_counters {
  uint32_t struct_size;
  uint32_t reserved;
  uint64_t messages_sent;
  uint64_t bytes_sent;
  uint64_t messages_dropped;
  uint64_t bytes_dropped;
  uint64_t messages_refused;
  uint64_t bytes_acked;
  uint64_t bytes_queued;
} tavoquic_stream_counters;

/* The connection's statistics (ConnectionStatistics in TavoQuicClient.h). */
typedef struct tavoquic_connection_statistics {
  uint32_t struct_size;
  uint32_t smoothed_rtt_us;
  uint32_t min_rtt_us;
  uint32_t rtt_variance_us;
  uint64_t handshake_time_us;
  uint64_t congestion_window_bytes;
  uint64_t bytes_in_flight;
  uint64_t bytes_sent;
  uint64_t packets_sent;
  uint64_t bytes_received;
  uint64_t packets_received;
  uint64_t packets_lost;
  uint64_t congestion_events;
  int32_t session_resumed;
  int32_t early_data_accepted;
} tavoquic_connection_statistics;

typedef struct tavoquic_client tavoquic_client;

/* Received bytes, on an engine worker thread; data is valid only during the
 * call. user is the pointer given when the callback was registered. */
typedef void (*tavoquic_data_callback)(void* user, const uint8_t* data, size_t size);
/* A change of the connection's state and why (valid only during the call),
 * on the client's own thread, which may call every function of this client
 * but tavoquic_client_free(). */
typedef void (*tavoquic_state_callback)(void* user, tavoquic_connection_state state,
                                        const char* reason);

/* The library's version ("0.1.0"), a static string. */
TAVOQUIC_EXPORT const char* tavoquic_version(void);
/* TAVOQUIC_ABI_VERSION as the library was built. */
TAVOQUIC_EXPORT uint32_t tavoquic_abi_version(void);
/* The message of the calling thread's last failed call ("" when none); valid
 * until that thread's next failing call. Successful calls leave it. */
TAVOQUIC_EXPORT const char* tavoquic_last_error(void);
/* Frees a string that a tavoquic_get_content_infos() or tavoquic_http_*()
 * call returned; NULL is ignored. */
TAVOQUIC_EXPORT void tavoquic_string_free(char* text);

/* Makes a client: log_dir is the directory of log.log, log_level "verbose",
 * "trace", "debug", "warning", "error" or anything else for info (NULL:
 * info); quic_enabled says whether tavoquic_initialize() opens the QUIC
 * engine. The strings are copied; nothing is opened. *out is the new handle,
 * or NULL on failure. INVALID_ARGUMENT: out or log_dir NULL. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_client_new(const char* log_dir, const char* log_level,
                                                    int32_t quic_enabled, tavoquic_client** out);
/* Closes the connections and frees the client; waits for a state callback
 * under way to return. NULL is ignored. Not from inside a callback. */
TAVOQUIC_EXPORT void tavoquic_client_free(tavoquic_client* client);

/* Sets up the log and the QUIC engine. FAILED: an empty log path, a failed
 * QUIC set-up (call again once fixed), or already initialized. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_initialize(tavoquic_client* client);
/* The role, before tavoquic_initialize(). */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_client_as_player(tavoquic_client* client);
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_client_as_kinect(tavoquic_client* client);
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_client_as_cg(tavoquic_client* client);
/* VV mode: replies to unnamed sends and server-started streams reach the
 * test callback whole. Copied by the next tavoquic_connect(). */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_vv_mode(tavoquic_client* client, int32_t enabled);
/* Server certificate checks on (default) or off; before initialize. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_certificate_validation(tavoquic_client* client,
                                                                    int32_t enabled);
/* A PEM file of extra CAs to trust; before initialize. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_ca_certificate_file(tavoquic_client* client,
                                                                 const char* path);
/* "cubic", "reno", "bbr" or "bbr2"; before initialize. INVALID_ARGUMENT for
 * any other name (the choice stays). */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_congestion_control(tavoquic_client* client,
                                                                const char* name);
/* One qlog file per connection into dir; NULL or "": none. Before
 * initialize. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_qlog_directory(tavoquic_client* client,
                                                            const char* dir);
/* Appends the TLS secrets of every connection to the file at path (NSS key
 * log format, for Wireshark); NULL or "": none (the default). Before
 * initialize. A file that its group or others may read or write, a symbolic
 * link or anything but a regular file is refused at initialize (logged at
 * ERR). Whoever reads the file can decrypt the traffic: debug only. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_key_log_file(tavoquic_client* client,
                                                          const char* path);
/* Session resumption (0-RTT for sends of type 1), off by default; before
 * connect. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_session_resumption(tavoquic_client* client,
                                                                int32_t enabled);
/* Keeps the tickets in path across runs (turns resumption on); NULL or "":
 * memory only. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_session_ticket_file(tavoquic_client* client,
                                                                 const char* path);
/* Automatic reconnect with a jittered back-off capped at max_backoff_ms;
 * takes effect at the next connect. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_reconnect(tavoquic_client* client, int32_t enabled,
                                                       uint32_t max_backoff_ms);
/* The state callback (NULL: none), replacing an earlier one; takes effect at
 * the next connect. user is passed back as given and must stay valid until
 * the callback is replaced and a connect has taken the new one, or the
 * client is freed. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_connection_state_callback(
    tavoquic_client* client, tavoquic_state_callback callback, void* user);
/* Time-out of each TCP step of content and HTTP queries; 0 waits forever. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_tcp_timeout(tavoquic_client* client,
                                                         uint32_t milliseconds);

/* *out: 1 from the handshake until the connection ends, else 0. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_is_connected(tavoquic_client* client, int32_t* out);
/* *out: 1 once a connect has made a connection object (getConnection() not
 * null), else 0. The C++ connection type has no C counterpart. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_has_connection(tavoquic_client* client, int32_t* out);
/* Fills out up to out->struct_size (which must cover struct_size). FAILED:
 * no connection yet, or the engine gave none; out is then untouched but for
 * struct_size. */
TAVOQUIC_EXPORT tavoquic_status
tavoquic_get_connection_statistics(tavoquic_client* client, tavoquic_connection_statistics* out);
/* *out: streams opened by name on the current connection. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_get_stream_size(tavoquic_client* client, uint64_t* out);
/* *out: always 3400. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_get_num_quic_connections(tavoquic_client* client,
                                                                  uint32_t* out);
/* Closes the current connection, cancels what is queued, ends reconnecting.
 * Also from inside a callback. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_close_connections(tavoquic_client* client);
/* Starts a connection to host (name or address) and UDP port; resolves the
 * name on this thread. OK once the start is under way; FAILED: not
 * initialized, QUIC off, the name did not resolve, the engine refused. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_connect(tavoquic_client* client, const char* host,
                                                 uint16_t port);

/* Copies size bytes into the queue of the stream opened under stream_name
 * and returns; the buffer may be reused at once. type 1 may go in 0-RTT.
 * Under TAVOQUIC_OVERFLOW_WAIT blocks while the queue is full (not inside a
 * callback). FAILED: not initialized, no connection, stream not open, queue
 * refused or closed, engine refused. TOO_LONG: 4 GiB or more. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_send(tavoquic_client* client, const uint8_t* data,
                                              size_t size, int32_t type, const char* stream_name);
/* Sends size bytes on a new stream of their own that ends after them; the
 * reply reaches the test callback in VV mode, else the callback under "".
 * Failures as tavoquic_send(). */
TAVOQUIC_EXPORT tavoquic_status tavoquic_send_unnamed(tavoquic_client* client, const uint8_t* data,
                                                      size_t size, int32_t type);
/* A stream's queue limit in bytes and overflow policy ("": the default of
 * every stream without its own, unnamed sends included). policy is a
 * tavoquic_overflow_policy, passed as an integer so that any value a host
 * sends is defined; INVALID_ARGUMENT for another. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_send_queue_limit(tavoquic_client* client,
                                                              const char* stream_name,
                                                              uint64_t bytes, int32_t policy);
/* A stream's delivery deadline in milliseconds ("": the default of streams
 * without one): a message still queued that long after its send is dropped
 * whole and counted in messages_dropped; 0 (the default) means none. See
 * TavoQuicClient::setStreamDeadline. INVALID_ARGUMENT for a negative value;
 * values above 2^31 - 1 count as that. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_stream_deadline(tavoquic_client* client,
                                                             const char* stream_name,
                                                             int64_t milliseconds);
/* A stream's priority: higher first ("": streams without one by name). */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_stream_priority(tavoquic_client* client,
                                                             const char* stream_name,
                                                             uint16_t priority);
/* *out: bytes queued on the stream and not yet done with (0 without it). */
TAVOQUIC_EXPORT tavoquic_status tavoquic_get_queued_bytes(tavoquic_client* client,
                                                          const char* stream_name, uint64_t* out);
/* Fills out up to out->struct_size (which must cover struct_size). FAILED:
 * no connection or no such stream; out is then untouched but for
 * struct_size. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_get_stream_counters(tavoquic_client* client,
                                                             const char* stream_name,
                                                             tavoquic_stream_counters* out);
/* The most a stream buffers of what it receives before handing it over. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_receive_limit(tavoquic_client* client, uint64_t bytes);

/* One unreliable datagram, copied; never blocks. FAILED: no connection or
 * handshake, no server support, or larger than the maximum. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_send_datagram(tavoquic_client* client, const uint8_t* data,
                                                       size_t size);
/* *out: the largest datagram tavoquic_send_datagram() takes now (0: none). */
TAVOQUIC_EXPORT tavoquic_status tavoquic_get_max_datagram_size(tavoquic_client* client,
                                                               uint64_t* out);
/* Callback registration, each replacing an earlier one and taking effect at
 * the next connect; NULL removes it. user must stay valid while the
 * callback can be called (until the client is freed). */
TAVOQUIC_EXPORT tavoquic_status tavoquic_register_datagram_callback(tavoquic_client* client,
                                                                    tavoquic_data_callback callback,
                                                                    void* user);
TAVOQUIC_EXPORT tavoquic_status tavoquic_register_callback(tavoquic_client* client,
                                                           const char* stream_name,
                                                           tavoquic_data_callback callback,
                                                           void* user);
TAVOQUIC_EXPORT tavoquic_status tavoquic_set_test_callback(tavoquic_client* client,
                                                           tavoquic_data_callback callback,
                                                           void* user);

/* Opens a stream by name (its first bytes on the wire); never blocks.
 * FAILED: no connection, already open, another shared name is already open,
 * or the engine refused. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_open_stream(tavoquic_client* client,
                                                     const char* stream_name);
/* Has no effect: the stream stays open. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_close_stream(tavoquic_client* client,
                                                      const char* stream_name);

/* Asks the content server at host:port (TCP) for its content information;
 * blocks for the exchange. *out: the answer, which the caller frees with
 * tavoquic_string_free(). FAILED (*out NULL): no answer. */
TAVOQUIC_EXPORT tavoquic_status tavoquic_get_content_infos(tavoquic_client* client,
                                                           const char* host, uint16_t port,
                                                           char** out);
/* HTTP/1.1 GET (query may be NULL) and POST (body and content_type may be
 * NULL) of path on host:port; block for the exchange. *out: the reply's body ("" on failure or when
 * empty), freed with tavoquic_string_free(). */
TAVOQUIC_EXPORT tavoquic_status tavoquic_http_get(tavoquic_client* client, const char* host,
                                                  const char* path, uint16_t port,
                                                  const char* query, char** out);
TAVOQUIC_EXPORT tavoquic_status tavoquic_http_post(tavoquic_client* client, const char* host,
                                                   const char* path, uint16_t port,
                                                   const char* body, const char* content_type,
                                                   char** out);

#ifdef __cplusplus
}
#endif

#endif /* TAVOQUIC_H */
