/* The demo's essentials in C over tavoquic.h: connect as a Kinect rig to a
 * server, stream numbered frames on "vid_" and samples on "imu_" for a few
 * seconds, check that the echo comes back whole and in order, ask the
 * server's content port for its content information and print a summary.
 *
 *   tavo_demo_c HOST QUIC_PORT CA_FILE [CONTENT_PORT [SECONDS]]
 *
 * Against the bundled reference server: build/tools/tavo_server --state-dir D
 * --content-port 4434, then tavo_demo_c localhost 4433 D/ca.pem 4434.
 *
 * Threads: main sends; echoes arrive in on_echo on the engine's threads, so
 * the running totals there are guarded by a mutex. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tavoquic.h"

enum { kFrameBytes = 64 * 1024, kSampleBytes = 64 };

typedef struct stream_check {
  const char* name;
  pthread_mutex_t lock;
  uint64_t received; /* bytes echoed, the 4-byte name included */
  uint64_t corrupt;  /* bytes that differ from what was sent */
} stream_check;

/* Every stream carries one running pattern after its name, so each echoed
 * byte can be checked by its offset alone. */
static unsigned char pattern_at(uint64_t offset) { return (unsigned char)(offset * 7 + 3); }

static void on_echo(void* user, const uint8_t* data, size_t size) {
  stream_check* check = (stream_check*)user;
  pthread_mutex_lock(&check->lock);
  for (size_t i = 0; i < size; ++i) {
    uint64_t at = check->received + i;
    unsigned char want = at < 4 ? (unsigned char)check->name[at] : pattern_at(at - 4);
    check->corrupt += data[i] != want;
  }
  check->received += size;
  pthread_mutex_unlock(&check->lock);
}

static void on_state(void* user, tavoquic_connection_state state, const char* reason) {
  static const char* const names[] = {"connecting", "connected", "reconnecting", "closed"};
  (void)user;
  printf("state: %s (%s)\n", names[state], reason);
}

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int fail(const char* what) {
  fprintf(stderr, "tavo_demo_c: %s: %s\n", what, tavoquic_last_error());
  return 1;
}

static int send_pattern(tavoquic_client* client, const char* stream, uint64_t* offset,
                        unsigned char* buffer, size_t size) {
  for (size_t i = 0; i < size; ++i) buffer[i] = pattern_at(*offset + i);
  *offset += size;
  return tavoquic_send(client, buffer, size, 0, stream) == TAVOQUIC_OK;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s HOST QUIC_PORT CA_FILE [CONTENT_PORT [SECONDS]]\n", argv[0]);
    return 2;
  }
  const char* host = argv[1];
  uint16_t port = (uint16_t)atoi(argv[2]);
  uint16_t content_port = argc > 4 ? (uint16_t)atoi(argv[4]) : 0;
  double seconds = argc > 5 ? atof(argv[5]) : 3.0;

  tavoquic_client* client = NULL;
  if (tavoquic_client_new("demo-c-logs", "info", 1, &client) != TAVOQUIC_OK) return fail("new");
  stream_check vid = {"vid_", PTHREAD_MUTEX_INITIALIZER, 0, 0};
  stream_check imu = {"imu_", PTHREAD_MUTEX_INITIALIZER, 0, 0};
  if (tavoquic_set_client_as_kinect(client) != TAVOQUIC_OK ||
      tavoquic_set_ca_certificate_file(client, argv[3]) != TAVOQUIC_OK ||
      tavoquic_set_connection_state_callback(client, on_state, NULL) != TAVOQUIC_OK ||
      tavoquic_initialize(client) != TAVOQUIC_OK ||
      tavoquic_register_callback(client, "vid_", on_echo, &vid) != TAVOQUIC_OK ||
      tavoquic_register_callback(client, "imu_", on_echo, &imu) != TAVOQUIC_OK ||
      tavoquic_connect(client, host, port) != TAVOQUIC_OK) {
    int status = fail("set-up");
    tavoquic_client_free(client);
    return status;
  }
  int32_t connected = 0;
  for (double until = now_s() + 10; !connected && now_s() < until;) {
    tavoquic_is_connected(client, &connected);
    nanosleep(&(struct timespec){0, 10000000L}, NULL);
  }
  if (!connected || tavoquic_open_stream(client, "vid_") != TAVOQUIC_OK ||
      tavoquic_open_stream(client, "imu_") != TAVOQUIC_OK) {
    int status = fail("connect");
    tavoquic_client_free(client);
    return status;
  }

  /* 30 frames and 1000 samples a second. */
  static unsigned char buffer[kFrameBytes];
  uint64_t vid_sent = 0, imu_sent = 0;
  int ok = 1;
  double start = now_s();
  for (long tick = 0; ok && now_s() - start < seconds; ++tick) {
    if (tick % 33 == 0) ok = send_pattern(client, "vid_", &vid_sent, buffer, kFrameBytes);
    ok = ok && send_pattern(client, "imu_", &imu_sent, buffer, kSampleBytes);
    nanosleep(&(struct timespec){0, 1000000L}, NULL);
  }
  for (double until = now_s() + 10; now_s() < until;) {
    pthread_mutex_lock(&vid.lock);
    pthread_mutex_lock(&imu.lock);
    int done = vid.received >= vid_sent + 4 && imu.received >= imu_sent + 4;
    pthread_mutex_unlock(&imu.lock);
    pthread_mutex_unlock(&vid.lock);
    if (done) break;
    nanosleep(&(struct timespec){0, 10000000L}, NULL);
  }

  tavoquic_connection_statistics stats = {.struct_size = sizeof stats};
  if (tavoquic_get_connection_statistics(client, &stats) == TAVOQUIC_OK) {
    printf("handshake %.1f ms, rtt %.2f ms, cwnd %llu B, packets sent %llu, lost %llu\n",
           (double)stats.handshake_time_us / 1000, (double)stats.smoothed_rtt_us / 1000,
           (unsigned long long)stats.congestion_window_bytes,
           (unsigned long long)stats.packets_sent, (unsigned long long)stats.packets_lost);
  }
  char* info = NULL;
  if (content_port &&
      tavoquic_get_content_infos(client, host, content_port, &info) == TAVOQUIC_OK) {
    printf("content information: %s\n", info);
    tavoquic_string_free(info);
  }
  tavoquic_close_connections(client);
  tavoquic_client_free(client);

  int intact = ok && vid.corrupt == 0 && imu.corrupt == 0 && vid.received == vid_sent + 4 &&
               imu.received == imu_sent + 4;
  printf("vid_: %llu of %llu bytes echoed, imu_: %llu of %llu; %s\n",
         (unsigned long long)vid.received - 4, (unsigned long long)vid_sent,
         (unsigned long long)imu.received - 4, (unsigned long long)imu_sent,
         intact ? "every byte intact and in order" : "ECHO INCOMPLETE OR CORRUPT");
  return intact ? 0 : 1;
}
