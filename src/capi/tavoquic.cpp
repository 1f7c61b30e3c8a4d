// The C interface of tavoquic.h over TavoQuicClient. Each entry checks its
// arguments, calls the client inside guard(), which turns any exception into
// a status, and records the failure's message for tavoquic_last_error().
#include "tavoquic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "TavoQuicClient.h"

using quicclient::client::ConnectionState;
using quicclient::client::ConnectionStatistics;
using quicclient::client::OverflowPolicy;
using quicclient::client::StreamCounters;
using quicclient::client::TavoQuicClient;

struct tavoquic_client {
  TavoQuicClient cxx;
  tavoquic_client(const char* logDir, const char* logLevel, bool quicEnabled)
      : cxx(logDir, logLevel, quicEnabled, 0) {}
};

namespace {

// Holds the message of the most recent failure on the calling thread. Successful calls leave it
// unchanged, so it is empty only until the first failure on that thread.
thread_local std::string lastError;

// Builds "function: why" and returns status unchanged, so callers can write return fail(...). For
// example, fail(TAVOQUIC_FAILED, "tavoquic_connect", "connect refused (see the log)") stores
// "tavoquic_connect: connect refused (see the log)" and returns TAVOQUIC_FAILED.
tavoquic_status fail(tavoquic_status status, const char* function, const char* why) noexcept {
  // Appending can allocate and throw, and this function is noexcept, so the message is built
  // inside its own try.
  try {
    lastError.assign(function).append(": ").append(why);
  } catch (...) {
    // If the message cannot be built, an empty message is better than a stale one from an earlier
    // failure; the status is still returned.
    lastError.clear();
  }
  return status;
}

// Runs body (which returns a status) with every exception caught: nothing
// may unwind into a C, C# or Python caller.
template <typename Body>
tavoquic_status guard(const char* function, Body&& body) noexcept {
  // Every entry point routes its C++ work through here, so each exception becomes a status before
  // it reaches the caller.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // Each failure is reported twice: to stderr for logs, and through fail() for
    // tavoquic_last_error().
    std::fprintf(stderr, "tavoquic: %s: out of memory\n", function);
    return fail(TAVOQUIC_NO_MEMORY, function, "out of memory");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavoquic: %s: %s\n", function, e.what());
    return fail(TAVOQUIC_INTERNAL, function, e.what());
  } catch (...) {
    std::fprintf(stderr, "tavoquic: %s: unknown exception\n", function);
    return fail(TAVOQUIC_INTERNAL, function, "unknown exception");
  }
}

// A string argument: NULL only where allowed, and no longer than limit
// (measured without reading past limit + 1 bytes).
tavoquic_status checkText(const char* function, const char* text, size_t limit, bool nullable) {
  // A NULL string passes only when nullable is set; the callee then receives NULL unchanged.
  if (text == nullptr) {
    return nullable ? TAVOQUIC_OK
                    : fail(TAVOQUIC_INVALID_ARGUMENT, function, "a string argument is NULL");
  }
  // strnlen reads at most limit + 1 bytes, so an unterminated string is still rejected. With a
  // limit of 8, a 9-byte string fails while an 8-byte one passes.
  if (strnlen(text, limit + 1) > limit) {
    return fail(TAVOQUIC_TOO_LONG, function, "a string argument is over its length limit");
  }
  return TAVOQUIC_OK;
}

// Names (streams, congestion control) use the shorter TAVOQUIC_MAX_NAME_LENGTH limit and may never
// be NULL.
tavoquic_status checkName(const char* function, const char* name) {
  return checkText(function, name, TAVOQUIC_MAX_NAME_LENGTH, false);
}

// Hosts, paths, bodies and similar text use TAVOQUIC_MAX_STRING_LENGTH; nullable defaults to
// false.
tavoquic_status checkString(const char* function, const char* text, bool nullable = false) {
  return checkText(function, text, TAVOQUIC_MAX_STRING_LENGTH, nullable);
}

