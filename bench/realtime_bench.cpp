// A Kinect-like host streaming to the reference server in echo mode over the
// link emulator, through the library's public header only: "imu_" 1000
// messages/s of 64 bytes, "vid_" 60/s of 150 KB, "colr" 30/s of 200 KB,
// "dpth" 30/s of 300 KB and "occ_" 10/s of 50 KB, each message stamped with
// its number and send time. The path: 20 ms RTT, 0.5 % random loss each way,
// at 400, 200 and 100 Mbit/s towards the server (the echo's way back has
// twice the rate, so that it measures the way there). Each rate runs four
// cases:
//   "as before"  one unbounded FIFO per stream (no queue limit), equal
//                priorities: what the library did before it had queues;
//   "new"        the library's defaults (8 MiB Wait, "imu_" first, frames
//                next) with DropOldest on the frame streams, limited to one
//                frame each (the 8 MiB default holds seconds of frames when
//                the path carries half of what the host makes); CUBIC;
//   "new, bbr"   the same with the client's congestion control BBR;
//   "imu_ over datagrams"  "new" (CUBIC), with each IMU sample sent as one
//                DATAGRAM frame instead of on the reliable stream: a lost
//                sample stays lost ("lost" in its row), and none waits for
//                the retransmission of an older one.
// Per stream: delivered rate, round-trip latency p50/p99/max (a message not
// back by the end counts at its age then), dropped and refused messages; the
// client's peak memory (each case runs in a child process of its own); the
// link's use (upstream busy time over the run); the ratios of the two
// behaviours; and whether the targets are met. A PNG per case plots each
// stream's latency over time (Debian's gnuplot, when installed).
//
//   tavo_realtime_bench --server BINARY [--seconds S] [--out DIR] [--rates 400,200,100]
//                       [--loss PERCENT]   (0.5 by default)
//
// Threads: the parent only forks; each child runs one sender thread per
// stream, the emulator's loop and the library's engine threads.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LinkEmulator.h"
#include "TavoQuicClient.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quicclient::client::ConnectionStatistics;
using quicclient::client::OverflowPolicy;
using quicclient::client::StreamCounters;
using quicclient::client::TavoQuicClient;

constexpr uint64_t kOneWayDelayNs = 10'000'000;
constexpr double kRttMs = 20;
constexpr size_t kStamp = 12;  // message number (4 bytes), send time in ns (8 bytes)

// What a case runs; see the top of the file.
enum class Behaviour : uint8_t { AsBefore, New, NewBbr, ImuDatagrams };
constexpr Behaviour kBehaviours[] = {Behaviour::AsBefore, Behaviour::New, Behaviour::NewBbr,
                                     Behaviour::ImuDatagrams};

struct BehaviourName {
  const char* label;    // in the tables
  const char* fileTag;  // in the case's file names
};

BehaviourName nameOf(Behaviour b) {
  switch (b) {
    case Behaviour::AsBefore:
      return {"as before", "as-before"};
    case Behaviour::New:
      return {"new", "new"};
    case Behaviour::NewBbr:
      return {"new, bbr", "new-bbr"};
    case Behaviour::ImuDatagrams:
      return {"imu_ over datagrams", "imu-datagrams"};
  }
  return {"?", "unknown"};
}

const char* labelOf(Behaviour b) { return nameOf(b).label; }

struct StreamProfile {
  const char* name;
  double perSecond;
  size_t bytes;
  bool frames;  // a frame stream: DropOldest in the "new" behaviour
};

const StreamProfile kStreams[] = {
    {"imu_", 1000, 64, false},   {"vid_", 60, 150'000, true}, {"colr", 30, 200'000, true},
    {"dpth", 30, 300'000, true}, {"occ_", 10, 50'000, true},
};
constexpr size_t kStreamCount = sizeof kStreams / sizeof kStreams[0];

