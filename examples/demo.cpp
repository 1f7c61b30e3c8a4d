// Demo host: starts the reference server on a free loopback port (or uses one
// given on the command line), connects as a chosen role, streams synthetic
// frames on "vid_", "imu_", "colr", "dpth" and "occ_" while a progress line
// shows bytes sent and echoed, checks every echoed frame (whole, intact and
// in order; with --drop-oldest the library may drop frames, which the
// summary counts per stream), sends one unnamed message in VV mode, asks the
// server for its content information over TCP and ends with a summary that
// includes the client's peak memory.
//
// Threads: the main thread sends; the echoes arrive in callbacks on the QUIC
// engine's threads and are checked there.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

#include "TavoQuicClient.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string role = "kinect";
  double seconds = 3;
  int fps = 30;
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: start the bundled server
  uint16_t contentPort = 0;
  std::string caFile;
  bool insecure = false;
  std::string serverBinary;
  std::string workDir;
  uint32_t vvBytes = 1 << 20;
  bool dropOldest = false;
  uint64_t queueLimit = 0;  // 0: the library's default
  bool help = false;
};

// The streams that carry frames, where dropping an old frame for a new one
// is better than showing it late.
const char* const kFrameStreams[] = {"vid_", "colr", "dpth", "occ_"};

void usage() {
  std::printf(
      "usage: tavo_demo [options]\n"
      "  --role player|kinect|cg  role offered in the handshake (kinect)\n"
      "  --seconds S              how long to stream frames (3)\n"
      "  --fps N                  frames per second on each stream (30)\n"
      "  --server HOST:PORT       use a running reference server instead of starting one\n"
      "  --content-port P         its content-information TCP port\n"
      "  --ca-file F              CA that signed its certificate\n"
      "  --insecure               do not check the server's certificate (development only)\n"
      "  --server-binary F        reference server to start (next to the demo by default)\n"
      "  --work-dir D             logs and server state (a fresh temporary directory)\n"
      "  --vv-bytes N             size of the VV reply asked for (1048576)\n"
      "  --drop-oldest            frame streams drop their oldest queued frames when full\n"
      "                           instead of making the sender wait\n"
      "  --queue-limit BYTES      send queue limit of each stream (the library's 8 MiB)\n");
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    try {
      if (arg == "--help" || arg == "-h") {
        o.help = true;
      } else if (arg == "--role") {
        o.role = value();
      } else if (arg == "--seconds") {
        o.seconds = std::stod(value());
      } else if (arg == "--fps") {
        o.fps = std::stoi(value());
      } else if (arg == "--server") {
        const std::string hp = value();
        const size_t colon = hp.rfind(':');
        if (colon == std::string::npos) return false;
        o.host = hp.substr(0, colon);
        o.port = static_cast<uint16_t>(std::stoi(hp.substr(colon + 1)));
      } else if (arg == "--content-port") {
        o.contentPort = static_cast<uint16_t>(std::stoi(value()));
      } else if (arg == "--ca-file") {
        o.caFile = value();
      } else if (arg == "--insecure") {
        o.insecure = true;
      } else if (arg == "--server-binary") {
        o.serverBinary = value();
      } else if (arg == "--work-dir") {
        o.workDir = value();
      } else if (arg == "--vv-bytes") {
        o.vvBytes = static_cast<uint32_t>(std::stoul(value()));
      } else if (arg == "--drop-oldest") {
        o.dropOldest = true;
      } else if (arg == "--queue-limit") {
        o.queueLimit = std::stoull(value());
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return (o.role == "player" || o.role == "kinect" || o.role == "cg") && o.fps > 0 && o.seconds > 0;
}

// The reference server as a child process, stopped with SIGTERM.
class BundledServer {
 public:
  ~BundledServer() { stop(); }

  bool start(const std::string& binary, const fs::path& dir) {
    const fs::path ready = dir / "server.ready";
    logFile = dir / "server.log";
    const std::vector<std::string> args = {
        binary,         "--port",       "0",           "--content-port",         "0",
        "--ready-file", ready.string(), "--state-dir", (dir / "certs").string(), "--mode",
        "echo"};
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      std::ifstream in(ready);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("quic=", 0) == 0)
          quicPort = static_cast<uint16_t>(std::stoi(line.substr(5)));
        if (line.rfind("content=", 0) == 0) {
          contentPort = static_cast<uint16_t>(std::stoi(line.substr(8)));
        }
      }
      if (quicPort != 0) {
        caFile = (dir / "certs" / "ca.pem").string();
        return true;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
    }
    return false;
  }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
  }

  pid_t pid = -1;
  uint16_t quicPort = 0;
  uint16_t contentPort = 0;
  std::string caFile;
  fs::path logFile;
};

