// tavo_public_bench: the library's client as a host sees it, through the
// public header alone.
//   upload   --port P --size S --bytes N
//       sends N bytes as messages of S bytes, as fast as send() takes them,
//       on the named stream "vid_" to a sink-mode reference server started
//       with --sink-report R (R divides N); done when the server reports N.
//   download --port P --bytes N
//       lets a push-mode reference server (one stream of N bytes) push into
//       the callback; done when N bytes arrived.
//   first-echo --port P --count N [--rtt-ms R] [--ca FILE]
//       the time from connect() to the first echoed byte of a 64-byte message
//       sent right after it, on a fresh client object each time, to an
//       echo-mode reference server: N times with a full handshake, then N
//       times resuming from a ticket file (the message then goes in 0-RTT);
//       with R, through the link emulator with that round-trip time.
// Output: key=value lines on stdout (send_calls_per_s, delivered_mbps, ...);
// errors on stderr with exit status 1.
#include <TavoQuicClient.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkEmulator.h"

using quicclient::client::ConnectionStatistics;
using quicclient::client::TavoQuicClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Args {
  std::string mode;
  uint16_t port = 0;
  uint64_t size = 65536;
  uint64_t bytes = 256ULL << 20;
  int count = 20;
  uint32_t rttMs = 0;  // 0: straight to the server
  std::string caFile;  // first-echo: the server's CA (tickets are kept only when validated)
};

bool parse(int argc, char** argv, Args& a) {
  if (argc < 2) return false;
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string k = argv[i];
    const std::string v = i + 1 < argc ? argv[++i] : "";
    if (k == "--port") {
      a.port = static_cast<uint16_t>(std::stoul(v));
    } else if (k == "--size") {
      a.size = std::stoull(v);
    } else if (k == "--bytes") {
      a.bytes = std::stoull(v);
    } else if (k == "--count") {
      a.count = std::stoi(v);
    } else if (k == "--rtt-ms") {
      a.rttMs = static_cast<uint32_t>(std::stoul(v));
    } else if (k == "--ca") {
      a.caFile = v;
    } else {
      return false;
    }
  }
  return a.port != 0 && a.size != 0 && a.count > 0 &&
         (a.mode == "upload" || a.mode == "download" || a.mode == "first-echo");
}

// What has arrived so far; callbacks on the engine's threads add to it.
class Progress {
 public:
  void set(uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value > value_) value_ = value;
    cv_.notify_all();
  }
  void add(uint64_t more) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ += more;
    cv_.notify_all();
  }
  bool waitFor(uint64_t target, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return value_ >= target; });
  }
  uint64_t value() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t value_ = 0;
};