// A NULL pointer is accepted only with size 0, which is the usual empty-buffer case.
tavoquic_status checkBuffer(const char* function, const void* data, size_t size) {
  if (data == nullptr && size != 0) {
    return fail(TAVOQUIC_INVALID_ARGUMENT, function, "NULL buffer with a non-zero size");
  }
  // Sizes are capped below 2^32: 4294967295 passes, 4294967296 fails with TAVOQUIC_TOO_LONG.
  if (size >= (uint64_t{1} << 32)) return fail(TAVOQUIC_TOO_LONG, function, "4 GiB or more");
  return TAVOQUIC_OK;
}

// Maps the client's bool result to a status. Only false records a message, so a true result leaves
// the last error as it was.
tavoquic_status result(bool ok, const char* function, const char* why) {
  return ok ? TAVOQUIC_OK : fail(TAVOQUIC_FAILED, function, why);
}

// Calls body(client) once the handle is known not to be NULL.
template <typename Body>
tavoquic_status withClient(const char* function, tavoquic_client* client, Body&& body) noexcept {
  // The NULL check runs outside guard because it cannot throw. Argument checks in the entry points
  // run before this, so a bad string with a NULL client reports the string.
  if (client == nullptr) return fail(TAVOQUIC_INVALID_ARGUMENT, function, "NULL client");
  return guard(function, [&] { return body(client->cxx); });
}

// Same, with an output pointer that must not be NULL.
template <typename Out, typename Body>
tavoquic_status withOut(const char* function, tavoquic_client* client, Out* out,
                        Body&& body) noexcept {
  // *out is written only after body returns, so on any exception or NULL client the caller's value
  // stays untouched.
  if (out == nullptr) return fail(TAVOQUIC_INVALID_ARGUMENT, function, "NULL output pointer");
  return withClient(function, client, [&](TavoQuicClient& c) {
    *out = static_cast<Out>(body(c));
    return TAVOQUIC_OK;
  });
}

// Wraps a C function pointer and its user pointer into the client's callback type. Both are
// captured by value, so user must stay valid for as long as the client may call back.
quicclient::client::DataCallback dataCallback(tavoquic_data_callback callback, void* user) {
  // A NULL callback yields an empty function object, which is passed to the client as is.
  if (callback == nullptr) return {};
  return [callback, user](unsigned char* data, size_t size) { callback(user, data, size); };
}

// A copy the host frees with tavoquic_string_free (malloc, as C expects).
char* copyText(const char* text) {
  // The size includes the terminator, so the memcpy below copies it too.
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  // Throws rather than returning NULL so guard turns it into TAVOQUIC_NO_MEMORY.
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text, size);
  return copy;
}

// Copies the first fields of full into out, as many whole bytes as the
// caller's struct_size covers, and keeps the caller's struct_size.
template <typename Struct>
void copyUpTo(Struct* out, Struct full) {
  // The caller's struct_size is read first, because the memcpy below overwrites out.
  const uint32_t size = out->struct_size;
  // Writing the caller's own size into full means the copy leaves out->struct_size as the caller
  // set it.
  full.struct_size = size;
  // Copies min(struct_size, sizeof(Struct)) bytes. With struct_size 16 and a 120-byte struct, only
  // the first 16 bytes are written. With struct_size 200, 120 bytes are written and the caller's
  // bytes beyond them are left alone.
  std::memcpy(out, &full, size < sizeof(Struct) ? size : sizeof(Struct));
}

template <typename Struct>
tavoquic_status checkStruct(const char* function, const Struct* out) {
  if (out == nullptr) return fail(TAVOQUIC_INVALID_ARGUMENT, function, "NULL output pointer");
  // struct_size must cover at least the struct_size field itself, so copyUpTo never writes a
  // partial field header.
  if (out->struct_size < sizeof(uint32_t)) {
    return fail(TAVOQUIC_INVALID_ARGUMENT, function, "struct_size too small");
  }
  return TAVOQUIC_OK;
}

}  // namespace

