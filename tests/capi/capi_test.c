/* The C interface from a C99 host: bad arguments give statuses, and a client
 * streams to the reference server (started by with_server.sh, which passes
 * its ports and CA in TAVO_QUIC_PORT, TAVO_CONTENT_PORT and TAVO_CA_FILE)
 * and gets every byte back in order. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tavoquic.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#define CHECK_STATUS(expected, call)                                                      \
  do {                                                                                    \
    tavoquic_status got_ = (call);                                                        \
    if (got_ != (expected)) {                                                             \
      fprintf(stderr, "%s:%d: %s gave %d, expected %d (%s)\n", __FILE__, __LINE__, #call, \
              (int)got_, (int)(expected), tavoquic_last_error());                         \
      ++failures;                                                                         \
    }                                                                                     \
  } while (0)

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* What a stream's callback received, appended under a lock. */
typedef struct inbox {
  pthread_mutex_t lock;
  unsigned char* bytes;
  size_t size;
  size_t capacity;
} inbox;

static void inbox_append(void* user, const uint8_t* data, size_t size) {
  inbox* box = (inbox*)user;
  pthread_mutex_lock(&box->lock);
  if (box->size + size > box->capacity) {
    size_t capacity = box->capacity ? box->capacity : 4096;
    while (capacity < box->size + size) capacity *= 2;
    box->bytes = (unsigned char*)realloc(box->bytes, capacity);
    box->capacity = capacity;
  }
  memcpy(box->bytes + box->size, data, size);
  box->size += size;
  pthread_mutex_unlock(&box->lock);
}

static size_t inbox_size(inbox* box) {
  pthread_mutex_lock(&box->lock);
  size_t size = box->size;
  pthread_mutex_unlock(&box->lock);
  return size;
}

/* The states the state callback reported, in order. */
typedef struct state_log {
  pthread_mutex_t lock;
  int states[64];
  int count;
} state_log;

static void record_state(void* user, tavoquic_connection_state state, const char* reason) {
  state_log* log = (state_log*)user;
  (void)reason;
  pthread_mutex_lock(&log->lock);
  if (log->count < 64) log->states[log->count++] = (int)state;
  pthread_mutex_unlock(&log->lock);
}

static int saw_state(state_log* log, int state) {
  int found = 0;
  pthread_mutex_lock(&log->lock);
  for (int i = 0; i < log->count; ++i) found = found || log->states[i] == state;
  pthread_mutex_unlock(&log->lock);
  return found;
}

static unsigned char pattern_byte(size_t at) { return (unsigned char)((at * 131u + 7u) >> 3); }

/* Polls until cond(arg) holds or ms pass. */
static int eventually(int (*cond)(void*), void* arg, long ms) {
  for (long waited = 0; waited < ms; waited += 10) {
    if (cond(arg)) return 1;
    sleep_ms(10);
  }
  return cond(arg);
}

static void test_versions(void) {
  CHECK(tavoquic_abi_version() == TAVOQUIC_ABI_VERSION);
  CHECK(strcmp(tavoquic_version(), "0.1.0") == 0);
}

