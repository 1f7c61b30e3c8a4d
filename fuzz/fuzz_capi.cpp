// Calls the C interface with arguments a host may get wrong: NULL handles,
// NULL buffers with sizes, sizes of 4 GiB and more, NULL and over-long
// strings, unknown enum values, structs with any struct_size. Each call must
// return a status of the enum, and a failure must leave a message for
// tavoquic_last_error(). No call connects: the client is made with QUIC off,
// so connect and send fail fast and the fuzzer stays in memory.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavoquic.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkStatus(tavoquic_status status) {
  check(status >= TAVOQUIC_OK && status <= TAVOQUIC_INTERNAL);
  if (status != TAVOQUIC_OK) check(tavoquic_last_error()[0] != '\0');
}

void ignoreData(void*, const uint8_t*, size_t) {}
void ignoreState(void*, tavoquic_connection_state, const char*) {}

// A string argument: NULL, short, or long enough to cross the limits.
struct Text {
  std::string value;
  bool null = false;
  const char* get() const { return null ? nullptr : value.c_str(); }
  // As a host name: only NULL and over-long ones as drawn (refused before
  // any lookup); the rest is loopback, so no name goes to DNS.
  const char* host() const {
    return null || value.size() > TAVOQUIC_MAX_STRING_LENGTH ? get() : "127.0.0.1";
  }
};

Text text(FuzzedDataProvider& in) {
  Text t;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      t.null = true;
      break;
    case 1:
      t.value = in.ConsumeRandomLengthString(64);
      break;
    case 2:
      t.value.assign(TAVOQUIC_MAX_NAME_LENGTH + in.ConsumeIntegralInRange(-1, 1), 'n');
      break;
    default:
      t.value.assign(TAVOQUIC_MAX_STRING_LENGTH + in.ConsumeIntegralInRange(-1, 1), 's');
      break;
  }
  return t;
}

// A buffer and a size that a host might pass: exact, NULL with a size, or a
// real buffer with a size of 4 GiB or more (refused before any read).
struct Buffer {
  std::vector<uint8_t> bytes;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

void buffer(FuzzedDataProvider& in, Buffer& b) {
  b.bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      b.data = b.bytes.data();
      b.size = b.bytes.size();
      break;
    case 1:
      b.data = nullptr;
      b.size = in.ConsumeIntegral<size_t>();
      break;
    default:
      b.data = b.bytes.data();
      b.size = (size_t{1} << 32) + in.ConsumeIntegralInRange<size_t>(0, SIZE_MAX >> 1);
      break;
  }
}

void oneCall(FuzzedDataProvider& in, tavoquic_client* made) {
  tavoquic_client* c = in.ConsumeBool() ? made : nullptr;
  const Text a = text(in);
  const Text b = text(in);
  Buffer buf;
  buffer(in, buf);
  uint64_t u64 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  char* out = nullptr;
  const bool nullOut = in.ConsumeBool();
  const uint16_t port = in.ConsumeIntegral<uint16_t>();
  switch (in.ConsumeIntegralInRange(0, 24)) {
    case 0:
      checkStatus(tavoquic_set_congestion_control(c, a.get()));
      break;
    case 1:
      checkStatus(tavoquic_set_ca_certificate_file(c, a.get()));
      break;
    case 2:
      checkStatus(tavoquic_send(c, buf.data, buf.size, in.ConsumeIntegral<int32_t>(), a.get()));
      break;
    case 3:
      checkStatus(tavoquic_send_unnamed(c, buf.data, buf.size, 1));
      break;
    case 4:
      checkStatus(tavoquic_send_datagram(c, buf.data, buf.size));
      break;
    case 5:
      checkStatus(tavoquic_set_send_queue_limit(c, a.get(), in.ConsumeIntegral<uint64_t>(),
                                                in.ConsumeIntegral<int32_t>()));
      break;
    case 6:
      checkStatus(tavoquic_set_stream_priority(c, a.get(), port));
      break;
    case 7:
      checkStatus(tavoquic_get_queued_bytes(c, a.get(), nullOut ? nullptr : &u64));
      break;
    case 8: {
      tavoquic_stream_counters counters;
      std::memset(&counters, 0, sizeof counters);
      counters.struct_size = in.ConsumeIntegralInRange<uint32_t>(0, sizeof counters);
      checkStatus(tavoquic_get_stream_counters(c, a.get(), nullOut ? nullptr : &counters));
      break;
    }
    case 9: {
      tavoquic_connection_statistics stats;
      std::memset(&stats, 0, sizeof stats);
      stats.struct_size = in.ConsumeIntegralInRange<uint32_t>(0, sizeof stats);
      checkStatus(tavoquic_get_connection_statistics(c, nullOut ? nullptr : &stats));
      break;
    }
    case 10:
      checkStatus(tavoquic_open_stream(c, a.get()));
      break;
    case 11:
      checkStatus(tavoquic_close_stream(c, a.get()));
      break;
    case 12:
      checkStatus(
          tavoquic_register_callback(c, a.get(), in.ConsumeBool() ? ignoreData : nullptr, nullptr));
      break;
    case 13:
      checkStatus(tavoquic_connect(c, a.host(), port));
      break;
    case 14:
      checkStatus(tavoquic_is_connected(c, nullOut ? nullptr : &i32));
      break;
    case 15:
      checkStatus(tavoquic_get_num_quic_connections(c, nullOut ? nullptr : &u32));
      break;
    case 16:
      checkStatus(tavoquic_set_qlog_directory(c, a.get()));
      break;
    case 17:
      checkStatus(tavoquic_set_session_ticket_file(c, a.get()));
      break;
    case 18:
      checkStatus(tavoquic_set_connection_state_callback(c, ignoreState, nullptr));
      break;
    case 19:
      checkStatus(tavoquic_get_max_datagram_size(c, nullOut ? nullptr : &u64));
      break;
    case 20:
      checkStatus(tavoquic_set_reconnect(c, in.ConsumeIntegral<int32_t>(), u32));
      break;
    case 21:
      // Port 0 on loopback: refused at once, with no server to reach.
      checkStatus(tavoquic_get_content_infos(c, a.host(), 0, nullOut ? nullptr : &out));
      break;
    case 22:
      checkStatus(
          tavoquic_http_post(c, a.host(), b.get(), 0, b.get(), a.get(), nullOut ? nullptr : &out));
      break;
    case 23:
      checkStatus(tavoquic_set_test_callback(c, ignoreData, nullptr));
      break;
    default:
      checkStatus(tavoquic_get_stream_size(c, nullOut ? nullptr : &u64));
      break;
  }
  tavoquic_string_free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  tavoquic_client* client = nullptr;
  const Text logDir = text(in);
  const tavoquic_status made = tavoquic_client_new(logDir.get(), nullptr, 0, &client);
  checkStatus(made);
  check((made == TAVOQUIC_OK) == (client != nullptr));
  while (in.remaining_bytes() > 0) oneCall(in, client);
  tavoquic_client_free(client);
  return 0;
}