// The server's 8-byte little-endian counts, split anyhow across callbacks.
class CountReader {
 public:
  explicit CountReader(Progress& progress) : progress_(progress) {}
  void feed(const unsigned char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      partial_[have_++] = data[i];
      if (have_ < 8) continue;
      uint64_t v = 0;
      for (int k = 7; k >= 0; --k) v = (v << 8) | partial_[k];
      progress_.set(v);
      have_ = 0;
    }
  }

 private:
  Progress& progress_;
  unsigned char partial_[8] = {};
  size_t have_ = 0;
};

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool waitConnected(TavoQuicClient& client) {
  const auto limit = Clock::now() + 10s;
  while (!client.isConnected()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// The client's view of its connection, for the row: RTT and loss.
void printStatistics(TavoQuicClient& client) {
  ConnectionStatistics st{};
  if (!client.getConnectionStatistics(&st)) return;
  std::printf("srtt_us=%u\npackets_sent=%llu\npackets_lost=%llu\n", st.smoothedRttUs,
              static_cast<unsigned long long>(st.packetsSent),
              static_cast<unsigned long long>(st.packetsLost));
}

int upload(TavoQuicClient& client, Progress& reported, const Args& a) {
  if (!client.connect("127.0.0.1", a.port) || !waitConnected(client)) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  if (!client.openStream("vid_")) {
    std::fprintf(stderr, "openStream failed\n");
    return 1;
  }
  std::vector<unsigned char> message(a.size, 0x5a);
  const uint64_t calls = a.bytes / a.size;
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < calls; ++i) {
    if (!client.send(message.data(), message.size(), 0, "vid_")) {
      std::fprintf(stderr, "send %llu refused\n", static_cast<unsigned long long>(i));
      return 1;
    }
  }
  const double sendSeconds = since(t0);
  if (!reported.waitFor(calls * a.size, 300s)) {
    std::fprintf(stderr, "the server reported %llu of %llu bytes\n",
                 static_cast<unsigned long long>(reported.value()),
                 static_cast<unsigned long long>(calls * a.size));
    return 1;
  }
  const double seconds = since(t0);
  std::printf("send_calls=%llu\nsend_seconds=%.3f\nsend_calls_per_s=%.0f\n",
              static_cast<unsigned long long>(calls), sendSeconds, calls / sendSeconds);
  std::printf("delivered_seconds=%.3f\ndelivered_mbps=%.1f\n", seconds,
              calls * a.size / seconds / 1e6);
  printStatistics(client);
  return 0;
}

int download(TavoQuicClient& client, Progress& received, const Args& a) {
  const auto t0 = Clock::now();
  if (!client.connect("127.0.0.1", a.port)) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  if (!received.waitFor(a.bytes, 300s)) {
    std::fprintf(stderr, "received %llu of %llu bytes\n",
                 static_cast<unsigned long long>(received.value()),
                 static_cast<unsigned long long>(a.bytes));
    return 1;
  }
  const double seconds = since(t0);
  std::printf("delivered_seconds=%.3f\ndelivered_mbps=%.1f\n", seconds, a.bytes / seconds / 1e6);
  printStatistics(client);
  return 0;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The path of each connection: the server itself, or a link emulator of
// its own (the emulator serves one client address) on the same port, so
// that the client's ticket, kept per host and port, applies to the next.
class Path {
 public:
  Path(uint16_t serverPort, uint32_t rttMs) : serverPort_(serverPort), rttMs_(rttMs) {}
  // The port to connect to; 0 when the emulator did not start.
  uint16_t fresh() {
    if (rttMs_ == 0) return serverPort_;
    tavo::linkemu::LinkEmulatorConfig config;
    config.serverPort = serverPort_;
    config.toServer.delayNs = config.toClient.delayNs = uint64_t(rttMs_) * 500'000;
    config.listenPort = port_;
    link_.reset();
    link_ = std::make_unique<tavo::linkemu::LinkEmulator>(config);
    std::string error;
    if (!link_->start(error)) {
      std::fprintf(stderr, "link emulator: %s\n", error.c_str());
      return 0;
    }
    port_ = link_->port();
    return port_;
  }

 private:
  uint16_t serverPort_;
  uint32_t rttMs_;
  uint16_t port_ = 0;
  std::unique_ptr<tavo::linkemu::LinkEmulator> link_;
};

// One connection from a fresh client object: milliseconds from connect()
// to the first echoed byte, or a negative value on failure. With a ticket
// file the client resumes from it, and waits for the server's new ticket to
// replace it before closing (a ticket's early data is taken once).
double firstEcho(uint16_t port, const std::string& logDir, const std::string& ticketFile,
                 const std::string& caFile) {
  Progress echoed;
  TavoQuicClient client(logDir.c_str(), "error", true, 0);
  client.setClientAsKinect();
  client.setCaCertificateFile(caFile.c_str());
  if (!ticketFile.empty()) client.setSessionTicketFile(ticketFile.c_str());
  if (!client.initialize()) return -1;
  client.registerCallback("imu_", [&](unsigned char*, size_t n) { echoed.add(n); });
  const std::string before = ticketFile.empty() ? "" : contents(ticketFile);
  std::vector<unsigned char> sample(64, 0x2a);
  const auto t0 = Clock::now();
  if (!client.connect("127.0.0.1", port) || !client.openStream("imu_") ||
      !client.send(sample.data(), sample.size(), 1, "imu_") || !echoed.waitFor(1, 10s))
    return -1;
  const double ms = since(t0) * 1000;
  for (auto until = Clock::now() + 2s; !ticketFile.empty() && Clock::now() < until;
       std::this_thread::sleep_for(1ms)) {
    if (contents(ticketFile) != before) break;
  }
  client.closeConnections();
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int firstEchoes(const Args& a, const std::string& logDir) {
  Path path(a.port, a.rttMs);
  const std::string tickets = logDir + "/tickets";
  std::vector<double> full, resumed;
  for (int i = 0; i < a.count; ++i) full.push_back(firstEcho(path.fresh(), logDir, "", a.caFile));
  // The first connection with the file only fills it.
  firstEcho(path.fresh(), logDir, tickets, a.caFile);
  for (int i = 0; i < a.count; ++i)
    resumed.push_back(firstEcho(path.fresh(), logDir, tickets, a.caFile));
  for (const auto* v : {&full, &resumed}) {
    if (std::any_of(v->begin(), v->end(), [](double ms) { return ms < 0; })) {
      std::fprintf(stderr, "a connection got no echo\n");
      return 1;
    }
  }
  std::printf("first_echo_full_ms=%.2f\nfirst_echo_resumed_ms=%.2f\n", median(full),
              median(resumed));
  std::printf("first_echo_full_min_ms=%.2f\nfirst_echo_resumed_min_ms=%.2f\n",
              *std::min_element(full.begin(), full.end()),
              *std::min_element(resumed.begin(), resumed.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a)) {
    std::fprintf(
        stderr,
        "usage: tavo_public_bench upload --port P --size S --bytes N\n"
        "       tavo_public_bench download --port P --bytes N\n"
        "       tavo_public_bench first-echo --port P --count N [--rtt-ms R] [--ca FILE]\n");
    return 2;
  }
  const std::string logDir =
      (std::filesystem::temp_directory_path() / ("tavo-public-bench-" + std::to_string(getpid())))
          .string();
  if (a.mode == "first-echo") {
    std::filesystem::create_directories(logDir);
    const int status = firstEchoes(a, logDir);
    std::filesystem::remove_all(logDir);
    return status;
  }
  Progress progress;
  CountReader counts(progress);
  int status = 1;
  {
    TavoQuicClient client(logDir.c_str(), "error", true, 0);
    client.setClientAsKinect();
    client.setCertificateValidation(false);  // handshakes are measured elsewhere
    if (!client.initialize()) {
      std::fprintf(stderr, "initialize failed\n");
      return 1;
    }
    client.registerCallback("vid_", [&](unsigned char* d, size_t n) { counts.feed(d, n); });
    client.registerCallback("", [&](unsigned char*, size_t n) { progress.add(n); });
    status = a.mode == "upload" ? upload(client, progress, a) : download(client, progress, a);
    client.closeConnections();
  }
  std::filesystem::remove_all(logDir);
  return status;
}