// One named stream's traffic: the frames sent, and the echo checked as it
// comes back: the name first, then whole frames, each intact, their numbers
// rising (a gap is a frame the library dropped before sending it).
class StreamCheck {
 public:
  StreamCheck(std::string name, size_t frameBytes, uint8_t seed)
      : name(std::move(name)), frameBytes(frameBytes), seed(seed) {}

  // The frame numbered seq: the number in its first four bytes, then a
  // pattern of it.
  void fillFrame(uint32_t seq, std::vector<unsigned char>& frame) const {
    frame.resize(frameBytes);
    for (size_t i = 0; i < frameBytes; ++i) frame[i] = byteAt(seq, i);
    std::memcpy(frame.data(), &seq, std::min(sizeof seq, frameBytes));
  }
  const std::vector<unsigned char>& nextFrame() {
    const uint32_t seq = nextSeq++;
    fillFrame(seq, outgoing);
    std::lock_guard<std::mutex> guard(mutex);
    sendTimes.emplace(seq, Clock::now());
    return outgoing;
  }
  // Engine thread: the echoed bytes.
  void onEcho(const unsigned char* data, size_t count) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> guard(mutex);
    echoed += count;
    while (count > 0) {
      const size_t want = (named ? frameBytes : name.size()) - partial.size();
      const size_t take = std::min(want, count);
      partial.insert(partial.end(), data, data + take);
      data += take;
      count -= take;
      if (take == want) takeWhole(now);
    }
  }
  uint64_t echoedBytes() {
    std::lock_guard<std::mutex> guard(mutex);
    return echoed;
  }
  uint64_t framesEchoed() {
    std::lock_guard<std::mutex> guard(mutex);
    return framesBack;
  }

  const std::string name;
  const size_t frameBytes;
  uint64_t frames = 0;  // sent by the host (accepted by send())
  std::mutex mutex;
  uint64_t echoed = 0;
  uint64_t mismatches = 0;
  std::vector<int64_t> latenciesUs;

 private:
  uint8_t byteAt(uint32_t seq, size_t offset) const {
    return static_cast<uint8_t>(seed + seq * 13 + offset * 7 + offset / 4093);
  }
  // One whole piece is in partial: the name, or a frame. Under mutex.
  void takeWhole(Clock::time_point now) {
    if (!named) {
      if (std::memcmp(partial.data(), name.data(), name.size()) != 0) ++mismatches;
      named = true;
    } else {
      uint32_t seq = 0;
      std::memcpy(&seq, partial.data(), std::min(sizeof seq, frameBytes));
      fillFrame(seq, expected);
      const auto sent = sendTimes.find(seq);
      if (partial != expected || sent == sendTimes.end()) {
        ++mismatches;
      } else {
        latenciesUs.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(now - sent->second).count());
        // Frames before it never come: they were dropped.
        sendTimes.erase(sendTimes.begin(), std::next(sent));
      }
      ++framesBack;
    }
    partial.clear();
  }

  const uint8_t seed;
  uint32_t nextSeq = 0;
  std::vector<unsigned char> outgoing;
  std::vector<unsigned char> partial;
  std::vector<unsigned char> expected;
  bool named = false;
  uint64_t framesBack = 0;
  std::map<uint32_t, Clock::time_point> sendTimes;
};

double percentileMs(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[at] / 1000.0;
}

// The most resident memory this process has had (VmHWM), in bytes.
uint64_t peakResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  return text;
}

fs::path makeWorkDir(const std::string& given) {
  if (!given.empty()) {
    fs::create_directories(given);
    return fs::absolute(given);
  }
  std::string pattern = (fs::temp_directory_path() / "tavo-demo-XXXXXX").string();
  return mkdtemp(pattern.data());
}