extern "C" {

// A string literal with static storage: the caller must not free it.
const char* tavoquic_version(void) { return "0.1.0"; }

uint32_t tavoquic_abi_version(void) { return TAVOQUIC_ABI_VERSION; }

// The pointer refers to this thread's buffer and stays valid only until the next failing call on
// the same thread.
const char* tavoquic_last_error(void) { return lastError.c_str(); }

// Releases strings returned by this interface, which copyText allocated with malloc. free(NULL)
// does nothing.
void tavoquic_string_free(char* text) { std::free(text); }

// On success *out receives a new handle, which the caller releases with tavoquic_client_free.
tavoquic_status tavoquic_client_new(const char* log_dir, const char* log_level,
                                    int32_t quic_enabled, tavoquic_client** out) {
  static constexpr const char* kFunction = "tavoquic_client_new";
  // *out is set to NULL before any check, so the caller sees NULL after every failure, including a
  // thrown constructor.
  if (out == nullptr) return fail(TAVOQUIC_INVALID_ARGUMENT, kFunction, "NULL output pointer");
  *out = nullptr;
  if (auto s = checkString(kFunction, log_dir); s != TAVOQUIC_OK) return s;
  // log_level may be NULL, in which case "info" is used; log_dir may not.
  if (auto s = checkString(kFunction, log_level, true); s != TAVOQUIC_OK) return s;
  return guard(kFunction, [&] {
    *out = new tavoquic_client(log_dir, log_level ? log_level : "info", quic_enabled != 0);
    return TAVOQUIC_OK;
  });
}

// Returns nothing, so any failure during destruction shows only on stderr and in
// tavoquic_last_error(). delete on NULL is a no-op.
void tavoquic_client_free(tavoquic_client* client) {
  guard("tavoquic_client_free", [&] {
    delete client;
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_initialize(tavoquic_client* client) {
  // A false result is reported as TAVOQUIC_FAILED; the message covers both a failed and a repeated
  // initialization.
  return withClient("tavoquic_initialize", client, [&](TavoQuicClient& c) {
    return result(c.initialize(), "tavoquic_initialize",
                  "initialize failed or was done already (see the log)");
  });
}

tavoquic_status tavoquic_set_client_as_player(tavoquic_client* client) {
  return withClient("tavoquic_set_client_as_player", client, [](TavoQuicClient& c) {
    c.setClientAsPlayer();
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_client_as_kinect(tavoquic_client* client) {
  return withClient("tavoquic_set_client_as_kinect", client, [](TavoQuicClient& c) {
    c.setClientAsKinect();
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_client_as_cg(tavoquic_client* client) {
  return withClient("tavoquic_set_client_as_cg", client, [](TavoQuicClient& c) {
    c.setClientAsCG();
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_vv_mode(tavoquic_client* client, int32_t enabled) {
  return withClient("tavoquic_set_vv_mode", client, [&](TavoQuicClient& c) {
    c.setVVMode(enabled != 0);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_certificate_validation(tavoquic_client* client, int32_t enabled) {
  return withClient("tavoquic_set_certificate_validation", client, [&](TavoQuicClient& c) {
    c.setCertificateValidation(enabled != 0);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_ca_certificate_file(tavoquic_client* client, const char* path) {
  // The path is required, unlike the qlog, key log and session ticket paths below, which accept
  // NULL.
  if (auto s = checkString("tavoquic_set_ca_certificate_file", path); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_set_ca_certificate_file", client, [&](TavoQuicClient& c) {
    c.setCaCertificateFile(path);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_congestion_control(tavoquic_client* client, const char* name) {
  if (auto s = checkName("tavoquic_set_congestion_control", name); s != TAVOQUIC_OK) return s;
  // Only these four names reach the client; anything else is rejected before the client handle is
  // even checked.
  static constexpr const char* kKnown[] = {"cubic", "reno", "bbr", "bbr2"};
  bool known = false;
  // strcmp is exact and case-sensitive, so "Cubic" is rejected.
  for (const char* k : kKnown) known = known || std::strcmp(k, name) == 0;
  if (!known)
    return fail(TAVOQUIC_INVALID_ARGUMENT, "tavoquic_set_congestion_control",
                "unknown congestion control");
  return withClient("tavoquic_set_congestion_control", client, [&](TavoQuicClient& c) {
    c.setCongestionControl(name);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_qlog_directory(tavoquic_client* client, const char* dir) {
  // A NULL dir passes validation and is handed to the client unchanged.
  if (auto s = checkString("tavoquic_set_qlog_directory", dir, true); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_set_qlog_directory", client, [&](TavoQuicClient& c) {
    c.setQlogDirectory(dir);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_key_log_file(tavoquic_client* client, const char* path) {
  if (auto s = checkString("tavoquic_set_key_log_file", path, true); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_set_key_log_file", client, [&](TavoQuicClient& c) {
    c.setKeyLogFile(path);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_session_resumption(tavoquic_client* client, int32_t enabled) {
  return withClient("tavoquic_set_session_resumption", client, [&](TavoQuicClient& c) {
    c.setSessionResumption(enabled != 0);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_session_ticket_file(tavoquic_client* client, const char* path) {
  if (auto s = checkString("tavoquic_set_session_ticket_file", path, true); s != TAVOQUIC_OK)
    return s;
  return withClient("tavoquic_set_session_ticket_file", client, [&](TavoQuicClient& c) {
    c.setSessionTicketFile(path);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_reconnect(tavoquic_client* client, int32_t enabled,
                                       uint32_t max_backoff_ms) {
  return withClient("tavoquic_set_reconnect", client, [&](TavoQuicClient& c) {
    c.setReconnect(enabled != 0, max_backoff_ms);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_connection_state_callback(tavoquic_client* client,
                                                       tavoquic_state_callback callback,
                                                       void* user) {
  return withClient("tavoquic_set_connection_state_callback", client, [&](TavoQuicClient& c) {
    // Left empty when callback is NULL, so the client receives an empty function object.
    quicclient::client::ConnectionStateCallback call;
    if (callback != nullptr) {
      call = [callback, user](ConnectionState state, const char* reason) {
        // The state is converted with a plain static_cast and no mapping table. A NULL reason is
        // replaced by "", so the host never receives NULL.
        callback(user, static_cast<tavoquic_connection_state>(state), reason ? reason : "");
      };
    }
    c.setConnectionStateCallback(std::move(call));
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_tcp_timeout(tavoquic_client* client, uint32_t milliseconds) {
  return withClient("tavoquic_set_tcp_timeout", client, [&](TavoQuicClient& c) {
    c.setTcpTimeout(milliseconds);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_is_connected(tavoquic_client* client, int32_t* out) {
  return withOut("tavoquic_is_connected", client, out,
                 [](TavoQuicClient& c) { return c.isConnected(); });
}

tavoquic_status tavoquic_has_connection(tavoquic_client* client, int32_t* out) {
  // Reports whether the client holds a connection object at all, which can differ from
  // tavoquic_is_connected.
  return withOut("tavoquic_has_connection", client, out,
                 [](TavoQuicClient& c) { return c.getConnection() != nullptr; });
}

tavoquic_status tavoquic_get_connection_statistics(tavoquic_client* client,
                                                   tavoquic_connection_statistics* out) {
  // The output struct is validated before the client, so a NULL or undersized out fails even with
  // a NULL client.
  if (auto s = checkStruct("tavoquic_get_connection_statistics", out); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_get_connection_statistics", client, [&](TavoQuicClient& c) {
    ConnectionStatistics stats{};
    // The version field tells the client which statistics layout it is filling; it is set before
    // the call.
    stats.version = ConnectionStatistics::kVersion;
    // On failure nothing is written to out.
    if (!c.getConnectionStatistics(&stats)) {
      return fail(TAVOQUIC_FAILED, "tavoquic_get_connection_statistics",
                  "no connection, or the engine gave no statistics");
    }
    // The C struct is filled field by field into a zeroed local, then trimmed to the caller's
    // struct_size by copyUpTo.
    tavoquic_connection_statistics full{};
    full.smoothed_rtt_us = stats.smoothedRttUs;
    full.min_rtt_us = stats.minRttUs;
    full.rtt_variance_us = stats.rttVarianceUs;
    full.handshake_time_us = stats.handshakeTimeUs;
    full.congestion_window_bytes = stats.congestionWindowBytes;
    full.bytes_in_flight = stats.bytesInFlight;
    full.bytes_sent = stats.bytesSent;
    full.packets_sent = stats.packetsSent;
    full.bytes_received = stats.bytesReceived;
    full.packets_received = stats.packetsReceived;
    full.packets_lost = stats.packetsLost;
    full.congestion_events = stats.congestionEvents;
    full.session_resumed = stats.sessionResumed;
    full.early_data_accepted = stats.earlyDataAccepted;
    copyUpTo(out, full);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_get_stream_size(tavoquic_client* client, uint64_t* out) {
  return withOut("tavoquic_get_stream_size", client, out,
                 [](TavoQuicClient& c) { return c.getStreamSize(); });
}

tavoquic_status tavoquic_get_num_quic_connections(tavoquic_client* client, uint32_t* out) {
  return withOut("tavoquic_get_num_quic_connections", client, out,
                 [](TavoQuicClient& c) { return c.getNumQuicConnections(); });
}

tavoquic_status tavoquic_close_connections(tavoquic_client* client) {
  return withClient("tavoquic_close_connections", client, [](TavoQuicClient& c) {
    c.closeConnections();
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_connect(tavoquic_client* client, const char* host, uint16_t port) {
  if (auto s = checkString("tavoquic_connect", host); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_connect", client, [&](TavoQuicClient& c) {
    return result(c.connect(host, port), "tavoquic_connect", "connect refused (see the log)");
  });
}

tavoquic_status tavoquic_send(tavoquic_client* client, const uint8_t* data, size_t size,
                              int32_t type, const char* stream_name) {
  if (auto s = checkBuffer("tavoquic_send", data, size); s != TAVOQUIC_OK) return s;
  // The buffer is checked before the name, so a buffer error is reported first when both are bad.
  if (auto s = checkName("tavoquic_send", stream_name); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_send", client, [&](TavoQuicClient& c) {
    return result(c.send(data, size, type, stream_name), "tavoquic_send",
                  "send refused (see the log)");
  });
}

tavoquic_status tavoquic_send_unnamed(tavoquic_client* client, const uint8_t* data, size_t size,
                                      int32_t type) {
  if (auto s = checkBuffer("tavoquic_send_unnamed", data, size); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_send_unnamed", client, [&](TavoQuicClient& c) {
    // The C++ member takes a mutable pointer but only copies from it.
    return result(c.send(const_cast<uint8_t*>(data), size, type), "tavoquic_send_unnamed",
                  "send refused (see the log)");
  });
}

tavoquic_status tavoquic_set_send_queue_limit(tavoquic_client* client, const char* stream_name,
                                              uint64_t bytes, int32_t policy) {
  if (auto s = checkName("tavoquic_set_send_queue_limit", stream_name); s != TAVOQUIC_OK) return s;
  // The C policy constants are translated explicitly. Any other integer is rejected before the
  // client is touched, so chosen is always set when it is used.
  OverflowPolicy chosen;
  switch (policy) {
    case TAVOQUIC_OVERFLOW_WAIT:
      chosen = OverflowPolicy::Wait;
      break;
    case TAVOQUIC_OVERFLOW_REFUSE:
      chosen = OverflowPolicy::Refuse;
      break;
    case TAVOQUIC_OVERFLOW_DROP_OLDEST:
      chosen = OverflowPolicy::DropOldest;
      break;
    default:
      return fail(TAVOQUIC_INVALID_ARGUMENT, "tavoquic_set_send_queue_limit",
                  "unknown overflow policy");
  }
  return withClient("tavoquic_set_send_queue_limit", client, [&](TavoQuicClient& c) {
    c.setSendQueueLimit(stream_name, bytes, chosen);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_stream_deadline(tavoquic_client* client, const char* stream_name,
                                             int64_t milliseconds) {
  if (auto s = checkName("tavoquic_set_stream_deadline", stream_name); s != TAVOQUIC_OK) return s;
  // Zero is allowed; only negative values are refused.
  if (milliseconds < 0) {
    return fail(TAVOQUIC_INVALID_ARGUMENT, "tavoquic_set_stream_deadline", "negative deadline");
  }
  return withClient("tavoquic_set_stream_deadline", client, [&](TavoQuicClient& c) {
    c.setStreamDeadline(stream_name, milliseconds);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_stream_priority(tavoquic_client* client, const char* stream_name,
                                             uint16_t priority) {
  if (auto s = checkName("tavoquic_set_stream_priority", stream_name); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_set_stream_priority", client, [&](TavoQuicClient& c) {
    c.setStreamPriority(stream_name, priority);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_get_queued_bytes(tavoquic_client* client, const char* stream_name,
                                          uint64_t* out) {
  if (auto s = checkName("tavoquic_get_queued_bytes", stream_name); s != TAVOQUIC_OK) return s;
  return withOut("tavoquic_get_queued_bytes", client, out,
                 [&](TavoQuicClient& c) { return c.getQueuedBytes(stream_name); });
}

tavoquic_status tavoquic_get_stream_counters(tavoquic_client* client, const char* stream_name,
                                             tavoquic_stream_counters* out) {
  if (auto s = checkName("tavoquic_get_stream_counters", stream_name); s != TAVOQUIC_OK) return s;
  // The name is validated first, then the output struct, then the client.
  if (auto s = checkStruct("tavoquic_get_stream_counters", out); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_get_stream_counters", client, [&](TavoQuicClient& c) {
    StreamCounters counters{};
    // Fails without touching out when there is no connection or the stream name is unknown.
    if (!c.getStreamCounters(stream_name, &counters)) {
      return fail(TAVOQUIC_FAILED, "tavoquic_get_stream_counters",
                  "no connection, or no such stream");
    }
    tavoquic_stream_counters full{};
    full.messages_sent = counters.messagesSent;
    full.bytes_sent = counters.bytesSent;
    full.messages_dropped = counters.messagesDropped;
    full.bytes_dropped = counters.bytesDropped;
    full.messages_refused = counters.messagesRefused;
    full.bytes_acked = counters.bytesAcked;
    full.bytes_queued = counters.bytesQueued;
    copyUpTo(out, full);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_receive_limit(tavoquic_client* client, uint64_t bytes) {
  return withClient("tavoquic_set_receive_limit", client, [&](TavoQuicClient& c) {
    c.setReceiveLimit(bytes);
    return TAVOQUIC_OK;
  });
}

// Size limits here cover only the general 4 GiB cap; the client decides whether the datagram fits
// the connection.
tavoquic_status tavoquic_send_datagram(tavoquic_client* client, const uint8_t* data, size_t size) {
  if (auto s = checkBuffer("tavoquic_send_datagram", data, size); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_send_datagram", client, [&](TavoQuicClient& c) {
    return result(c.sendDatagram(data, size), "tavoquic_send_datagram",
                  "datagram refused (no connection or support, or too large)");
  });
}

tavoquic_status tavoquic_get_max_datagram_size(tavoquic_client* client, uint64_t* out) {
  return withOut("tavoquic_get_max_datagram_size", client, out,
                 [](TavoQuicClient& c) { return c.getMaxDatagramSize(); });
}

tavoquic_status tavoquic_register_datagram_callback(tavoquic_client* client,
                                                    tavoquic_data_callback callback, void* user) {
  return withClient("tavoquic_register_datagram_callback", client, [&](TavoQuicClient& c) {
    // A NULL callback passes an empty function object to the client.
    c.registerDatagramCallback(dataCallback(callback, user));
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_register_callback(tavoquic_client* client, const char* stream_name,
                                           tavoquic_data_callback callback, void* user) {
  if (auto s = checkName("tavoquic_register_callback", stream_name); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_register_callback", client, [&](TavoQuicClient& c) {
    // Registered per stream name; the same C pointers can be registered under several names.
    c.registerCallback(stream_name, dataCallback(callback, user));
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_set_test_callback(tavoquic_client* client, tavoquic_data_callback callback,
                                           void* user) {
  return withClient("tavoquic_set_test_callback", client, [&](TavoQuicClient& c) {
    // Same wrapping as the other data callbacks; NULL passes an empty function.
    c.setTestCallback(dataCallback(callback, user));
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_open_stream(tavoquic_client* client, const char* stream_name) {
  if (auto s = checkName("tavoquic_open_stream", stream_name); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_open_stream", client, [&](TavoQuicClient& c) {
    return result(c.openStream(stream_name), "tavoquic_open_stream",
                  "no connection, stream already open, or refused (see the log)");
  });
}

tavoquic_status tavoquic_close_stream(tavoquic_client* client, const char* stream_name) {
  if (auto s = checkName("tavoquic_close_stream", stream_name); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_close_stream", client, [&](TavoQuicClient& c) {
    c.closeStream(stream_name);
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_get_content_infos(tavoquic_client* client, const char* host, uint16_t port,
                                           char** out) {
  // *out is cleared right after the NULL check, so every later failure leaves the caller with
  // NULL.
  if (out == nullptr)
    return fail(TAVOQUIC_INVALID_ARGUMENT, "tavoquic_get_content_infos", "NULL output pointer");
  *out = nullptr;
  if (auto s = checkString("tavoquic_get_content_infos", host); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_get_content_infos", client, [&](TavoQuicClient& c) {
    char* answer = nullptr;
    // The client allocates the answer with new[], and ownership passes to this function.
    c.getContentInfos(host, port, &answer);
    if (answer == nullptr)
      return fail(TAVOQUIC_FAILED, "tavoquic_get_content_infos", "no content information");
    // The client's block is released with delete[]; the host's copy with free().
    char* copy = nullptr;
    // If the malloc copy throws, the client's block is freed before rethrowing so guard can report
    // TAVOQUIC_NO_MEMORY without leaking.
    try {
      copy = copyText(answer);
    } catch (...) {
      delete[] answer;
      throw;
    }
    // Reached only after a successful copy, so the block is released exactly once on either path.
    delete[] answer;
    *out = copy;
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_http_get(tavoquic_client* client, const char* host, const char* path,
                                  uint16_t port, const char* query, char** out) {
  if (out == nullptr)
    return fail(TAVOQUIC_INVALID_ARGUMENT, "tavoquic_http_get", "NULL output pointer");
  *out = nullptr;
  // host and path are required; query, checked next, may be NULL.
  for (const char* text : {host, path}) {
    if (auto s = checkString("tavoquic_http_get", text); s != TAVOQUIC_OK) return s;
  }
  if (auto s = checkString("tavoquic_http_get", query, true); s != TAVOQUIC_OK) return s;
  return withClient("tavoquic_http_get", client, [&](TavoQuicClient& c) {
    *out = copyText(c.httpGet(host, path, port, query));
    return TAVOQUIC_OK;
  });
}

tavoquic_status tavoquic_http_post(tavoquic_client* client, const char* host, const char* path,
                                   uint16_t port, const char* body, const char* content_type,
                                   char** out) {
  if (out == nullptr)
    return fail(TAVOQUIC_INVALID_ARGUMENT, "tavoquic_http_post", "NULL output pointer");
  *out = nullptr;
  for (const char* text : {host, path}) {
    if (auto s = checkString("tavoquic_http_post", text); s != TAVOQUIC_OK) return s;
  }
  // body and content_type may be NULL and are passed to the client unchanged.
  for (const char* text : {body, content_type}) {
    if (auto s = checkString("tavoquic_http_post", text, true); s != TAVOQUIC_OK) return s;
  }
  return withClient("tavoquic_http_post", client, [&](TavoQuicClient& c) {
    *out = copyText(c.httpPost(host, path, port, body, content_type));
    return TAVOQUIC_OK;
  });
}

}  // extern "C"
