// A Kinect-like host streaming to the reference server in stamp mode over
// the link emulator, through the library's public header only: "imu_" 1000
// messages/s of 64 bytes, "vid_" 60/s of 150 KB, "colr" 30/s of 200 KB,
// "dpth" 30/s of 300 KB and "occ_" 10/s of 50 KB, each message stamped with
// its number, its length and its send time. The server reads the stamps and
// records when each message is whole there; host and server share
// CLOCK_MONOTONIC, so that is the one-way delay from send() to the server's
// application, which the server reports at the end of each case (a stream
// named "rpt_"). The path: 20 ms RTT, 0.5 % random loss each way, at 400,
// 200 and 100 Mbit/s each way. Each rate runs, for each congestion
// controller of ngtcp2 0.12 (CUBIC, BBR, BBR2; the server's side carries
// only acknowledgements and uses CUBIC):
//   "as before"  one unbounded FIFO per stream (no queue limit), equal
//                priorities: what the library did before it had queues
//                (CUBIC only);
//   "new"        the library's defaults (8 MiB Wait, "imu_" first, frames
//                next) with DropOldest and a delivery deadline on each
//                frame stream (the frame's lower bound: RTT/2 plus its
//                serialisation at a third of the link);
//   "imu_ over datagrams"  "new", with each IMU sample sent as one DATAGRAM
//                frame instead of on the reliable stream: a lost sample
//                stays lost ("lost" in its row), and none waits for the
//                retransmission of an older one.
// Per stream: sent, delivered, dropped (full queue or deadline), refused,
// delivered rate, one-way p50/p99/max (a message neither delivered nor
// dropped counts at its age at the end) beside its lower bound; per case the
// client's peak memory (each case runs in a child process of its own), the
// link's use, the share of the client's datagrams the link lost (at random
// or to its full queue) and the link's queue delay; and whether the targets
// are met. A PNG per case plots each stream's one-way delay over time with
// the deadlines drawn (Debian's gnuplot, when installed).
//
//   tavo_realtime_bench --server BINARY [--seconds S] [--out DIR] [--rates 400,200,100]
//                       [--loss PERCENT] [--controllers cubic,bbr,bbr2] [--deadline-ms D]
// (--deadline-ms gives every frame stream the deadline D instead of its bound.)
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
#include <cstdarg>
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
// Message number (4 bytes), whole length (4), send time in ns (8); little-endian.
constexpr size_t kStamp = 16;
// The frame streams' queue limit under "new": the deadline does the rest.
constexpr uint64_t kFrameQueueLimit = uint64_t{2} << 20;

// What a case runs; see the top of the file.
enum class Behaviour : uint8_t { AsBefore, New, ImuDatagrams };

struct Case {
  Behaviour behaviour;
  std::string cc;  // the client's congestion control

  std::string label() const {
    switch (behaviour) {
      case Behaviour::AsBefore:
        return "as before, " + cc;
      case Behaviour::New:
        return "new, " + cc;
      case Behaviour::ImuDatagrams:
        return "imu_ over datagrams, " + cc;
    }
    return "?";
  }
  std::string fileTag() const {
    switch (behaviour) {
      case Behaviour::AsBefore:
        return "as-before-" + cc;
      case Behaviour::New:
        return "new-" + cc;
      case Behaviour::ImuDatagrams:
        return "imu-datagrams-" + cc;
    }
    return "unknown";
  }
};