uint64_t nowNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// One stream's echo, parsed as it comes back on an engine thread: the
// stream's name, then whole messages; the latency of each from its stamp.
class EchoTrack {
 public:
  explicit EchoTrack(const StreamProfile& profile) : profile_(profile) {}

  // One echoed datagram: one whole message, no stream name ahead of it.
  void onDatagram(const unsigned char* data, size_t count) {
    const uint64_t now = nowNs();
    if (count < kStamp) return;
    uint32_t seq = 0;
    uint64_t sentNs = 0;
    std::memcpy(&seq, data, sizeof seq);
    std::memcpy(&sentNs, data + 4, sizeof sentNs);
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ += count;
    samples_.push_back({now, now - sentNs});
    lastSeq_ = seq;
  }

  void onEcho(const unsigned char* data, size_t count) {
    const uint64_t now = nowNs();
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ += count;
    while (count > 0) {
      const size_t whole = named_ ? profile_.bytes : 4;
      const size_t take = std::min(whole - at_, count);
      if (named_ && at_ < kStamp) {
        const size_t head = std::min(take, kStamp - at_);
        std::memcpy(stamp_ + at_, data, head);
      }
      at_ += take;
      data += take;
      count -= take;
      if (at_ < whole) break;
      at_ = 0;
      if (!named_) {
        named_ = true;
        continue;
      }
      uint64_t sentNs = 0;
      std::memcpy(&sentNs, stamp_ + 4, sizeof sentNs);
      samples_.push_back({now, now - sentNs});
      uint32_t seq = 0;
      std::memcpy(&seq, stamp_, sizeof seq);
      lastSeq_ = seq;
    }
  }

  struct Sample {
    uint64_t atNs;
    uint64_t latencyNs;
  };
  std::vector<Sample> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  uint64_t bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  // The number of the latest message back (-1: none).
  int64_t lastSeq() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.empty() ? -1 : int64_t(lastSeq_);
  }

 private:
  const StreamProfile& profile_;
  std::mutex mutex_;
  bool named_ = false;
  size_t at_ = 0;
  unsigned char stamp_[kStamp] = {};
  uint64_t bytes_ = 0;
  uint32_t lastSeq_ = 0;
  std::vector<Sample> samples_;
};