static void test_bad_arguments(void) {
  char long_name[TAVOQUIC_MAX_NAME_LENGTH + 2];
  memset(long_name, 'n', sizeof long_name - 1);
  long_name[sizeof long_name - 1] = '\0';
  const uint8_t byte = 1;
  uint64_t u64 = 7;
  int32_t i32 = 7;

  /* A NULL handle, for each kind of call. */
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_initialize(NULL));
  CHECK(strstr(tavoquic_last_error(), "tavoquic_initialize") != NULL);
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_connect(NULL, "localhost", 1));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_send(NULL, &byte, 1, 0, "vid_"));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_is_connected(NULL, &i32));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_close_connections(NULL));
  tavoquic_client_free(NULL);

  tavoquic_client* client = NULL;
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_client_new("logs", "info", 1, NULL));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_client_new(NULL, "info", 1, &client));
  CHECK(client == NULL);
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_client_new("capi-logs", NULL, 1, &client));
  if (client == NULL) return;

  /* NULL buffers with a size, sizes of 4 GiB and more, NULL outputs. */
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_send(client, NULL, 10, 0, "vid_"));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_send_unnamed(client, NULL, 10, 0));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_send_datagram(client, NULL, 10));
  if (sizeof(size_t) > 4) {
    CHECK_STATUS(TAVOQUIC_TOO_LONG, tavoquic_send(client, &byte, (size_t)-1, 0, "vid_"));
    CHECK_STATUS(TAVOQUIC_TOO_LONG, tavoquic_send_datagram(client, &byte, (size_t)-1));
  }
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_is_connected(client, NULL));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_get_queued_bytes(client, "vid_", NULL));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_get_content_infos(client, "h", 1, NULL));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_get_stream_counters(client, "vid_", NULL));

  /* Names: NULL, over the limit, unknown values. */
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_open_stream(client, NULL));
  CHECK_STATUS(TAVOQUIC_TOO_LONG, tavoquic_open_stream(client, long_name));
  CHECK_STATUS(TAVOQUIC_TOO_LONG, tavoquic_send(client, &byte, 1, 0, long_name));
  CHECK_STATUS(TAVOQUIC_TOO_LONG, tavoquic_register_callback(client, long_name, NULL, NULL));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_set_congestion_control(client, "vegas"));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_set_send_queue_limit(client, "vid_", 1, 7));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_set_stream_deadline(client, "vid_", -1));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_set_stream_deadline(client, "vid_", INT64_MIN));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_set_stream_deadline(client, NULL, 10));
  CHECK_STATUS(TAVOQUIC_TOO_LONG, tavoquic_set_stream_deadline(client, long_name, 10));
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_set_stream_deadline(NULL, "vid_", 10));
  /* Unknown streams, no deadline and the largest value are all taken. */
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_set_stream_deadline(client, "none", 50));
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_set_stream_deadline(client, "", 0));
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_set_stream_deadline(client, "vid_", INT64_MAX));
  tavoquic_stream_counters tiny = {.struct_size = 0};
  CHECK_STATUS(TAVOQUIC_INVALID_ARGUMENT, tavoquic_get_stream_counters(client, "vid_", &tiny));

  /* Calls the client refuses before initialize and without a connection. */
  CHECK_STATUS(TAVOQUIC_FAILED, tavoquic_send(client, &byte, 1, 0, "vid_"));
  CHECK_STATUS(TAVOQUIC_FAILED, tavoquic_connect(client, "127.0.0.1", 9));
  CHECK_STATUS(TAVOQUIC_FAILED, tavoquic_open_stream(client, "vid_"));
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_get_queued_bytes(client, "vid_", &u64));
  CHECK(u64 == 0);
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_is_connected(client, &i32));
  CHECK(i32 == 0);
  tavoquic_connection_statistics stats = {.struct_size = sizeof stats};
  CHECK_STATUS(TAVOQUIC_FAILED, tavoquic_get_connection_statistics(client, &stats));
  tavoquic_client_free(client);
}

typedef struct echo_wait {
  inbox* box;
  size_t want;
} echo_wait;

static int inbox_has(void* arg) {
  echo_wait* w = (echo_wait*)arg;
  return inbox_size(w->box) >= w->want;
}

static int client_connected(void* arg) {
  int32_t connected = 0;
  tavoquic_is_connected((tavoquic_client*)arg, &connected);
  return connected != 0;
}

typedef struct acked_wait {
  tavoquic_client* client;
  uint64_t want;
} acked_wait;

static int acked_all(void* arg) {
  acked_wait* w = (acked_wait*)arg;
  tavoquic_stream_counters c = {.struct_size = sizeof c};
  return tavoquic_get_stream_counters(w->client, "vid_", &c) == TAVOQUIC_OK &&
         c.bytes_acked >= w->want;
}

