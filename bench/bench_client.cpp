// tavo_bench_client: the engine's client side of the benchmark.
//   upload  --port P --bytes N [--streams K] (--ca FILE | --insecure)
//       sends N pattern bytes spread over K streams to a sink-mode reference
//       server, checks each stream's 8-byte count reply, prints the time.
//   latency --port P [--count C] (--ca FILE | --insecure)
//       C connections one after another to an echo-mode server: time until
//       CONNECTED and until the first byte of a 1-byte stream comes back.
// Output: key=value lines on stdout; errors on stderr with exit status 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ClientConnection.h"
#include "ClientSession.h"

using namespace tavo::server;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Args {
  std::string mode;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  uint64_t bytes = 1ULL << 30;
  uint32_t streams = 1;
  uint32_t count = 100;
  std::string ca;
  bool insecure = false;
};

bool parse(int argc, char** argv, Args& a) {
  if (argc < 2) return false;
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string k = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--port")
      a.port = static_cast<uint16_t>(std::stoul(next()));
    else if (k == "--host")
      a.host = next();
    else if (k == "--bytes")
      a.bytes = std::stoull(next());
    else if (k == "--streams")
      a.streams = static_cast<uint32_t>(std::stoul(next()));
    else if (k == "--count")
      a.count = static_cast<uint32_t>(std::stoul(next()));
    else if (k == "--ca")
      a.ca = next();
    else if (k == "--insecure")
      a.insecure = true;
    else
      return false;
  }
  return a.port != 0 && a.streams != 0 && (a.mode == "upload" || a.mode == "latency");
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

uint64_t le64(const std::vector<uint8_t>& b) {
  uint64_t v = 0;
  for (size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

int upload(ClientSession& session, const Args& a) {
  ClientConnection c(session);
  if (!c.connect(a.host, a.port, 10s)) {
    std::fprintf(stderr, "connect failed (status 0x%08x)\n",
                 static_cast<unsigned>(c.transportStatus()));
    return 1;
  }
  const auto start = Clock::now();
  std::vector<int> ids;
  std::vector<uint64_t> sizes;
  for (uint32_t i = 0; i < a.streams; ++i) {
    const uint64_t size = a.bytes / a.streams + (i < a.bytes % a.streams ? 1 : 0);
    sizes.push_back(size);
    ids.push_back(c.send(nullptr, size));
  }
  if (!c.waitStreams(600s)) {
    std::fprintf(stderr, "transfer did not finish\n");
    return 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto r = c.result(ids[i]);
    if (r.data.size() != 8 || le64(r.data) != sizes[i]) {
      std::fprintf(stderr, "stream %zu: the server counted a different size\n", i);
      return 1;
    }
  }
  std::printf("transfer_seconds=%.3f\ntransfer_mbps=%.1f\n", seconds, a.bytes / seconds / 1e6);
  QUIC_STATISTICS stats{};
  if (c.statistics(stats)) {
    std::printf(
        "rtt_us=%u\nmin_rtt_us=%u\npackets_sent=%llu\npackets_lost=%llu\n"
        "congestion_events=%llu\npackets_received=%llu\n",
        stats.Rtt, stats.MinRtt, static_cast<unsigned long long>(stats.Send.TotalPackets),
        static_cast<unsigned long long>(stats.Send.SuspectedLostPackets),
        static_cast<unsigned long long>(stats.Send.CongestionCount),
        static_cast<unsigned long long>(stats.Recv.TotalPackets));
  }
  return 0;
}

int latency(ClientSession& session, const Args& a) {
  std::vector<double> connected, echoed;
  const uint8_t byte = 0x5a;
  for (uint32_t i = 0; i < a.count; ++i) {
    ClientConnection c(session);
    const auto t0 = Clock::now();
    if (!c.connect(a.host, a.port, 10s)) {
      std::fprintf(stderr, "connect %u failed\n", i);
      return 1;
    }
    const int id = c.send(&byte, 1);
    if (!c.waitReceived(id, 1, 10s)) {
      std::fprintf(stderr, "no echo on connection %u\n", i);
      return 1;
    }
    connected.push_back(ms(c.connectedAt() - t0));
    echoed.push_back(ms(c.firstByteAt(id) - t0));
    (void)c.waitStreams(10s);
  }
  std::printf("connect_ms_median=%.3f\nfirst_echo_ms_median=%.3f\n", median(connected),
              median(echoed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a) || (a.ca.empty() && !a.insecure)) {
    std::fprintf(stderr,
                 "usage: tavo_bench_client upload|latency --port P [--host H] [--bytes N]\n"
                 "       [--streams K] [--count C] (--ca FILE | --insecure)\n");
    return 2;
  }
  ClientOptions options;
  options.alpns = {"player"};
  options.validateCertificate = !a.insecure;
  options.caFile = a.ca;
  ClientSession session;
  std::string error;
  if (!session.open(options, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return a.mode == "upload" ? upload(session, a) : latency(session, a);
}