// The reference server next to the demo (an installed package), else where
// the build tree puts it.
std::string defaultServerBinary() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "tavo_server";
  const fs::path installed = self.parent_path() / "tavo_server";
  if (fs::exists(installed, ec)) return installed.string();
  return (self.parent_path().parent_path() / "tools" / "tavo_server").string();
}

// The engine's view of the connection just before it was closed.
void printStatistics(const quicclient::client::ConnectionStatistics& s) {
  std::printf("rtt                 smoothed %.2f ms, min %.2f ms, variance %.2f ms\n",
              s.smoothedRttUs / 1e3, s.minRttUs / 1e3, s.rttVarianceUs / 1e3);
  std::printf("congestion window   %s, %s in flight, %llu congestion events\n",
              megabytes(s.congestionWindowBytes).c_str(), megabytes(s.bytesInFlight).c_str(),
              static_cast<unsigned long long>(s.congestionEvents));
  std::printf("udp sent            %llu packets, %s, %llu lost\n",
              static_cast<unsigned long long>(s.packetsSent), megabytes(s.bytesSent).c_str(),
              static_cast<unsigned long long>(s.packetsLost));
  std::printf("udp received        %llu packets, %s\n",
              static_cast<unsigned long long>(s.packetsReceived),
              megabytes(s.bytesReceived).c_str());
}