struct StreamProfile {
  const char* name;
  double perSecond;
  size_t bytes;
  bool frames;  // a frame stream: DropOldest and a deadline in the "new" behaviour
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

// The time a message of this many bytes takes on its own at rate Mbit/s.
double serialisationMs(double bytes, double rateMbps) { return bytes * 8 / (rateMbps * 1e3); }

// How late a message of the stream can be at best, in ms: RTT/2, plus its
// serialisation at its share of the link (the three big frame streams share
// it equally; "imu_" goes first, behind at most one packet), plus one
// retransmission (about an RTT) when at least 1 % of the messages meet a
// loss: a frame in any of its packets, a sample on its stream in its own
// or one sent up to an RTT before it (which it waits behind).
double boundMs(const StreamProfile& profile, double rateMbps, double loss, bool datagram) {
  const double packets = std::ceil(double(profile.bytes) / 1200.0);
  double ms = kRttMs / 2;
  double meetLoss = 0;
  if (profile.frames) {
    ms += serialisationMs(double(profile.bytes), rateMbps / 3);
    meetLoss = 1 - std::pow(1 - loss, packets);
  } else {
    ms += serialisationMs(1500, rateMbps);
    const double behind = datagram ? 1 : 1 + profile.perSecond * kRttMs / 1e3;
    meetLoss = datagram ? 0 : 1 - std::pow(1 - loss, behind);
  }
  return ms + (meetLoss >= 0.01 ? kRttMs : 0);
}

// The frame stream's deadline under "new": its bound without a loss (RTT/2
// and its serialisation at a third of the link), the time it may wait in
// the library's queue before it is not worth sending.
uint32_t deadlineMs(const StreamProfile& profile, double rateMbps, int chosen) {
  if (!profile.frames) return 0;
  if (chosen >= 0) return uint32_t(chosen);
  return uint32_t(std::lround(kRttMs / 2 + serialisationMs(double(profile.bytes), rateMbps / 3)));
}

const StreamProfile* profileOf(const std::string& name) {
  for (const auto& profile : kStreams)
    if (name == profile.name) return &profile;
  return nullptr;
}

// What the server reports of one stream: each message's number, send time
// and one-way delay.
struct OneWay {
  struct Message {
    uint32_t number;
    uint64_t sentNs;
    uint64_t delayNs;
  };
  uint64_t count = 0;
  double p50 = 0, p99 = 0, max = 0;  // the server's own figures, ms
  std::vector<Message> messages;
};

// Collects the server's report ("stream NAME COUNT P50 P99 MAX", then a line
// per message, then "end") as it arrives on an engine thread.
class ReportReader {
 public:
  void onBytes(const unsigned char* data, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(reinterpret_cast<const char*>(data), count);
    if (text_.size() >= 4 && text_.compare(text_.size() - 4, 4, "end\n") == 0) done_ = true;
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  // By stream name.
  std::map<std::string, OneWay> parse() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, OneWay> out;
    std::istringstream in(text_);
    std::string line;
    OneWay* current = nullptr;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      if (line.rfind("stream ", 0) == 0) {
        std::string word, name;
        uint64_t p50 = 0, p99 = 0, max = 0;
        fields >> word >> name;
        current = &out[name];
        fields >> current->count >> p50 >> p99 >> max;
        current->p50 = double(p50) / 1e6;
        current->p99 = double(p99) / 1e6;
        current->max = double(max) / 1e6;
      } else if (current != nullptr && line != "end") {
        OneWay::Message m{};
        if (fields >> m.number >> m.sentNs >> m.delayNs) current->messages.push_back(m);
      }
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  bool done_ = false;
};

// What one case measured, as the child writes it and the parent reads it.
struct StreamResult {
  std::string name;
  uint64_t sent = 0, delivered = 0, dropped = 0, refused = 0;
  uint64_t lost = 0;                           // datagrams that never arrived
  double mbps = 0, p50 = 0, p99 = 0, max = 0;  // delivered Mbit/s; one-way delays in ms
  double bound = 0, deadline = 0;              // ms
  uint64_t pastDeadline = 0;                   // delivered later than deadline + RTT
};
struct CaseResult {
  bool ok = false;
  std::string error;
  double peakMiB = 0, linkUse = 0, linkMbps = 0, limitsMiB = 0;
  // The client's datagrams the link lost at random and to its full queue,
  // as shares of those offered; the link's queue delay, mean and max, ms.
  double randomLoss = 0, queueLoss = 0, queueMeanMs = 0, queueMaxMs = 0;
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
  std::vector<std::string> controllers{"cubic", "bbr", "bbr2"};
  double loss = 0.005;  // each way
  int deadlineMs = -1;  // the frame streams' deadline; -1: each frame's own bound
};

tavo::linkemu::LinkEmulatorConfig linkConfig(const Options& o, uint16_t serverPort, double rate) {
  tavo::linkemu::LinkEmulatorConfig lc;
  lc.serverPort = serverPort;
  lc.toServer.rateMbps = rate;
  lc.toServer.delayNs = kOneWayDelayNs;
  lc.toServer.loss = o.loss;
  // About 1.5 bandwidth-delay products of drop-tail queue.
  lc.toServer.queueBytes = uint64_t(rate * 1e6 / 8 * 0.030);
  lc.toClient = lc.toServer;  // acknowledgements and the report
  lc.seed = 7;
  return lc;
}

// Sets the case's queue limits, deadlines and priorities; returns the sum
// of the limits in bytes.
uint64_t configure(TavoQuicClient& client, const Case& c, double rate, int chosenDeadline) {
  if (c.behaviour == Behaviour::AsBefore) {
    (void)client.setSendQueueLimit("", UINT64_MAX, OverflowPolicy::Wait);
    for (const auto& profile : kStreams) (void)client.setStreamPriority(profile.name, 0x7FFF);
    return 0;
  }
  uint64_t limits = 0;
  for (const auto& profile : kStreams) {
    if (profile.frames) {
      (void)client.setSendQueueLimit(profile.name, kFrameQueueLimit, OverflowPolicy::DropOldest);
      (void)client.setStreamDeadline(profile.name, deadlineMs(profile, rate, chosenDeadline));
      limits += kFrameQueueLimit;
    } else {
      limits += uint64_t{8} << 20;  // the default
    }
  }
  return limits;
}

// Asks the server for its report on a stream of its own and waits for it.
bool fetchReport(TavoQuicClient& client, ReportReader& report) {
  if (!client.openStream("rpt_")) return false;
  unsigned char ask = '?';
  if (!client.send(&ask, 1, 0, "rpt_")) return false;
  for (auto until = Clock::now() + 20s; !report.done() && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  return report.done();
}

// One stream's row from what the server reported and the client counted.
struct RunTimes {
  uint64_t startNs, endNs, doneNs;  // the senders' start and end; when the report was asked for
  double runSeconds;
};
StreamResult streamRow(const StreamProfile& profile, StreamResult s, const StreamCounters& c,
                       const OneWay& oneWay, const RunTimes& t, const fs::path& dataFile) {
  const bool datagrams = s.name == "imu_dgram";
  const uint64_t startNs = t.startNs, endNs = t.endNs, doneNs = t.doneNs;
  const double runSeconds = t.runSeconds;
  s.dropped = c.messagesDropped;
  s.refused = c.messagesRefused;
  s.delivered = oneWay.messages.size();
  if (datagrams) s.lost = s.sent > s.delivered ? s.sent - s.delivered : 0;
  std::vector<double> ms;
  std::ofstream data(dataFile);
  for (const auto& m : oneWay.messages) {
    const double delay = double(m.delayNs) / 1e6;
    ms.push_back(delay);
    data << double(m.sentNs - std::min(m.sentNs, startNs)) / 1e9 << ' ' << delay << '\n';
    if (s.deadline > 0 && delay > s.deadline + kRttMs) ++s.pastDeadline;
  }
  // Messages sent, neither dropped nor delivered: at least as late as their
  // age at the end. The senders keep an even pace, so their send times are
  // spread over the gap before the end.
  const uint64_t accounted = s.delivered + s.dropped + s.lost;
  for (uint64_t k = 0; s.sent > accounted && k < s.sent - accounted; ++k) {
    const double sentAt =
        std::max(double(endNs) - double(k) * 1e9 / profile.perSecond, double(startNs));
    ms.push_back((double(doneNs) - sentAt) / 1e6);
  }
  s.p50 = percentile(ms, 0.50);
  s.p99 = percentile(ms, 0.99);
  s.max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  s.mbps = double(s.delivered) * double(profile.bytes) * 8 / runSeconds / 1e6;
  return s;
}

void linkFigures(const tavo::linkemu::EmulatorCounters& counters, CaseResult& r) {
  using tavo::linkemu::Fate;
  const auto& up = counters.toServer.link;
  const double offered = double(std::max<uint64_t>(up.offered, 1));
  r.randomLoss = double(up.droppedBy(Fate::kRandomLoss)) / offered;
  r.queueLoss = double(up.droppedBy(Fate::kQueueFull)) / offered;
  r.queueMeanMs = double(up.queueDelayTotalNs) / double(std::max<uint64_t>(up.delivered, 1)) / 1e6;
  r.queueMaxMs = double(up.queueDelayMaxNs) / 1e6;
}

// Sends each stream's messages at its pace until endNs; returns how many
// send() took per stream.
std::vector<uint64_t> runSenders(TavoQuicClient& client, bool imuDatagrams, uint64_t endNs) {
  std::vector<uint64_t> sentCount(kStreamCount, 0);
  std::vector<std::thread> senders;
  for (size_t i = 0; i < kStreamCount; ++i) {
    senders.emplace_back([&, i] {
      const StreamProfile& profile = kStreams[i];
      std::vector<unsigned char> message(profile.bytes, 0x5A);
      const uint32_t length = uint32_t(profile.bytes);
      std::memcpy(message.data() + 4, &length, 4);
      const auto interval = std::chrono::nanoseconds(uint64_t(1e9 / profile.perSecond));
      auto next = Clock::now();
      for (uint32_t seq = 0; nowNs() < endNs; ++seq) {
        const uint64_t stampNs = nowNs();
        std::memcpy(message.data(), &seq, 4);
        std::memcpy(message.data() + 8, &stampNs, 8);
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
  return sentCount;
}

// One case, in the child: emulator, client, senders, the server's report,
// then the figures.
CaseResult runCase(const Options& o, uint16_t serverPort, const std::string& caFile, double rate,
                   const Case& c, const fs::path& dataPrefix) {
  CaseResult r;
  const bool imuDatagrams = c.behaviour == Behaviour::ImuDatagrams;
  tavo::linkemu::LinkEmulator link(linkConfig(o, serverPort, rate));
  if (!link.start(r.error)) return r;

  ReportReader report;
  const fs::path logDir = dataPrefix.string() + "-client-log";
  TavoQuicClient client(logDir.c_str(), "error", true, 0);
  client.setClientAsKinect();
  client.setCaCertificateFile(caFile.c_str());
  client.registerCallback("rpt_",
                          [&report](unsigned char* data, size_t n) { report.onBytes(data, n); });
  (void)client.setCongestionControl(c.cc.c_str());
  r.limitsMiB = double(configure(client, c, rate, o.deadlineMs)) / (1 << 20);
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
  const std::vector<uint64_t> sentCount = runSenders(client, imuDatagrams, endNs);
  const uint64_t busyNs = link.counters().toServer.link.busyNs - busyBefore;
  const double runSeconds = double(nowNs() - startNs) / 1e9;
  r.peakMiB = double(peakResidentBytes()) / (1 << 20);
  // What is on its way may still arrive, for a while.
  std::this_thread::sleep_for(2s);
  const uint64_t doneNs = nowNs();
  linkFigures(link.counters(), r);
  r.linkUse = double(busyNs) / (runSeconds * 1e9);
  r.linkMbps = r.linkUse * rate;
  ConnectionStatistics stats{};
  if (client.getConnectionStatistics(&stats)) {
    r.srttMs = stats.smoothedRttUs / 1e3;
    r.cwndKiB = double(stats.congestionWindowBytes) / 1024;
    r.packetsSent = stats.packetsSent;
    r.packetsLost = stats.packetsLost;
    r.congestionEvents = stats.congestionEvents;
  }
  if (!fetchReport(client, report)) {
    r.error = "no report from the server within 20 s";
    return r;
  }
  const auto oneWay = report.parse();
  for (size_t i = 0; i < kStreamCount; ++i) {
    const StreamProfile& profile = kStreams[i];
    const bool datagrams = imuDatagrams && i == 0;
    StreamCounters counters{};
    if (!datagrams) (void)client.getStreamCounters(profile.name, &counters);
    const auto found = oneWay.find(datagrams ? "dgrm" : profile.name);
    StreamResult s;
    s.name = datagrams ? "imu_dgram" : profile.name;
    s.sent = sentCount[i];
    s.deadline = c.behaviour == Behaviour::New ? deadlineMs(profile, rate, o.deadlineMs) : 0;
    s.bound = boundMs(profile, rate, o.loss, datagrams);
    r.streams.push_back(streamRow(
        profile, s, counters, found == oneWay.end() ? OneWay{} : found->second,
        {startNs, endNs, doneNs, runSeconds}, dataPrefix.string() + "-" + profile.name + ".dat"));
  }
  link.stop();
  r.ok = true;
  return r;
}

void writeResult(const CaseResult& r, const fs::path& file) {
  std::ofstream out(file);
  out << (r.ok ? 1 : 0) << ' ' << r.peakMiB << ' ' << r.linkUse << ' ' << r.linkMbps << ' '
      << r.limitsMiB << ' ' << r.randomLoss << ' ' << r.queueLoss << ' ' << r.queueMeanMs << ' '
      << r.queueMaxMs << ' ' << r.srttMs << ' ' << r.cwndKiB << ' ' << r.packetsSent << ' '
      << r.packetsLost << ' ' << r.congestionEvents << '\n'
      << (r.error.empty() ? "-" : r.error) << '\n';
  for (const auto& s : r.streams)
    out << s.name << ' ' << s.sent << ' ' << s.delivered << ' ' << s.dropped << ' ' << s.refused
        << ' ' << s.lost << ' ' << s.mbps << ' ' << s.p50 << ' ' << s.p99 << ' ' << s.max << ' '
        << s.bound << ' ' << s.deadline << ' ' << s.pastDeadline << '\n';
}

CaseResult readResult(const fs::path& file) {
  CaseResult r;
  std::ifstream in(file);
  int ok = 0;
  if (!(in >> ok >> r.peakMiB >> r.linkUse >> r.linkMbps >> r.limitsMiB >> r.randomLoss >>
        r.queueLoss >> r.queueMeanMs >> r.queueMaxMs >> r.srttMs >> r.cwndKiB >> r.packetsSent >>
        r.packetsLost >> r.congestionEvents)) {
    r.error = "the case wrote no result";
    return r;
  }
  r.ok = ok != 0;
  in.ignore();
  std::getline(in, r.error);
  StreamResult s;
  while (in >> s.name >> s.sent >> s.delivered >> s.dropped >> s.refused >> s.lost >> s.mbps >>
         s.p50 >> s.p99 >> s.max >> s.bound >> s.deadline >> s.pastDeadline)
    r.streams.push_back(s);
  return r;
}

// Runs runCase in a child, so that each case's peak memory is its own.
CaseResult forkCase(const Options& o, uint16_t port, const std::string& ca, double rate,
                    const Case& c, const fs::path& prefix) {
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
    writeResult(runCase(o, port, ca, rate, c, prefix), result);
    std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return readResult(result);
}

// The reference server in stamp mode, as a child process.
struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string ca;

  bool start(const std::string& binary, const fs::path& dir) {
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
      execl(binary.c_str(), binary.c_str(), "--port", "0", "--mode", "stamp", "--ready-file",
            ready.c_str(), "--state-dir", certs.c_str(), static_cast<char*>(nullptr));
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

void printCase(const std::string& label, const CaseResult& r) {
  std::printf(
      "  %s: client peak RSS %.1f MiB, link use %.1f %% (%.1f Mbit/s), client's datagrams "
      "lost %.2f %% at random + %.2f %% to the full queue, link queue delay mean %.1f ms, max "
      "%.1f ms\n",
      label.c_str(), r.peakMiB, r.linkUse * 100, r.linkMbps, r.randomLoss * 100, r.queueLoss * 100,
      r.queueMeanMs, r.queueMaxMs);
  std::printf(
      "    client's connection: smoothed RTT %.1f ms, window %.0f KiB, %llu packets sent, %llu "
      "lost (%.2f %%), %llu congestion events\n",
      r.srttMs, r.cwndKiB, (unsigned long long)r.packetsSent, (unsigned long long)r.packetsLost,
      r.packetsSent ? 100.0 * double(r.packetsLost) / double(r.packetsSent) : 0.0,
      (unsigned long long)r.congestionEvents);
  std::printf("    %-9s %7s %9s %7s %7s %6s %8s %8s %8s %8s %8s %8s %6s\n", "one-way", "sent",
              "delivered", "dropped", "refused", "lost", "Mbit/s", "p50 ms", "p99 ms", "max ms",
              "bound", "deadline", "late");
  for (const auto& s : r.streams)
    std::printf(
        "    %-9s %7llu %9llu %7llu %7llu %6llu %8.2f %8.1f %8.1f %8.1f %8.1f %8.0f %6llu\n",
        s.name.c_str(), (unsigned long long)s.sent, (unsigned long long)s.delivered,
        (unsigned long long)s.dropped, (unsigned long long)s.refused, (unsigned long long)s.lost,
        s.mbps, s.p50, s.p99, s.max, s.bound, s.deadline, (unsigned long long)s.pastDeadline);
}

void target(bool met, const std::string& what) {
  std::printf("  [%s] %s\n", met ? "met" : "NOT met", what.c_str());
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char text[320];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

// The targets at 100 Mbit/s, one-way (see the README).
void checkTargets(const CaseResult& r, const std::string& label) {
  for (const auto& s : r.streams) {
    if (s.name == "imu_") {
      target(s.p99 <= 25, format("%s: imu_ p99 %.1f ms <= 25 ms (bound %.1f ms)", label.c_str(),
                                 s.p99, s.bound));
    } else if (s.name == "imu_dgram") {
      target(s.p99 <= 15, format("%s: imu_ over DATAGRAM p99 %.1f ms <= 15 ms (bound %.1f ms)",
                                 label.c_str(), s.p99, s.bound));
    } else if (s.deadline > 0) {
      const StreamProfile* profile = profileOf(s.name);
      // The target's bound: RTT/2 and the frame at a third of the link.
      const double ownBound = profile ? deadlineMs(*profile, 100, -1) : 0;
      target(s.p99 <= ownBound + 20 && s.pastDeadline == 0,
             format("%s: %s p99 %.1f ms <= %.0f ms (RTT/2 + serialisation %.0f ms + 20), %llu of "
                    "%llu later than deadline + RTT (%.0f ms); bound with a retransmission %.1f ms",
                    label.c_str(), s.name.c_str(), s.p99, ownBound + 20, ownBound,
                    (unsigned long long)s.pastDeadline, (unsigned long long)s.delivered,
                    s.deadline + kRttMs, s.bound));
    }
  }
  target(r.linkUse >= 0.9, format("%s: link use %.1f %% >= 90 %%", label.c_str(), r.linkUse * 100));
  target(r.peakMiB <= r.limitsMiB + 32,
         format("%s: client peak %.1f MiB <= limits %.1f MiB + 32 MiB", label.c_str(), r.peakMiB,
                r.limitsMiB));
}

// One PNG per case: each stream's one-way delay over its send time, with
// the deadlines drawn.
void plot(const fs::path& prefix, const std::string& title, const CaseResult& r) {
  const fs::path script = prefix.string() + ".gp";
  {
    std::ofstream gp(script);
    gp << "set terminal png size 1200,700 noenhanced\n"
       << "set output '" << prefix.string() << ".png'\n"
       << "set title '" << title << "'\n"
       << "set xlabel 'send time (s)'\nset ylabel 'one-way delay (ms)'\nset logscale y\n"
       << "set key outside right\nplot ";
    for (size_t i = 0; i < kStreamCount; ++i) {
      gp << (i ? ", " : "") << "'" << prefix.string() << "-" << kStreams[i].name
         << ".dat' using 1:2 with points pointtype 7 pointsize 0.3 linecolor " << i + 1
         << " title '" << kStreams[i].name << "'";
      if (i < r.streams.size() && r.streams[i].deadline > 0)
        gp << ", " << r.streams[i].deadline << " with lines dashtype 2 linecolor " << i + 1
           << " title '" << kStreams[i].name << " deadline'";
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

std::vector<std::string> splitList(const char* text) {
  std::vector<std::string> items;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');)
    if (!item.empty()) items.push_back(item);
  return items;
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
      for (const auto& item : splitList(v)) o.rates.push_back(std::atof(item.c_str()));
    } else if (a == "--deadline-ms") {
      o.deadlineMs = std::atoi(v);
    } else if (a == "--controllers") {
      o.controllers = splitList(v);
    } else {
      return false;
    }
  }
  return !o.server.empty() && o.seconds > 0 && !o.rates.empty() && !o.controllers.empty();
}

std::vector<Case> casesOf(const Options& o) {
  std::vector<Case> cases{{Behaviour::AsBefore, "cubic"}};
  for (const auto& cc : o.controllers) cases.push_back({Behaviour::New, cc});
  for (const auto& cc : o.controllers) cases.push_back({Behaviour::ImuDatagrams, cc});
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: tavo_realtime_bench --server BINARY [--seconds S] [--out DIR] "
                 "[--rates 400,200,100] [--loss PERCENT] [--controllers cubic,bbr,bbr2] "
                 "[--deadline-ms D]\n");
    return 2;
  }
  fs::path out = o.out;
  if (out.empty()) {
    std::string pattern = (fs::temp_directory_path() / "tavo-realtime-XXXXXX").string();
    out = mkdtemp(pattern.data());
  }
  fs::create_directories(out);
  out = fs::absolute(out);
  Server server;
  const fs::path dir = out / "server";
  fs::create_directories(dir);
  if (!server.start(o.server, dir)) {
    std::fprintf(stderr, "could not start %s (see %s)\n", o.server.c_str(),
                 (dir / "server.log").c_str());
    return 1;
  }
  std::printf(
      "== Kinect-like host to the stamp server over the link emulator: %.0f ms RTT, "
      "%.1f %% loss each way, %.0f s a case; one-way delays from send() to the server's "
      "application; files in %s\n",
      kRttMs, o.loss * 100, o.seconds, out.c_str());
  int failed = 0;
  for (double rate : o.rates) {
    std::printf("\n== %.0f Mbit/s each way (the host makes about 210 Mbit/s)\n", rate);
    std::vector<std::pair<std::string, CaseResult>> measured;
    for (const Case& c : casesOf(o)) {
      const std::string label = c.label();
      const fs::path prefix = out / (std::to_string(int(rate)) + "mbit-" + c.fileTag());
      CaseResult r = forkCase(o, server.port, server.ca, rate, c, prefix);
      if (!r.ok) {
        std::printf("  %s: failed: %s\n", label.c_str(), r.error.c_str());
        ++failed;
        continue;
      }
      printCase(label, r);
      plot(prefix, std::to_string(int(rate)) + " Mbit/s, " + label, r);
      if (c.behaviour != Behaviour::AsBefore) measured.emplace_back(label, r);
    }
    if (rate != 100) continue;
    std::printf("  targets at 100 Mbit/s, one-way:\n");
    for (const auto& [label, r] : measured) checkTargets(r, label);
  }
  return failed ? 1 : 0;
}