static void test_echo(const char* ca_file, uint16_t quic_port, uint16_t content_port) {
  enum { kMessages = 200, kMaxMessage = 40000 };
  inbox vid = {PTHREAD_MUTEX_INITIALIZER, NULL, 0, 0};
  inbox datagrams = {PTHREAD_MUTEX_INITIALIZER, NULL, 0, 0};
  state_log states = {PTHREAD_MUTEX_INITIALIZER, {0}, 0};
  tavoquic_client* client = NULL;
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_client_new("capi-logs", "info", 1, &client));
  if (client == NULL) return;
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_set_client_as_kinect(client));
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_set_ca_certificate_file(client, ca_file));
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_initialize(client));
  CHECK_STATUS(TAVOQUIC_FAILED, tavoquic_initialize(client));
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_register_callback(client, "vid_", inbox_append, &vid));
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_register_datagram_callback(client, inbox_append, &datagrams));
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_set_connection_state_callback(client, record_state, &states));
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_connect(client, "localhost", quic_port));
  CHECK(eventually(client_connected, client, 10000));
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_open_stream(client, "vid_"));
  CHECK_STATUS(TAVOQUIC_FAILED, tavoquic_open_stream(client, "vid_"));

  /* Messages of many sizes, one running pattern: the echo is "vid_" and then
   * the pattern, byte for byte. */
  unsigned char* message = (unsigned char*)malloc(kMaxMessage);
  size_t total = 0;
  for (int i = 0; i < kMessages; ++i) {
    size_t size = 1 + ((size_t)i * 7919u) % kMaxMessage;
    for (size_t k = 0; k < size; ++k) message[k] = pattern_byte(total + k);
    CHECK_STATUS(TAVOQUIC_OK, tavoquic_send(client, message, size, 0, "vid_"));
    total += size;
  }
  free(message);
  echo_wait echo = {&vid, 4 + total};
  CHECK(eventually(inbox_has, &echo, 30000));
  pthread_mutex_lock(&vid.lock);
  CHECK(vid.size == 4 + total);
  CHECK(vid.size >= 4 && memcmp(vid.bytes, "vid_", 4) == 0);
  size_t mismatches = 0;
  for (size_t k = 4; k < vid.size; ++k) mismatches += vid.bytes[k] != pattern_byte(k - 4);
  CHECK(mismatches == 0);
  pthread_mutex_unlock(&vid.lock);

  /* Counters: every message handed over and acknowledged. A struct from an
   * older, shorter header is filled only as far as its size. */
  acked_wait acked = {client, total};
  CHECK(eventually(acked_all, &acked, 10000));
  tavoquic_stream_counters counters = {.struct_size = sizeof counters};
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_get_stream_counters(client, "vid_", &counters));
  CHECK(counters.struct_size == sizeof counters);
  CHECK(counters.messages_sent == kMessages);
  CHECK(counters.bytes_sent == total);
  CHECK(counters.messages_dropped == 0 && counters.messages_refused == 0);
  tavoquic_stream_counters shorter;
  memset(&shorter, 0xAB, sizeof shorter);
  shorter.struct_size = (uint32_t)offsetof(tavoquic_stream_counters, bytes_sent);
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_get_stream_counters(client, "vid_", &shorter));
  CHECK(shorter.messages_sent == kMessages);
  CHECK(shorter.bytes_sent == 0xABABABABABABABABull);
  CHECK_STATUS(TAVOQUIC_FAILED, tavoquic_get_stream_counters(client, "colr", &counters));

  tavoquic_connection_statistics stats = {.struct_size = sizeof stats};
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_get_connection_statistics(client, &stats));
  CHECK(stats.packets_sent > 0 && stats.bytes_received > total);
  CHECK(stats.smoothed_rtt_us > 0 && stats.handshake_time_us > 0);
  uint64_t streams = 0;
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_get_stream_size(client, &streams));
  CHECK(streams == 1);

  /* A datagram comes back whole; one may be lost, so a few are tried. */
  uint64_t max_datagram = 0;
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_get_max_datagram_size(client, &max_datagram));
  CHECK(max_datagram > 100);
  const uint8_t datagram[100] = {9, 8, 7};
  echo_wait one = {&datagrams, sizeof datagram};
  for (int i = 0; i < 5 && !inbox_has(&one); ++i) {
    CHECK_STATUS(TAVOQUIC_OK, tavoquic_send_datagram(client, datagram, sizeof datagram));
    eventually(inbox_has, &one, 1000);
  }
  pthread_mutex_lock(&datagrams.lock);
  CHECK(datagrams.size >= sizeof datagram &&
        memcmp(datagrams.bytes, datagram, sizeof datagram) == 0);
  pthread_mutex_unlock(&datagrams.lock);

  char* info = NULL;
  CHECK_STATUS(TAVOQUIC_OK, tavoquic_get_content_infos(client, "127.0.0.1", content_port, &info));
  CHECK(info != NULL && strstr(info, "TavoQuic reference server") != NULL);
  tavoquic_string_free(info);

  CHECK_STATUS(TAVOQUIC_OK, tavoquic_close_connections(client));
  tavoquic_client_free(client);
  CHECK(saw_state(&states, TAVOQUIC_STATE_CONNECTING));
  CHECK(saw_state(&states, TAVOQUIC_STATE_CONNECTED));
  CHECK(saw_state(&states, TAVOQUIC_STATE_CLOSED));
  free(vid.bytes);
  free(datagrams.bytes);
}

int main(void) {
  test_versions();
  test_bad_arguments();
  const char* ca_file = getenv("TAVO_CA_FILE");
  const char* quic_port = getenv("TAVO_QUIC_PORT");
  const char* content_port = getenv("TAVO_CONTENT_PORT");
  if (ca_file == NULL || quic_port == NULL || content_port == NULL) {
    fprintf(stderr, "TAVO_CA_FILE, TAVO_QUIC_PORT and TAVO_CONTENT_PORT must be set\n");
    return 1;
  }
  test_echo(ca_file, (uint16_t)atoi(quic_port), (uint16_t)atoi(content_port));
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
