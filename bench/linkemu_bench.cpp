// tavo_linkemu_bench: how fast the link emulator forwards datagrams on
// loopback, beside the same sender and receiver joined directly.
//   tavo_linkemu_bench [--seconds S] [--size BYTES] [--only TEXT]
// Each case runs S seconds (default 3) of BYTES-byte datagrams (default 1200)
// from a sender thread, paced or as fast as it can, to a receiver thread,
// with the emulator in this process between them or not. Prints per case the
// offered and delivered Mbit/s, the share delivered, the datagrams the
// emulator's and the receiver's sockets dropped, and the emulator thread's
// CPU seconds per delivered GB. --only runs the cases whose name holds TEXT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LinkEmulator.h"
#include "LoopbackAddress.h"

using namespace tavo::linkemu;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBatch = 64;

int openSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackAddress(0);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  const int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  const timeval wait{0, 200'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

struct Received {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  uint32_t socketDrops = 0;
  Clock::time_point first{}, last{};
};

// Reads until stop is set and the socket has been quiet for 200 ms.
Received receive(int fd, const std::atomic<bool>& stop) {
  Received r;
  std::vector<uint8_t> slab(kBatch * 2048);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(uint32_t))];
  for (;;) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {slab.data() + i * 2048, 2048};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) {
      if (stop.load()) return r;
      continue;
    }
    r.last = Clock::now();
    if (r.datagrams == 0) r.first = r.last;
    for (int i = 0; i < n; ++i) {
      r.bytes += msgs[i].msg_len;
      msghdr& m = msgs[i].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_type == SO_RXQ_OVFL) std::memcpy(&r.socketDrops, CMSG_DATA(c), 4);
      }
    }
    r.datagrams += static_cast<uint64_t>(n);
  }
}

// Sends size-byte datagrams to port for the given time, at mbps (0: as fast
// as the socket takes them), in batches every 250 us. Returns the bytes sent.
uint64_t send(uint16_t port, size_t size, double mbps, double seconds) {
  uint16_t own = 0;
  const int fd = openSocket(&own);
  const sockaddr_in to = loopbackAddress(port);
  std::vector<uint8_t> datagram(size, 0xab);
  mmsghdr msgs[kBatch];
  iovec iov{datagram.data(), size};
  for (mmsghdr& m : msgs) {
    m = {};
    m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
    m.msg_hdr.msg_namelen = sizeof to;
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  const auto tick = std::chrono::microseconds(250);
  const double perTick = mbps * 1e6 / 8 * 250e-6 / static_cast<double>(size);
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t sent = 0;
  double owed = 0;
  for (auto next = start; Clock::now() < end; next += tick) {
    owed += mbps > 0 ? perTick : kBatch;
    while (owed >= 1) {
      const int n = sendmmsg(fd, msgs, static_cast<unsigned>(std::min<double>(owed, kBatch)), 0);
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
      owed -= n;
    }
    if (mbps > 0) std::this_thread::sleep_until(next + tick);
  }
  close(fd);
  return sent * size;
}

struct Case {
  const char* name;
  bool emulated;
  double offeredMbps;  // 0: as fast as the sender can
  LinkProfile profile;
};

void run(const Case& c, size_t size, double seconds) {
  uint16_t sinkPort = 0;
  const int sink = openSocket(&sinkPort);
  std::atomic<bool> stop{false};
  Received r;
  std::thread receiver([&] { r = receive(sink, stop); });
  std::unique_ptr<LinkEmulator> emulator;
  uint16_t target = sinkPort;
  if (c.emulated) {
    LinkEmulatorConfig config;
    config.serverPort = sinkPort;
    config.toServer = c.profile;
    emulator = std::make_unique<LinkEmulator>(config);
    std::string error;
    if (!emulator->start(error)) {
      std::fprintf(stderr, "emulator: %s\n", error.c_str());
      std::exit(1);
    }
    target = emulator->port();
  }
  const uint64_t offered = send(target, size, c.offeredMbps, seconds);
  stop = true;
  receiver.join();
  close(sink);
  EmulatorCounters counters;
  if (emulator) {
    emulator->stop();
    counters = emulator->counters();
  }
  const double offeredMbps = static_cast<double>(offered) * 8 / seconds / 1e6;
  const double window = std::chrono::duration<double>(r.last - r.first).count();
  const double deliveredMbps = window > 0 ? static_cast<double>(r.bytes) * 8 / window / 1e6 : 0;
  const double gb = static_cast<double>(r.bytes) / 1e9;
  const EmulatorCounters::Side& side = counters.toServer;
  char late[32] = "-";
  if (side.sent > 0) {
    std::snprintf(late, sizeof late, "%.0f/%.0f",
                  static_cast<double>(side.lateTotalNs) / static_cast<double>(side.sent) / 1e3,
                  static_cast<double>(side.lateMaxNs) / 1e3);
  }
  char cpuPerGb[32] = "-";
  if (emulator && gb > 0) {
    std::snprintf(cpuPerGb, sizeof cpuPerGb, "%.2f",
                  static_cast<double>(counters.cpuNs) / 1e9 / gb);
  }
  std::printf("%-58s %9.0f %9.0f %7.2f %9llu %9llu %9llu %9s %11s\n", c.name, offeredMbps,
              deliveredMbps,
              offered ? 100.0 * static_cast<double>(r.bytes) / static_cast<double>(offered) : 0.0,
              static_cast<unsigned long long>(side.socketDrops),
              static_cast<unsigned long long>(side.link.totalDropped()),
              static_cast<unsigned long long>(r.socketDrops), cpuPerGb, late);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  size_t size = 1200;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::stod(argv[i + 1]);
    if (std::strcmp(argv[i], "--size") == 0) size = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  LinkProfile limited;
  limited.rateMbps = 400;
  limited.delayNs = 10'000'000;
  limited.queueBytes = 1'000'000;
  const Case cases[] = {
      {"direct, as fast as possible", false, 0, {}},
      {"emulator, as fast as possible", true, 0, {}},
      {"emulator, 200 Mbit/s offered", true, 200, {}},
      {"emulator, 400 Mbit/s offered", true, 400, {}},
      {"emulator, 800 Mbit/s offered", true, 800, {}},
      {"emulator, 1600 Mbit/s offered", true, 1600, {}},
      {"emulator at 400 Mbit/s, 10 ms, 1 MB queue; 500 offered", true, 500, limited},
  };
  std::printf("link emulator on loopback: %zu-byte datagrams, %.0f s a case\n", size, seconds);
  std::printf("%-58s %9s %9s %7s %9s %9s %9s %9s %11s\n", "case", "offered", "delivered", "share",
              "dropped:", "dropped:", "dropped:", "emulator", "late us");
  std::printf("%-58s %9s %9s %7s %9s %9s %9s %9s %11s\n", "", "Mbit/s", "Mbit/s", "%", "emulator",
              "model", "receiver", "CPU s/GB", "mean/max");
  for (const Case& c : cases) {
    if (std::string(c.name).find(only) != std::string::npos) run(c, size, seconds);
  }
  return 0;
}