// Why the connection failed, as the library logged it at ERR (the log is its
// only word on a handshake that fails after connect() returned true).
std::string connectionError(const fs::path& log) {
  std::ifstream in(log);
  std::string line, reason;
  const std::string marker = "][TavoQuicConnection][ERR ] ";
  while (std::getline(in, line)) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) reason = line.substr(at + marker.size());
  }
  return reason;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options) || options.help) {
    usage();
    return options.help ? 0 : 2;
  }
  const fs::path work = makeWorkDir(options.workDir);
  std::printf("TavoQuic demo: work directory %s\n", work.c_str());

  BundledServer bundled;
  if (options.port == 0) {
    const std::string binary =
        options.serverBinary.empty() ? defaultServerBinary() : options.serverBinary;
    if (!bundled.start(binary, work)) {
      std::fprintf(stderr, "could not start the reference server %s (see %s)\n", binary.c_str(),
                   bundled.logFile.c_str());
      return 1;
    }
    options.port = bundled.quicPort;
    options.contentPort = bundled.contentPort;
    if (options.caFile.empty()) options.caFile = bundled.caFile;
    std::printf("reference server: UDP %u, content TCP %u, CA %s\n", options.port,
                options.contentPort, options.caFile.c_str());
  }

  std::vector<std::unique_ptr<StreamCheck>> streams;
  streams.push_back(std::make_unique<StreamCheck>("vid_", 48 * 1024, 11));
  streams.push_back(std::make_unique<StreamCheck>("imu_", 256, 22));
  streams.push_back(std::make_unique<StreamCheck>("colr", 24 * 1024, 33));
  streams.push_back(std::make_unique<StreamCheck>("dpth", 16 * 1024, 44));
  streams.push_back(std::make_unique<StreamCheck>("occ_", 4 * 1024, 55));

  std::atomic<uint64_t> vvReply{0};
  std::atomic<bool> vvDone{false};
  int failures = 0;
  {
    quicclient::client::TavoQuicClient client((work / "client-log").c_str(), "error", true, 0);
    if (options.role == "player") client.setClientAsPlayer();
    if (options.role == "kinect") client.setClientAsKinect();
    if (options.role == "cg") client.setClientAsCG();
    client.setVVMode(true);
    if (options.insecure) {
      client.setCertificateValidation(false);
    } else if (!options.caFile.empty()) {
      client.setCaCertificateFile(options.caFile.c_str());
    }
    for (auto& s : streams) {
      StreamCheck* check = s.get();
      client.registerCallback(check->name.c_str(), [check](unsigned char* data, size_t count) {
        check->onEcho(data, count);
      });
    }
    using quicclient::client::OverflowPolicy;
    if (options.queueLimit != 0) {
      client.setSendQueueLimit("", options.queueLimit, OverflowPolicy::Wait);
    }
    if (options.dropOldest) {
      const uint64_t limit = options.queueLimit != 0 ? options.queueLimit : uint64_t{8} << 20;
      for (const char* name : kFrameStreams) {
        client.setSendQueueLimit(name, limit, OverflowPolicy::DropOldest);
      }
    }
    client.setTestCallback([&](unsigned char*, size_t count) {
      vvReply.store(count);
      vvDone.store(true);
    });
    if (!client.initialize()) {
      std::fprintf(stderr, "initialize failed\n");
      return 1;
    }

    const fs::path clientLog = work / "client-log" / "log.log";
    const auto connectStart = Clock::now();
    if (!client.connect(options.host.c_str(), options.port)) {
      std::fprintf(stderr, "connect failed: %s\n", connectionError(clientLog).c_str());
      return 1;
    }
    std::string reason;
    for (auto nextLook = connectStart; !client.isConnected() && Clock::now() - connectStart < 10s;
         std::this_thread::sleep_for(100us)) {
      if (Clock::now() < nextLook) continue;
      nextLook += 100ms;
      reason = connectionError(clientLog);
      if (!reason.empty()) break;
    }
    const double handshakeMs =
        std::chrono::duration<double, std::milli>(Clock::now() - connectStart).count();
    if (!client.isConnected()) {
      if (reason.empty()) reason = connectionError(clientLog);
      std::fprintf(stderr, "could not connect to %s:%u: %s\n", options.host.c_str(), options.port,
                   reason.empty() ? "no handshake within 10 s" : reason.c_str());
      return 1;
    }
    for (auto& s : streams) {
      if (!client.openStream(s->name.c_str())) {
        std::fprintf(stderr, "openStream %s failed\n", s->name.c_str());
        return 1;
      }
    }
    std::printf("\nstreaming %d frames/s on 5 streams for %.1f s as %s\n", options.fps,
                options.seconds, options.role.c_str());

    const auto start = Clock::now();
    const auto period = std::chrono::duration<double>(1.0 / options.fps);
    auto nextFrame = start;
    auto nextProgress = start;
    uint64_t sent = 0, peakQueued = 0;
    auto queuedNow = [&] {
      uint64_t queued = 0;
      for (auto& s : streams) queued += client.getQueuedBytes(s->name.c_str());
      return queued;
    };
    auto countersOf = [&](const StreamCheck& s) {
      quicclient::client::StreamCounters counters{};
      if (!client.getStreamCounters(s.name.c_str(), &counters)) counters = {};
      return counters;
    };
    while (Clock::now() - start < std::chrono::duration<double>(options.seconds)) {
      for (auto& s : streams) {
        const auto& frame = s->nextFrame();
        // Under Wait a full queue holds this thread here, as a socket would.
        if (client.send(frame.data(), frame.size(), 0, s->name.c_str())) {
          ++s->frames;
          sent += frame.size();
        } else {
          ++failures;
        }
      }
      peakQueued = std::max(peakQueued, queuedNow());
      if (Clock::now() >= nextProgress) {
        uint64_t echoed = 0, dropped = 0;
        for (auto& s : streams) {
          echoed += s->echoedBytes();
          dropped += countersOf(*s).messagesDropped;
        }
        std::printf("\r  sent %s, echoed %s, queued %s, %llu frames dropped   ",
                    megabytes(sent).c_str(), megabytes(echoed).c_str(),
                    megabytes(queuedNow()).c_str(), static_cast<unsigned long long>(dropped));
        std::fflush(stdout);
        nextProgress += 250ms;
      }
      nextFrame += std::chrono::duration_cast<Clock::duration>(period);
      std::this_thread::sleep_until(nextFrame);
    }
    // Every frame the library sent comes back; dropped ones never left.
    const auto sendEnd = Clock::now();
    auto allBack = [&] {
      for (auto& s : streams) {
        if (s->framesEchoed() < countersOf(*s).messagesSent) return false;
      }
      return true;
    };
    while (!allBack() && Clock::now() - sendEnd < 10s) std::this_thread::sleep_for(1ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t expected = 0, echoed = 0;
    for (auto& s : streams) {
      expected += s->name.size() + countersOf(*s).messagesSent * s->frameBytes;
      echoed += s->echoedBytes();
    }
    std::printf("\r  sent %s, echoed %s   \n", megabytes(sent).c_str(), megabytes(echoed).c_str());

    // One unnamed message; in VV mode the whole reply arrives in one call.
    std::string request = "vv__";
    for (int i = 0; i < 4; ++i) request.push_back(static_cast<char>(options.vvBytes >> (8 * i)));
    const auto vvStart = Clock::now();
    if (!client.send(reinterpret_cast<unsigned char*>(request.data()), request.size(), 0)) {
      ++failures;
    }
    while (!vvDone.load() && Clock::now() - vvStart < 10s) std::this_thread::sleep_for(1ms);
    const double vvMs = std::chrono::duration<double, std::milli>(Clock::now() - vvStart).count();

    std::string contentInfo = "(no content port)";
    if (options.contentPort != 0) {
      contentInfo = client.getContentInfos(options.host.c_str(), options.contentPort);
    }

    std::vector<int64_t> latencies;
    uint64_t mismatches = 0, frames = 0, dropped = 0, missing = 0;
    std::vector<std::string> perStream;
    for (auto& s : streams) {
      const auto counters = countersOf(*s);
      const uint64_t back = s->framesEchoed();
      std::lock_guard<std::mutex> guard(s->mutex);
      latencies.insert(latencies.end(), s->latenciesUs.begin(), s->latenciesUs.end());
      mismatches += s->mismatches;
      frames += s->frames;
      dropped += counters.messagesDropped;
      if (back < counters.messagesSent) missing += counters.messagesSent - back;
      char line[160];
      std::snprintf(line, sizeof line,
                    "  %s  %6llu sent, %6llu dropped, %6llu echoed, p50 %.2f ms, p99 %.2f ms",
                    s->name.c_str(), static_cast<unsigned long long>(counters.messagesSent),
                    static_cast<unsigned long long>(counters.messagesDropped),
                    static_cast<unsigned long long>(s->latenciesUs.size()),
                    percentileMs(s->latenciesUs, 0.50), percentileMs(s->latenciesUs, 0.99));
      perStream.push_back(line);
    }
    quicclient::client::ConnectionStatistics stats{};
    const bool haveStats = client.getConnectionStatistics(&stats);
    client.closeConnections();

    std::printf("\n=== summary ===\n");
    std::printf("role                %s\n", options.role.c_str());
    std::printf("handshake           %.2f ms\n", handshakeMs);
    std::printf("frames sent         %llu on 5 streams, %s (%llu dropped before sending%s)\n",
                static_cast<unsigned long long>(frames), megabytes(sent).c_str(),
                static_cast<unsigned long long>(dropped),
                options.dropOldest ? ": frame streams drop their oldest" : "");
    for (const auto& line : perStream) std::printf("%s\n", line.c_str());
    std::printf("echoed and checked  %s of %s, %llu bytes differ\n", megabytes(echoed).c_str(),
                megabytes(expected).c_str(), static_cast<unsigned long long>(mismatches));
    std::printf("throughput          %.1f MB/s each way\n", echoed / 1e6 / seconds);
    std::printf("echo latency        p50 %.2f ms, p99 %.2f ms (%zu frames)\n",
                percentileMs(latencies, 0.50), percentileMs(latencies, 0.99), latencies.size());
    std::printf("client memory       peak %s resident, at most %s queued to send\n",
                megabytes(peakResidentBytes()).c_str(), megabytes(peakQueued).c_str());
    std::printf("VV reply            %llu bytes in one piece after %.1f ms%s\n",
                static_cast<unsigned long long>(vvReply.load()), vvMs,
                vvDone.load() ? "" : " (no reply)");
    if (haveStats) printStatistics(stats);
    std::printf("content information %s\n", contentInfo.empty() ? "(none)" : contentInfo.c_str());
    std::printf("client log          %s\n", (work / "client-log" / "log.log").c_str());
    if (mismatches != 0 || missing != 0 || echoed != expected || !vvDone.load() ||
        vvReply.load() != options.vvBytes) {
      ++failures;
    }
  }
  bundled.stop();
  if (!bundled.logFile.empty()) {
    std::ifstream in(bundled.logFile);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("connection", 0) == 0) std::printf("server: %s\n", line.c_str());
    }
  }
  std::printf("%s\n", failures == 0 ? "demo: OK" : "demo: FAILED");
  return failures == 0 ? 0 : 1;
}