// What one case measured, as the child writes it and the parent reads it.
struct StreamResult {
  std::string name;
  uint64_t sent = 0, back = 0, dropped = 0, refused = 0;
  uint64_t lost = 0;                           // datagrams that never came back
  double mbps = 0, p50 = 0, p99 = 0, max = 0;  // delivered Mbit/s; latencies in ms
};
struct CaseResult {
  bool ok = false;
  std::string error;
  double peakMiB = 0, linkUse = 0, linkMbps = 0, limitsMiB = 0;
  uint64_t lostDatagrams = 0;
  // The client's own view of its connection at the end of the run.
  double srttMs = 0, cwndKiB = 0;
  uint64_t packetsSent = 0, packetsLost = 0, congestionEvents = 0;
  std::vector<StreamResult> streams;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

uint64_t peakResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

struct Options {
  std::string server;
  double seconds = 8;
  std::string out;
  std::vector<double> rates{400, 200, 100};
  double loss = 0.005;  // each way
};

// One case, in the child: emulator, client, senders, then the figures.
CaseResult runCase(const Options& o, uint16_t serverPort, const std::string& caFile, double rate,
                   Behaviour behaviour, const fs::path& dataPrefix) {
  CaseResult r;
  const bool newBehaviour = behaviour != Behaviour::AsBefore;
  const bool imuDatagrams = behaviour == Behaviour::ImuDatagrams;
  tavo::linkemu::LinkEmulatorConfig lc;
  lc.serverPort = serverPort;
  lc.toServer.rateMbps = rate;
  lc.toServer.delayNs = kOneWayDelayNs;
  lc.toServer.loss = o.loss;
  // About 1.5 bandwidth-delay products of drop-tail queue.
  lc.toServer.queueBytes = uint64_t(rate * 1e6 / 8 * 0.030);
  // The way back carries the echo, which is how latency is measured here,
  // not what the host sends: same delay and loss, and twice the rate, so
  // that the server's echo does not queue behind the path under test.
  lc.toClient = lc.toServer;
  lc.toClient.rateMbps = rate * 2;
  lc.toClient.queueBytes = lc.toServer.queueBytes * 2;
  lc.seed = 7;
  tavo::linkemu::LinkEmulator link(lc);
  if (!link.start(r.error)) return r;

  std::vector<std::unique_ptr<EchoTrack>> tracks;
  for (const auto& profile : kStreams) tracks.push_back(std::make_unique<EchoTrack>(profile));
  const fs::path logDir = dataPrefix.string() + "-client-log";
  TavoQuicClient client(logDir.c_str(), "error", true, 0);
  client.setClientAsKinect();
  client.setCaCertificateFile(caFile.c_str());
  for (size_t i = 0; i < kStreamCount; ++i) {
    EchoTrack* t = tracks[i].get();
    if (imuDatagrams && i == 0) {
      client.registerDatagramCallback(
          [t](unsigned char* data, size_t n) { t->onDatagram(data, n); });
    } else {
      client.registerCallback(kStreams[i].name,
                              [t](unsigned char* data, size_t n) { t->onEcho(data, n); });
    }
  }
  if (behaviour == Behaviour::NewBbr) client.setCongestionControl("bbr");
  uint64_t limits = 0;
  if (newBehaviour) {
    for (const auto& profile : kStreams) {
      if (profile.frames) {
        (void)client.setSendQueueLimit(profile.name, profile.bytes, OverflowPolicy::DropOldest);
        limits += profile.bytes;
      } else {
        limits += uint64_t{8} << 20;  // the default
      }
    }
  } else {
    (void)client.setSendQueueLimit("", UINT64_MAX, OverflowPolicy::Wait);
    for (const auto& profile : kStreams) (void)client.setStreamPriority(profile.name, 0x7FFF);
  }
  r.limitsMiB = double(limits) / (1 << 20);
  if (!client.initialize() || !client.connect("127.0.0.1", link.port())) {
    r.error = "initialize or connect failed";
    return r;
  }
  for (auto until = Clock::now() + 10s; !client.isConnected() && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  if (!client.isConnected()) {
    r.error = "no handshake within 10 s";
    return r;
  }
  if (imuDatagrams && client.getMaxDatagramSize() < kStreams[0].bytes) {
    r.error = "the server takes no datagrams of 64 bytes";
    return r;
  }
  for (const auto& profile : kStreams) {
    if (imuDatagrams && &profile == &kStreams[0]) continue;
    if (!client.openStream(profile.name)) {
      r.error = std::string("openStream ") + profile.name + " failed";
      return r;
    }
  }
  const auto busyBefore = link.counters().toServer.link.busyNs;
  const uint64_t startNs = nowNs();
  const uint64_t endNs = startNs + uint64_t(o.seconds * 1e9);
  std::vector<uint64_t> sentCount(kStreamCount, 0);
  std::vector<std::thread> senders;
  for (size_t i = 0; i < kStreamCount; ++i) {
    senders.emplace_back([&, i] {
      const StreamProfile& profile = kStreams[i];
      std::vector<unsigned char> message(profile.bytes, 0x5A);
      const auto interval = std::chrono::nanoseconds(uint64_t(1e9 / profile.perSecond));
      auto next = Clock::now();
      for (uint32_t seq = 0; nowNs() < endNs; ++seq) {
        const uint64_t stampNs = nowNs();
        std::memcpy(message.data(), &seq, 4);
        std::memcpy(message.data() + 4, &stampNs, 8);
        const bool taken = imuDatagrams && i == 0
                               ? client.sendDatagram(message.data(), message.size())
                               : client.send(message.data(), message.size(), 0, profile.name);
        if (taken) ++sentCount[i];
        next += interval;
        std::this_thread::sleep_until(next);
      }
    });
  }
  for (auto& t : senders) t.join();
  const uint64_t busyNs = link.counters().toServer.link.busyNs - busyBefore;
  const double runSeconds = double(nowNs() - startNs) / 1e9;
  // What is on its way may still come back, for a while.
  std::this_thread::sleep_for(2s);
  const uint64_t doneNs = nowNs();
  r.peakMiB = double(peakResidentBytes()) / (1 << 20);
  r.linkUse = double(busyNs) / (runSeconds * 1e9);
  const auto counters = link.counters();
  r.linkMbps = r.linkUse * rate;
  r.lostDatagrams = counters.toServer.link.totalDropped() + counters.toClient.link.totalDropped();
  ConnectionStatistics stats{};
  if (client.getConnectionStatistics(&stats)) {
    r.srttMs = stats.smoothedRttUs / 1e3;
    r.cwndKiB = double(stats.congestionWindowBytes) / 1024;
    r.packetsSent = stats.packetsSent;
    r.packetsLost = stats.packetsLost;
    r.congestionEvents = stats.congestionEvents;
  }

  for (size_t i = 0; i < kStreamCount; ++i) {
    const StreamProfile& profile = kStreams[i];
    StreamResult s;
    const bool datagrams = imuDatagrams && i == 0;
    s.name = datagrams ? "imu_dgram" : profile.name;
    s.sent = sentCount[i];
    StreamCounters c{};
    if (!datagrams && client.getStreamCounters(profile.name, &c)) {
      s.dropped = c.messagesDropped;
      s.refused = c.messagesRefused;
    }
    const auto samples = tracks[i]->samples();
    s.back = samples.size();
    // A datagram not back was lost on the path (or dropped by a full
    // queue on the way): it never comes, so it has no latency.
    if (datagrams) s.lost = s.sent > s.back ? s.sent - s.back : 0;
    std::vector<double> ms;
    std::ofstream data(dataPrefix.string() + "-" + profile.name + ".dat");
    for (const auto& x : samples) {
      ms.push_back(double(x.latencyNs) / 1e6);
      data << double(x.atNs - startNs) / 1e9 << ' ' << double(x.latencyNs) / 1e6 << '\n';
    }
    // Messages sent, neither dropped nor back: at least as late as their
    // age at the end. The senders keep an even pace, so their send times
    // are spread over the gap after the last one back.
    const uint64_t missing =
        s.sent > s.back + s.dropped + s.lost ? s.sent - s.back - s.dropped - s.lost : 0;
    for (uint64_t k = 0; k < missing; ++k) {
      const double sentAt =
          std::max(double(endNs) - double(k) * 1e9 / profile.perSecond, double(startNs));
      ms.push_back((double(doneNs) - sentAt) / 1e6);
    }
    s.p50 = percentile(ms, 0.50);
    s.p99 = percentile(ms, 0.99);
    s.max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    s.mbps = double(tracks[i]->bytes()) * 8 / runSeconds / 1e6;
    r.streams.push_back(s);
  }
  link.stop();
  r.ok = true;
  return r;
}

void writeResult(const CaseResult& r, const fs::path& file) {
  std::ofstream out(file);
  out << (r.ok ? 1 : 0) << ' ' << r.peakMiB << ' ' << r.linkUse << ' ' << r.linkMbps << ' '
      << r.limitsMiB << ' ' << r.lostDatagrams << ' ' << r.srttMs << ' ' << r.cwndKiB << ' '
      << r.packetsSent << ' ' << r.packetsLost << ' ' << r.congestionEvents << '\n'
      << (r.error.empty() ? "-" : r.error) << '\n';
  for (const auto& s : r.streams)
    out << s.name << ' ' << s.sent << ' ' << s.back << ' ' << s.dropped << ' ' << s.refused << ' '
        << s.lost << ' ' << s.mbps << ' ' << s.p50 << ' ' << s.p99 << ' ' << s.max << '\n';
}

CaseResult readResult(const fs::path& file) {
  CaseResult r;
  std::ifstream in(file);
  int ok = 0;
  if (!(in >> ok >> r.peakMiB >> r.linkUse >> r.linkMbps >> r.limitsMiB >> r.lostDatagrams >>
        r.srttMs >> r.cwndKiB >> r.packetsSent >> r.packetsLost >> r.congestionEvents)) {
    r.error = "the case wrote no result";
    return r;
  }
  r.ok = ok != 0;
  in.ignore();
  std::getline(in, r.error);
  StreamResult s;
  while (in >> s.name >> s.sent >> s.back >> s.dropped >> s.refused >> s.lost >> s.mbps >> s.p50 >>
         s.p99 >> s.max)
    r.streams.push_back(s);
  return r;
}

// Runs runCase in a child, so that each case's peak memory is its own.
CaseResult forkCase(const Options& o, uint16_t port, const std::string& ca, double rate,
                    Behaviour behaviour, const fs::path& prefix) {
  const fs::path result = prefix.string() + ".result";
  fs::remove(result);  // a child that dies writes none: no row of an earlier run
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    // The library's own chatter goes to the case's log, not the table.
    const int fd = ::open((prefix.string() + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    writeResult(runCase(o, port, ca, rate, behaviour, prefix), result);
    std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return readResult(result);
}

// The reference server in echo mode, as a child process, with the named
// congestion control for its echo (which is half of each round trip).
struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string ca;

  bool start(const std::string& binary, const fs::path& dir, const char* cc) {
    const fs::path ready = dir / "server.ready";
    const std::string certs = (dir / "certs").string();
    fs::remove(ready);  // a ready file of an earlier run names an old port
    pid = fork();
    if (pid == 0) {
      const int fd = ::open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl(binary.c_str(), binary.c_str(), "--port", "0", "--mode", "echo", "--ready-file",
            ready.c_str(), "--state-dir", certs.c_str(), "--cc", cc, static_cast<char*>(nullptr));
      _exit(127);
    }
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      std::ifstream in(ready);
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("quic=", 0) == 0) port = uint16_t(std::stoi(line.substr(5)));
      if (port != 0) {
        ca = certs + "/ca.pem";
        return true;
      }
    }
    return false;
  }
  ~Server() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

double frameIntervalMs(const std::string& name) {
  for (const auto& profile : kStreams)
    if (name == profile.name) return 1000.0 / profile.perSecond;
  return 0;
}

void printCase(const char* label, const CaseResult& r) {
  std::printf(
      "  %s: client peak RSS %.1f MiB, upstream link use %.1f %% (%.1f Mbit/s), %llu "
      "datagrams lost or dropped on the link\n",
      label, r.peakMiB, r.linkUse * 100, r.linkMbps, (unsigned long long)r.lostDatagrams);
  std::printf(
      "    client's connection: smoothed RTT %.1f ms, window %.0f KiB, %llu packets sent, %llu "
      "lost (%.2f %%), %llu congestion events\n",
      r.srttMs, r.cwndKiB, (unsigned long long)r.packetsSent, (unsigned long long)r.packetsLost,
      r.packetsSent ? 100.0 * double(r.packetsLost) / double(r.packetsSent) : 0.0,
      (unsigned long long)r.congestionEvents);
  std::printf("    %-9s %8s %8s %8s %8s %8s %10s %9s %9s %9s\n", "", "sent", "back", "dropped",
              "refused", "lost", "Mbit/s", "p50 ms", "p99 ms", "max ms");
  for (const auto& s : r.streams)
    std::printf("    %-9s %8llu %8llu %8llu %8llu %8llu %10.2f %9.1f %9.1f %9.1f\n", s.name.c_str(),
                (unsigned long long)s.sent, (unsigned long long)s.back,
                (unsigned long long)s.dropped, (unsigned long long)s.refused,
                (unsigned long long)s.lost, s.mbps, s.p50, s.p99, s.max);
}

void printRatios(const char* what, const CaseResult& before, const CaseResult& now) {
  std::printf("  %s: peak RSS %.2f, link use %.2f\n", what,
              now.peakMiB / std::max(before.peakMiB, 1e-9),
              now.linkUse / std::max(before.linkUse, 1e-9));
  for (size_t i = 0; i < now.streams.size() && i < before.streams.size(); ++i) {
    const auto& a = before.streams[i];
    const auto& b = now.streams[i];
    std::printf("    %-9s delivered %.2f, p50 %.3f, p99 %.3f\n", b.name.c_str(),
                b.mbps / std::max(a.mbps, 1e-9), b.p50 / std::max(a.p50, 1e-9),
                b.p99 / std::max(a.p99, 1e-9));
  }
}

void target(bool met, const std::string& what) {
  std::printf("  [%s] %s\n", met ? "met" : "NOT met", what.c_str());
}

void checkTargets(double rate, const CaseResult& r) {
  char text[256];
  if (rate == 100) {
    for (const auto& s : r.streams) {
      if (s.name == "imu_") {
        std::snprintf(text, sizeof text, "100 Mbit/s: imu_ p99 %.1f ms <= RTT + 15 ms", s.p99);
        target(s.p99 <= kRttMs + 15, text);
      } else {
        const double bound = kRttMs + 3 * frameIntervalMs(s.name);
        std::snprintf(text, sizeof text, "100 Mbit/s: %s p99 %.1f ms <= RTT + 3 frames (%.0f ms)",
                      s.name.c_str(), s.p99, bound);
        target(s.p99 <= bound, text);
      }
    }
    std::snprintf(text, sizeof text, "100 Mbit/s: client peak %.1f MiB <= limits %.1f MiB + 32 MiB",
                  r.peakMiB, r.limitsMiB);
    target(r.peakMiB <= r.limitsMiB + 32, text);
    std::snprintf(text, sizeof text, "100 Mbit/s: link use %.1f %% >= 90 %%", r.linkUse * 100);
    target(r.linkUse >= 0.9, text);
  } else if (rate == 400) {
    uint64_t dropped = 0;
    double worst = 0;
    for (const auto& s : r.streams) {
      dropped += s.dropped + s.refused;
      worst = std::max(worst, s.p99);
    }
    std::snprintf(text, sizeof text, "400 Mbit/s: nothing dropped (%llu)",
                  (unsigned long long)dropped);
    target(dropped == 0, text);
    std::snprintf(text, sizeof text, "400 Mbit/s: every p99 <= RTT + 10 ms (worst %.1f ms)", worst);
    target(worst <= kRttMs + 10, text);
  }
}

// One PNG per case: each stream's latency over time.
void plot(const fs::path& prefix, const std::string& title) {
  const fs::path script = prefix.string() + ".gp";
  {
    std::ofstream gp(script);
    gp << "set terminal png size 1200,700\n"
       << "set output '" << prefix.string() << ".png'\n"
       << "set title '" << title << "'\n"
       << "set xlabel 'time (s)'\nset ylabel 'round trip (ms)'\nset logscale y\n"
       << "set key outside right\nplot ";
    for (size_t i = 0; i < kStreamCount; ++i) {
      gp << (i ? ", " : "") << "'" << prefix.string() << "-" << kStreams[i].name
         << ".dat' using 1:2 with points pointtype 7 pointsize 0.3 title '" << kStreams[i].name
         << "'";
    }
    gp << "\n";
  }
  const std::string command = "gnuplot '" + script.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) == 0) {
    std::printf("  plot: %s.png\n", prefix.c_str());
  } else {
    std::printf("  (no plot: gnuplot is not installed or failed)\n");
  }
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return false;
    ++i;
    if (a == "--server") {
      o.server = v;
    } else if (a == "--seconds") {
      o.seconds = std::atof(v);
    } else if (a == "--loss") {
      o.loss = std::atof(v) / 100;
    } else if (a == "--out") {
      o.out = v;
    } else if (a == "--rates") {
      o.rates.clear();
      std::stringstream list(v);
      for (std::string item; std::getline(list, item, ',');)
        o.rates.push_back(std::atof(item.c_str()));
    } else {
      return false;
    }
  }
  return !o.server.empty() && o.seconds > 0 && !o.rates.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: tavo_realtime_bench --server BINARY [--seconds S] [--out DIR] "
                 "[--rates 400,200,100] [--loss PERCENT]\n");
    return 2;
  }
  fs::path out = o.out;
  if (out.empty()) {
    std::string pattern = (fs::temp_directory_path() / "tavo-realtime-XXXXXX").string();
    out = mkdtemp(pattern.data());
  }
  fs::create_directories(out);
  out = fs::absolute(out);
  // The BBR case talks to a server whose echo uses BBR too: a CUBIC echo
  // under this loss would cap every round trip at what CUBIC carries.
  Server cubic, bbr;
  for (auto [server, cc] : {std::pair{&cubic, "cubic"}, std::pair{&bbr, "bbr"}}) {
    const fs::path dir = out / (std::string("server-") + cc);
    fs::create_directories(dir);
    if (!server->start(o.server, dir, cc)) {
      std::fprintf(stderr, "could not start %s (see %s)\n", o.server.c_str(),
                   (dir / "server.log").c_str());
      return 1;
    }
  }
  std::printf(
      "== Kinect-like host to the echo server over the link emulator: %.0f ms RTT, "
      "%.1f %% loss each way, %.0f s a case; files in %s\n",
      kRttMs, o.loss * 100, o.seconds, out.c_str());
  int failed = 0;
  for (double rate : o.rates) {
    std::printf("\n== %.0f Mbit/s each way (the host makes about 210 Mbit/s)\n", rate);
    std::map<Behaviour, CaseResult> results;
    for (Behaviour b : kBehaviours) {
      const char* label = labelOf(b);
      const fs::path prefix = out / (std::to_string(int(rate)) + "mbit-" + nameOf(b).fileTag);
      const Server& server = b == Behaviour::NewBbr ? bbr : cubic;
      CaseResult& r = results[b] = forkCase(o, server.port, server.ca, rate, b, prefix);
      if (!r.ok) {
        std::printf("  %s: failed: %s\n", label, r.error.c_str());
        ++failed;
        continue;
      }
      printCase(label, r);
      plot(prefix, std::to_string(int(rate)) + " Mbit/s, " + label);
    }
    const auto both = [&](Behaviour a, Behaviour b) { return results[a].ok && results[b].ok; };
    if (both(Behaviour::AsBefore, Behaviour::New))
      printRatios("new / as before", results[Behaviour::AsBefore], results[Behaviour::New]);
    if (both(Behaviour::New, Behaviour::NewBbr))
      printRatios("bbr / cubic", results[Behaviour::New], results[Behaviour::NewBbr]);
    if (both(Behaviour::New, Behaviour::ImuDatagrams))
      printRatios("imu_ over datagrams / on its stream", results[Behaviour::New],
                  results[Behaviour::ImuDatagrams]);
    for (Behaviour b : {Behaviour::New, Behaviour::NewBbr}) {
      if (!results[b].ok || (rate != 100 && rate != 400)) continue;
      std::printf("  targets, %s:\n", labelOf(b));
      checkTargets(rate, results[b]);
    }
  }
  return failed ? 1 : 0;
}
