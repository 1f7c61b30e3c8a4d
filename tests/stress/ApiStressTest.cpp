// Random calls on the engine's API table from several threads, against a
// listener in the same process: registrations, configurations, listeners,
// connections and streams are opened, started, used, shut down and closed in
// any order, from the threads and from inside handlers, on live, closed and
// made-up handles, while handlers refuse events, throw, or close what they
// are handed. The engine must neither crash, leak, race nor hang, and must
// keep the promises QuicApi.h makes:
//   - a closed handle is refused by every call;
//   - no event reaches a handle after its close returned, nor a stream of a
//     connection whose close returned;
//   - the events of one connection and its streams never run in parallel;
//   - every accepted send completes exactly once, a refused one never;
//   - SHUTDOWN_COMPLETE comes at most once per object, and no event of a
//     connection (or stream) follows it, but the completion of a send
//     that raced it;
//   - closing everything lets every registration close and the engine stop.
//
// The seed fixes every choice: each thread draws its calls from a generator of
// its own, and each object's handler from one seeded by where the object was
// made (which thread or parent, and how many it had made before). The threads'
// timing still varies from run to run. A failing run prints its seed;
// TAVO_API_STRESS_SEED=N runs that seed alone, TAVO_API_STRESS_SEEDS=N runs
// seeds 1..N and TAVO_API_STRESS_SECONDS sets how long each runs
// (`./run fuzz` runs longer).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CertificateStore.h"
#include "QuicApi.h"
#include "support/LoopbackPorts.h"
#include "support/TempDir.h"

namespace tavo::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t countFromEnv(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// What the run found broken; any thread.
class Faults {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Told at once as well: a run that goes on to crash or hang still shows
    // what went wrong first.
    if (list_.size() < 30) {
      list_.push_back(what);
      std::fprintf(stderr, "api stress: %s\n", what.c_str());
    }
    ++count_;
  }
  std::vector<std::string> list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }
  uint64_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
  uint64_t count_ = 0;
};

// How deep the calling thread is in the harness's handlers.
thread_local int tHandlerDepth = 0;

// The harness's record of one listener, connection or stream: the handler's
// context, kept until the run ends so that the engine, not the harness, is
// what a stale handle tests.
struct Obj {
  enum class Kind { Listener, Connection, Stream };

  Obj(Kind k, uint64_t seedKey) : kind(k), key(seedKey), random(seedKey) {}

  const Kind kind;
  const uint64_t key;
  std::atomic<HQUIC> handle{nullptr};
  Obj* connection = nullptr;     // a stream's
  HQUIC registration = nullptr;  // a client connection's
  uint16_t port = 0;             // a started listener's
  // Set once the handle is ours and its parent was not being closed: only
  // such objects are held to the close rules.
  std::atomic<bool> clean{false};
  // Closes may race: the one that takes the handle does the work, the others
  // return at once. So "closed" counts only once no close is under way.
  std::atomic<bool> closing{false};  // a close call began
  std::atomic<bool> closed{false};   // a close call returned
  std::atomic<int> closers{0};       // close calls under way
  std::atomic<int> shutdownCompletes{0};

  // The handler's own state; the engine runs one handler at a time per
  // connection, which `serial` checks.
  std::mt19937_64 random;
  uint32_t children = 0;
  std::mutex serial;
  std::thread::id owner;  // under serial
  int depth = 0;          // under serial

  // The latest calls and events, for a fault's report ("h": in a handler).
  std::mutex historyMutex;
  std::string recent;  // under historyMutex

  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(historyMutex);
    recent += what + (tHandlerDepth > 0 ? "h " : " ");
    if (recent.size() > 600) recent.erase(0, recent.size() - 500);
  }
  std::string history() {
    std::lock_guard<std::mutex> lock(historyMutex);
    return recent;
  }

  bool closingOrParent() const {
    return closing.load() || (connection != nullptr && connection->closing.load());
  }
  bool closedNow() const { return closed.load() && closers.load() == 0; }
  bool closedOrParent() const {
    return closedNow() || (connection != nullptr && connection->closedNow());
  }
  // The object whose handlers must not overlap: a stream's connection.
  Obj& serialRoot() { return connection != nullptr ? *connection : *this; }
};

// One StreamSend's client context.
struct SendToken {
  Obj* stream = nullptr;
  std::atomic<int> completions{0};
  std::atomic<bool> mustComplete{false};
  std::atomic<bool> refused{false};
  uint32_t flags = 0;
  bool fromHandler = false;
  // The bytes of an echo: a RECEIVE's buffers are the engine's only until
  // the handler returns, a send's are read until SEND_COMPLETE.
  std::vector<uint8_t> owned;
};

// A bounded set of objects to pick from at random; entries may be stale.
class Pool {
 public:
  explicit Pool(size_t cap) : cap_(cap) {}
  bool full() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size() >= cap_;
  }
  void add(Obj* o) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(o);
  }
  Obj* pick(std::mt19937_64& random) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.empty() ? nullptr : items_[random() % items_.size()];
  }
  // Removes and returns one entry; the caller closes it.
  Obj* take(std::mt19937_64& random) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return nullptr;
    const size_t i = random() % items_.size();
    Obj* o = items_[i];
    items_[i] = items_.back();
    items_.pop_back();
    return o;
  }
  template <typename Pred>
  std::vector<Obj*> takeIf(Pred pred) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Obj*> out, keep;
    for (Obj* o : items_) (pred(o) ? out : keep).push_back(o);
    items_.swap(keep);
    return out;
  }

 private:
  const size_t cap_;
  mutable std::mutex mutex_;
  std::vector<Obj*> items_;
};

// Marks a handler's run on its connection; a second thread inside the same
// connection's handlers is a fault. The same thread may nest: a handler's
// own calls deliver events inline.
class InHandler {
 public:
  InHandler(Faults& faults, Obj& o) : root_(o.serialRoot()) {
    std::lock_guard<std::mutex> lock(root_.serial);
    if (root_.depth > 0 && root_.owner != std::this_thread::get_id())
      faults.add("two threads ran handlers of one connection at once");
    root_.owner = std::this_thread::get_id();
    ++root_.depth;
    ++tHandlerDepth;
  }
  ~InHandler() {
    --tHandlerDepth;
    std::lock_guard<std::mutex> lock(root_.serial);
    --root_.depth;
  }
  InHandler(const InHandler&) = delete;
  InHandler& operator=(const InHandler&) = delete;

 private:
  Obj& root_;
};

const char kAlpn[] = "stress";
QUIC_BUFFER kAlpnBuffer{6, reinterpret_cast<uint8_t*>(const_cast<char*>(kAlpn))};
const char kOtherAlpn[] = "other";
QUIC_BUFFER kOtherAlpnBuffer{5, reinterpret_cast<uint8_t*>(const_cast<char*>(kOtherAlpn))};

class StressRun {
 public:
  StressRun(uint64_t seed, std::chrono::milliseconds length, const server::CertificatePaths& certs)
      : seed_(seed), length_(length), certs_(certs), payload_(64 << 10) {
    std::mt19937_64 random(mix(seed));
    for (auto& b : payload_) b = static_cast<uint8_t>(random());
  }

  void run() {
    ASSERT_EQ(MsQuicOpenVersion(QUIC_API_VERSION_2, reinterpret_cast<const void**>(&api_)),
              QUIC_STATUS_SUCCESS);
    const QUIC_REGISTRATION_CONFIG rc{"api-stress", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
    ASSERT_EQ(api_->RegistrationOpen(&rc, &clientRegistration_), QUIC_STATUS_SUCCESS);
    ASSERT_EQ(api_->RegistrationOpen(&rc, &serverRegistration_), QUIC_STATUS_SUCCESS);
    serverConfig_ = openServerConfiguration();
    clientConfig_ = openClientConfiguration(0);
    ASSERT_NE(serverConfig_, nullptr);
    ASSERT_NE(clientConfig_, nullptr);
    mainListener_ = openListener(0);
    ASSERT_NE(mainListener_, nullptr);
    ASSERT_NE(mainListener_->port, 0);
    deadPort_ = LoopbackPorts::freeUdpPort();

    std::atomic<bool> finished{false};
    std::thread watchdog([&] { watch(finished); });
    const Clock::time_point until = Clock::now() + length_;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
      threads.emplace_back([this, t, until] { spin(t, until); });
    for (auto& t : threads) t.join();
    phase_.store("closing everything");
    closeEverything();
    finished.store(true);
    watchdog.join();
    checkSends();
    std::printf("seed %llu: %llu calls, %llu events, %llu sends, %llu connections\n",
                static_cast<unsigned long long>(seed_),
                static_cast<unsigned long long>(calls_.load()),
                static_cast<unsigned long long>(events_.load()),
                static_cast<unsigned long long>(sendCount()),
                static_cast<unsigned long long>(connectionsMade_.load()));
    for (const std::string& f : faults_.list()) ADD_FAILURE() << f;
    EXPECT_EQ(faults_.count(), 0u) << "seed " << seed_;
    EXPECT_GT(calls_.load(), 0u);
  }

 private:
  static constexpr uint32_t kThreads = 4;

  // ---- Objects and contexts ------------------------------------------------

  Obj* newObj(Obj::Kind kind, uint64_t key) {
    std::lock_guard<std::mutex> lock(arenaMutex_);
    objects_.push_back(std::make_unique<Obj>(kind, mix(seed_ ^ mix(key))));
    return objects_.back().get();
  }

  SendToken* newToken(Obj* stream) {
    std::lock_guard<std::mutex> lock(arenaMutex_);
    tokens_.emplace_back();
    tokens_.back().stream = stream;
    return &tokens_.back();
  }

  uint64_t sendCount() {
    std::lock_guard<std::mutex> lock(arenaMutex_);
    return tokens_.size();
  }

  // A key for the n-th object a thread (or an object's handler) makes.
  static uint64_t childKey(uint64_t parent, uint32_t n) { return mix(parent * 31 + n + 1); }

  // ---- Configurations and listeners ----------------------------------------

  QUIC_SETTINGS settings(std::mt19937_64& random) {
    QUIC_SETTINGS s{};
    s.IsSet.HandshakeIdleTimeoutMs = 1;
    s.HandshakeIdleTimeoutMs = 1000 + random() % 1000;
    s.IsSet.IdleTimeoutMs = 1;
    s.IdleTimeoutMs = 1000 + random() % 3000;
    if (random() % 3 == 0) {
      s.IsSet.PeerBidiStreamCount = 1;
      s.PeerBidiStreamCount = static_cast<uint16_t>(random() % 8);
      s.IsSet.PeerUnidiStreamCount = 1;
      s.PeerUnidiStreamCount = static_cast<uint16_t>(random() % 4);
    }
    if (random() % 4 == 0) {
      s.IsSet.KeepAliveIntervalMs = 1;
      s.KeepAliveIntervalMs = 50 + random() % 200;
    }
    if (random() % 4 == 0) {
      s.IsSet.StreamRecvWindowDefault = 1;
      s.StreamRecvWindowDefault = 1024 + random() % 65536;
      s.IsSet.ConnFlowControlWindow = 1;
      s.ConnFlowControlWindow = 4096 + random() % 131072;
    }
    if (random() % 4 == 0) {
      s.IsSet.CongestionControlAlgorithm = 1;
      s.CongestionControlAlgorithm = static_cast<uint16_t>(random() % 3);
    }
    return s;
  }

  HQUIC openServerConfiguration() {
    std::mt19937_64 random(mix(seed_ + 1));
    const QUIC_SETTINGS s = settings(random);
    HQUIC cfg = nullptr;
    if (QUIC_FAILED(api_->ConfigurationOpen(serverRegistration_, &kAlpnBuffer, 1, &s, sizeof s,
                                            nullptr, &cfg)))
      return nullptr;
    QUIC_CERTIFICATE_FILE files{certs_.keyFile.c_str(), certs_.certFile.c_str()};
    QUIC_CREDENTIAL_CONFIG cred{};
    cred.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
    cred.CertificateFile = &files;
    if (QUIC_FAILED(api_->ConfigurationLoadCredential(cfg, &cred))) {
      api_->ConfigurationClose(cfg);
      return nullptr;
    }
    return cfg;
  }

  // 0: trusts the server without validation; 1: validates against the CA;
  // 2: validates against the system store only (the handshake fails);
  // 3: offers an ALPN the server does not (the handshake fails).
  HQUIC openClientConfiguration(int kind) {
    std::mt19937_64 random(mix(seed_ + 2 + kind));
    const QUIC_SETTINGS s = settings(random);
    HQUIC cfg = nullptr;
    QUIC_BUFFER* alpn = kind == 3 ? &kOtherAlpnBuffer : &kAlpnBuffer;
    if (QUIC_FAILED(
            api_->ConfigurationOpen(clientRegistration_, alpn, 1, &s, sizeof s, nullptr, &cfg)))
      return nullptr;
    QUIC_CREDENTIAL_CONFIG cred{};
    cred.Type = QUIC_CREDENTIAL_TYPE_NONE;
    cred.Flags = QUIC_CREDENTIAL_FLAG_CLIENT;
    if (kind == 0 || kind == 3) cred.Flags |= QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION;
    if (kind == 1) {
      cred.Flags |= QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE;
      cred.CaCertificateFile = certs_.caFile.c_str();
    }
    if (QUIC_FAILED(api_->ConfigurationLoadCredential(cfg, &cred))) {
      api_->ConfigurationClose(cfg);
      return nullptr;
    }
    return cfg;
  }

  Obj* openListener(uint64_t key) {
    Obj* l = newObj(Obj::Kind::Listener, key);
    HQUIC h = nullptr;
    if (QUIC_FAILED(api_->ListenerOpen(serverRegistration_, onListener, l, &h))) return nullptr;
    l->handle.store(h);
    l->clean.store(true);
    QUIC_ADDR addr{};
    addr.Ipv4.sin_family = AF_INET;
    addr.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (QUIC_FAILED(api_->ListenerStart(h, &kAlpnBuffer, 1, &addr))) return l;
    QUIC_ADDR bound{};
    uint32_t len = sizeof bound;
    if (QUIC_SUCCEEDED(api_->GetParam(h, QUIC_PARAM_LISTENER_LOCAL_ADDRESS, &len, &bound)))
      l->port = ntohs(bound.Ipv4.sin_port);
    listeners_.add(l);
    return l;
  }

  // ---- The threads ---------------------------------------------------------

  struct ThreadState {
    uint32_t index;
    std::mt19937_64 random;
    uint32_t made = 0;
    HQUIC privateRegistration = nullptr;
    int extraOpens = 0;
    std::vector<HQUIC> configurations;  // this thread's extra ones
  };

  void spin(uint32_t index, Clock::time_point until) {
    ThreadState t{index, std::mt19937_64(mix(seed_ * 1000 + index)), 0, nullptr, 0, {}};
    while (Clock::now() < until) {
      oneCall(t);
      calls_.fetch_add(1);
    }
    // What only this thread knows of goes now; the shared pools go later.
    closePrivateRegistration(t);
    for (HQUIC c : t.configurations) api_->ConfigurationClose(c);
    for (; t.extraOpens > 0; --t.extraOpens) MsQuicClose(api_);
  }

  uint64_t threadKey(ThreadState& t) { return childKey(uint64_t(t.index + 1) << 40, t.made++); }

  void oneCall(ThreadState& t) {
    std::mt19937_64& r = t.random;
    switch (r() % 32) {
      case 0:
      case 1:
      case 2:
        openConnection(t);
        break;
      case 3:
      case 4:
        startConnection(r, connections_.pick(r));
        break;
      case 5:
        shutdownConnection(r, connections_.pick(r));
        break;
      case 6:
        closeConnection(connections_.take(r));
        break;
      case 7:
        setConfiguration(r, connections_.pick(r));
        break;
      case 8:
      case 9:
      case 10:
        openStream(r, connections_.pick(r), threadKey(t));
        break;
      case 11:
        startStream(r, streams_.pick(r));
        break;
      case 12:
      case 13:
      case 14:
      case 15:
        send(r, streams_.pick(r));
        break;
      case 16:
        shutdownStream(r, streams_.pick(r));
        break;
      case 17:
        closeStream(streams_.pick(r) ? streams_.take(r) : nullptr);
        break;
      case 18:
      case 19:
        getParam(r);
        break;
      case 20:
        setParam(r);
        break;
      case 21:
        contexts(r);
        break;
      case 22:
        configurationChurn(t);
        break;
      case 23:
        listenerChurn(t);
        break;
      case 24:
        registrationChurn(t);
        break;
      case 25:
        if (t.extraOpens < 3 && r() % 2 == 0) {
          const void* api = nullptr;
          if (QUIC_SUCCEEDED(MsQuicOpenVersion(QUIC_API_VERSION_2, &api))) ++t.extraOpens;
        } else if (t.extraOpens > 0) {
          MsQuicClose(api_);
          --t.extraOpens;
        }
        break;
      case 26:
        madeUpHandles(r);
        break;
      default:
        // The common path: a connection to the main listener with traffic.
        if (Obj* s = streams_.pick(r)) send(r, s);
        break;
    }
  }

  HQUIC anyClientConfiguration(std::mt19937_64& r) {
    switch (r() % 8) {
      case 0:
        return serverConfig_;  // refused: not a client's
      case 1: {
        std::lock_guard<std::mutex> lock(configMutex_);
        return extraConfigs_.empty() ? clientConfig_ : extraConfigs_[r() % extraConfigs_.size()];
      }
      default:
        return clientConfig_;
    }
  }

  uint16_t anyPort(std::mt19937_64& r) {
    switch (r() % 10) {
      case 0:
        return deadPort_;
      case 1:
        if (Obj* l = listeners_.pick(r)) return l->port ? l->port : deadPort_;
        return deadPort_;
      default:
        return mainListener_->port;
    }
  }

  void openConnection(ThreadState& t) {
    std::mt19937_64& r = t.random;
    if (connections_.full()) return;
    HQUIC registration = t.privateRegistration != nullptr && r() % 2 == 0 ? t.privateRegistration
                                                                          : clientRegistration_;
    Obj* c = newObj(Obj::Kind::Connection, threadKey(t));
    c->registration = registration;
    HQUIC h = nullptr;
    if (QUIC_FAILED(api_->ConnectionOpen(registration, onConnection, c, &h))) {
      faults_.add("ConnectionOpen failed on a live registration");
      return;
    }
    connectionsMade_.fetch_add(1);
    c->handle.store(h);
    c->clean.store(true);
    connections_.add(c);
    if (r() % 4 != 0) startConnection(r, c);
  }

  void startConnection(std::mt19937_64& r, Obj* c) {
    if (c == nullptr) return;
    static const QUIC_ADDRESS_FAMILY families[] = {
        QUIC_ADDRESS_FAMILY_UNSPEC, QUIC_ADDRESS_FAMILY_INET, QUIC_ADDRESS_FAMILY_INET6, 77};
    const QUIC_ADDRESS_FAMILY family = r() % 8 == 0 ? families[r() % 4] : QUIC_ADDRESS_FAMILY_INET;
    const char* host = r() % 16 == 0 ? nullptr : (r() % 8 == 0 ? "localhost" : "127.0.0.1");
    const uint16_t port = r() % 32 == 0 ? 0 : anyPort(r);
    const bool wasClosed = c->closed.load();
    const QUIC_STATUS st =
        api_->ConnectionStart(c->handle.load(), anyClientConfiguration(r), family, host, port);
    c->note("start=" + hex(st));
    if (wasClosed && st != QUIC_STATUS_INVALID_PARAMETER)
      faults_.add("ConnectionStart on a closed handle returned " + hex(st));
  }

  void shutdownConnection(std::mt19937_64& r, Obj* c) {
    if (c == nullptr) return;
    const auto flags =
        r() % 4 == 0 ? QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT : QUIC_CONNECTION_SHUTDOWN_FLAG_NONE;
    api_->ConnectionShutdown(c->handle.load(), flags, r() % 1000);
    c->note("shutdown");
  }

  void closeConnection(Obj* c) {
    if (c == nullptr) return;
    c->closing.store(true);
    c->closers.fetch_add(1);
    c->note("close");
    api_->ConnectionClose(c->handle.load());
    c->note("closed");
    c->closed.store(true);
    c->closers.fetch_sub(1);
  }

  void setConfiguration(std::mt19937_64& r, Obj* c) {
    if (c == nullptr) return;
    const bool wasClosed = c->closed.load();
    const QUIC_STATUS st = api_->ConnectionSetConfiguration(
        c->handle.load(), r() % 2 == 0 ? serverConfig_ : clientConfig_);
    if (wasClosed && st != QUIC_STATUS_INVALID_PARAMETER)
      faults_.add("ConnectionSetConfiguration on a closed handle returned " + hex(st));
  }

  Obj* openStream(std::mt19937_64& r, Obj* c, uint64_t key) {
    if (c == nullptr || streams_.full()) return nullptr;
    Obj* s = newObj(Obj::Kind::Stream, key);
    s->connection = c;
    const auto flags =
        r() % 4 == 0 ? QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL : QUIC_STREAM_OPEN_FLAG_NONE;
    const bool wasClosed = c->closed.load();
    HQUIC h = nullptr;
    const QUIC_STATUS st = api_->StreamOpen(c->handle.load(), flags, onStream, s, &h);
    if (wasClosed && st != QUIC_STATUS_INVALID_PARAMETER)
      faults_.add("StreamOpen on a closed connection returned " + hex(st));
    if (QUIC_FAILED(st)) return nullptr;
    s->handle.store(h);
    s->note("opened" + std::to_string(flags));
    // Held to the close rules only when its connection's close had not begun
    // by the time the stream existed.
    if (!c->closing.load()) s->clean.store(true);
    streams_.add(s);
    if (r() % 3 == 0) startStream(r, s);
    return s;
  }

  void startStream(std::mt19937_64& r, Obj* s) {
    if (s == nullptr) return;
    const bool wasClosed = s->clean.load() && s->closedOrParent();
    s->note("start");
    const QUIC_STATUS st =
        api_->StreamStart(s->handle.load(), r() % 2 == 0 ? QUIC_STREAM_START_FLAG_NONE
                                                         : QUIC_STREAM_START_FLAG_IMMEDIATE);
    if (wasClosed && st != QUIC_STATUS_INVALID_PARAMETER)
      faults_.add("StreamStart on a closed handle returned " + hex(st));
  }

  void send(std::mt19937_64& r, Obj* s) {
    if (s == nullptr) return;
    QUIC_BUFFER buffers[3];
    const uint32_t count = static_cast<uint32_t>(r() % 4);
    for (uint32_t i = 0; i < count; ++i) {
      const size_t size = r() % 8 == 0 ? r() % payload_.size() : r() % 1500;
      const size_t at = r() % (payload_.size() - size + 1);
      buffers[i] = {static_cast<uint32_t>(size), payload_.data() + at};
    }
    uint32_t flags = 0;
    if (r() % 2 == 0) flags |= QUIC_SEND_FLAG_START;
    if (r() % 8 == 0) flags |= QUIC_SEND_FLAG_FIN;
    if (r() % 16 == 0) flags |= QUIC_SEND_FLAG_DELAY_SEND;
    sendOn(s, buffers, count, static_cast<QUIC_SEND_FLAGS>(flags));
  }

  // StreamSend with a token as the client context, and what follows for it.
  // Sends a copy of one buffer (a RECEIVE's) on s.
  void echoOn(Obj* s, const QUIC_BUFFER& received) {
    SendToken* token = newToken(s);
    token->owned.assign(received.Buffer, received.Buffer + received.Length);
    const QUIC_BUFFER copy{received.Length, token->owned.data()};
    sendOn(s, &copy, 1, QUIC_SEND_FLAG_NONE, token);
  }

  void sendOn(Obj* s, const QUIC_BUFFER* buffers, uint32_t count, QUIC_SEND_FLAGS flags,
              SendToken* token = nullptr) {
    if (token == nullptr) token = newToken(s);
    token->flags = flags;
    token->fromHandler = tHandlerDepth > 0;
    const bool wasClosed = s->clean.load() && s->closedOrParent();
    const QUIC_STATUS st = api_->StreamSend(s->handle.load(), buffers, count, flags, token);
    s->note("send" + std::to_string(flags) + "=" + hex(st));
    if (wasClosed && st != QUIC_STATUS_INVALID_PARAMETER)
      faults_.add("StreamSend on a closed handle returned " + hex(st));
    if (QUIC_FAILED(st)) {
      token->refused.store(true);
      return;
    }
    // Queued before any close of the stream began: that close, whatever
    // else, must complete it.
    if (s->clean.load() && !s->closingOrParent()) token->mustComplete.store(true);
  }

  void shutdownStream(std::mt19937_64& r, Obj* s) {
    if (s == nullptr) return;
    static const QUIC_STREAM_SHUTDOWN_FLAGS flags[] = {
        QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL,
        QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND,
        QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE,
        QUIC_STREAM_SHUTDOWN_FLAG_ABORT,
        QUIC_STREAM_SHUTDOWN_FLAG_ABORT | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE,
        QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL | QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND,  // refused
        QUIC_STREAM_SHUTDOWN_FLAG_NONE,                                             // refused
    };
    const bool wasClosed = s->clean.load() && s->closedOrParent();
    const QUIC_STATUS st = api_->StreamShutdown(s->handle.load(), flags[r() % 7], r() % 100);
    s->note("shut=" + hex(st));
    if (wasClosed && st != QUIC_STATUS_INVALID_PARAMETER)
      faults_.add("StreamShutdown on a closed handle returned " + hex(st));
  }

  void closeStream(Obj* s) {
    if (s == nullptr) return;
    s->closing.store(true);
    s->closers.fetch_add(1);
    s->note("close");
    api_->StreamClose(s->handle.load());
    s->note("closed");
    s->closed.store(true);
    s->closers.fetch_sub(1);
  }

  Obj* anyObject(std::mt19937_64& r) {
    switch (r() % 3) {
      case 0:
        return connections_.pick(r);
      case 1:
        return streams_.pick(r);
      default:
        return listeners_.pick(r);
    }
  }

  // Values no handle ever takes (ids are odd and count up from 1), and null.
  static HQUIC madeUp(std::mt19937_64& r) {
    switch (r() % 3) {
      case 0:
        return nullptr;
      case 1:
        return reinterpret_cast<HQUIC>(static_cast<uintptr_t>(r() & ~uint64_t(1)));
      default:
        return reinterpret_cast<HQUIC>(static_cast<uintptr_t>(r() | (uint64_t(1) << 62) | 1));
    }
  }

  void getParam(std::mt19937_64& r) {
    static const uint32_t params[] = {QUIC_PARAM_CONN_STATISTICS, QUIC_PARAM_CONN_REMOTE_ADDRESS,
                                      QUIC_PARAM_LISTENER_LOCAL_ADDRESS, QUIC_PARAM_STREAM_ID,
                                      0x12345678};
    Obj* o = anyObject(r);
    const HQUIC h = o != nullptr && r() % 8 != 0 ? o->handle.load() : madeUp(r);
    alignas(8) uint8_t buffer[512];
    uint32_t length = r() % 4 == 0 ? static_cast<uint32_t>(r() % 64) : sizeof buffer;
    const bool nullLength = r() % 32 == 0;
    const bool nullBuffer = r() % 16 == 0;
    const bool wasClosed =
        o != nullptr && h == o->handle.load() && o->clean.load() && o->closedOrParent();
    const QUIC_STATUS st = api_->GetParam(h, params[r() % 5], nullLength ? nullptr : &length,
                                          nullBuffer ? nullptr : buffer);
    if (wasClosed && st != QUIC_STATUS_INVALID_PARAMETER)
      faults_.add("GetParam on a closed handle returned " + hex(st));
    if (QUIC_SUCCEEDED(st) && length > sizeof buffer)
      faults_.add("GetParam wrote past the buffer it was given");
  }

  void setParam(std::mt19937_64& r) {
    Obj* o = anyObject(r);
    const HQUIC h = o != nullptr && r() % 4 != 0 ? o->handle.load() : madeUp(r);
    uint64_t value = r();
    if (QUIC_SUCCEEDED(api_->SetParam(h, static_cast<uint32_t>(r()), sizeof value, &value)))
      faults_.add("SetParam accepted a parameter the engine does not have");
  }

  void contexts(std::mt19937_64& r) {
    Obj* o = anyObject(r);
    if (o == nullptr) return;
    const HQUIC h = o->handle.load();
    void* got = api_->GetContext(h);
    // Null for a closed handle, or a peer's stream whose handler was left
    // unset; otherwise the context the harness gave.
    if (got != nullptr && got != o) faults_.add("GetContext returned a context never set");
    if (r() % 4 == 0) api_->SetContext(h, o);
    if (r() % 4 == 0) {
      void* handler = o->kind == Obj::Kind::Listener     ? reinterpret_cast<void*>(onListener)
                      : o->kind == Obj::Kind::Connection ? reinterpret_cast<void*>(onConnection)
                                                         : reinterpret_cast<void*>(onStream);
      api_->SetCallbackHandler(h, handler, o);
    }
  }

  void madeUpHandles(std::mt19937_64& r) {
    const HQUIC h = madeUp(r);
    uint8_t byte = 0;
    QUIC_BUFFER b{1, &byte};
    HQUIC out = nullptr;
    QUIC_STATUS st = QUIC_STATUS_SUCCESS;
    switch (r() % 10) {
      case 0:
        st = api_->StreamSend(h, &b, 1, QUIC_SEND_FLAG_START, nullptr);
        break;
      case 1:
        st = api_->StreamOpen(h, QUIC_STREAM_OPEN_FLAG_NONE, onStream, nullptr, &out);
        break;
      case 2:
        st = api_->ConnectionStart(h, clientConfig_, QUIC_ADDRESS_FAMILY_INET, "127.0.0.1",
                                   mainListener_->port);
        break;
      case 3:
        st = api_->ConnectionOpen(h, onConnection, nullptr, &out);
        break;
      case 4:
        st = api_->ConfigurationOpen(h, &kAlpnBuffer, 1, nullptr, 0, nullptr, &out);
        break;
      case 5:
        st = api_->ListenerStart(h, &kAlpnBuffer, 1, nullptr);
        break;
      case 6:
        st = api_->StreamShutdown(h, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, 0);
        break;
      case 7:
        api_->ConnectionClose(h);
        api_->StreamClose(h);
        api_->ListenerClose(h);
        api_->ConfigurationClose(h);
        api_->RegistrationClose(h);
        return;
      case 8:
        api_->ConnectionShutdown(h, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
        api_->ListenerStop(h);
        return;
      default:
        st = api_->StreamStart(h, QUIC_STREAM_START_FLAG_NONE);
        break;
    }
    if (st != QUIC_STATUS_INVALID_PARAMETER)
      faults_.add("a call on a made-up handle returned " + hex(st));
  }

  void configurationChurn(ThreadState& t) {
    std::mt19937_64& r = t.random;
    if (t.configurations.size() < 2 && r() % 2 == 0) {
      HQUIC c = openClientConfiguration(static_cast<int>(r() % 4));
      if (c == nullptr) return;
      t.configurations.push_back(c);
      std::lock_guard<std::mutex> lock(configMutex_);
      extraConfigs_.push_back(c);
    } else if (!t.configurations.empty()) {
      // Closed while connections may still use it: they hold it.
      const HQUIC c = t.configurations.back();
      t.configurations.pop_back();
      {
        std::lock_guard<std::mutex> lock(configMutex_);
        extraConfigs_.erase(std::remove(extraConfigs_.begin(), extraConfigs_.end(), c),
                            extraConfigs_.end());
      }
      api_->ConfigurationClose(c);
      // Once more: a second close is refused.
      api_->ConfigurationClose(c);
    }
  }

  void listenerChurn(ThreadState& t) {
    std::mt19937_64& r = t.random;
    switch (r() % 4) {
      case 0:
        if (!listeners_.full()) openListener(threadKey(t));
        break;
      case 1:
        if (Obj* l = listeners_.pick(r); l != nullptr && l != mainListener_)
          api_->ListenerStop(l->handle.load());
        break;
      case 2:
        if (Obj* l = listeners_.pick(r); l != nullptr && l != mainListener_) {
          QUIC_ADDR addr{};
          addr.Ipv4.sin_family = AF_INET;
          addr.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          // Refused while started; a stopped one keeps its port.
          (void)api_->ListenerStart(l->handle.load(), &kAlpnBuffer, 1, &addr);
        }
        break;
      default: {
        std::vector<Obj*> taken =
            listeners_.takeIf([&](Obj* l) { return l != mainListener_ && r() % 2 == 0; });
        for (Obj* l : taken) closeListener(l);
        break;
      }
    }
  }

  void closeListener(Obj* l) {
    l->closing.store(true);
    l->closers.fetch_add(1);
    api_->ListenerClose(l->handle.load());
    l->closed.store(true);
    l->closers.fetch_sub(1);
  }

  // A registration of this thread's own: connections may be opened in it,
  // and closing it closes them first, as its owner must.
  void registrationChurn(ThreadState& t) {
    if (t.privateRegistration == nullptr) {
      const QUIC_REGISTRATION_CONFIG rc{"api-stress-private", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
      if (QUIC_FAILED(api_->RegistrationOpen(&rc, &t.privateRegistration)))
        faults_.add("RegistrationOpen failed");
      return;
    }
    closePrivateRegistration(t);
  }

  void closePrivateRegistration(ThreadState& t) {
    if (t.privateRegistration == nullptr) return;
    const HQUIC reg = t.privateRegistration;
    for (Obj* c : connections_.takeIf([reg](Obj* o) { return o->registration == reg; }))
      closeConnection(c);
    // Connections of it that handlers or other threads closed are gone, or
    // going: the close waits for them.
    api_->RegistrationClose(reg);
    t.privateRegistration = nullptr;
  }

  // ---- Handlers ------------------------------------------------------------

  static StressRun* current() { return current_.load(); }

  QUIC_STATUS refuseOrThrow(std::mt19937_64& r) {
    switch (r() % 64) {
      case 0:
        throw std::runtime_error("a handler that throws");
      case 1:
        return QUIC_STATUS_INTERNAL_ERROR;
      case 2:
        return QUIC_STATUS_ABORTED;
      case 3:
        return QUIC_STATUS_PENDING;
      default:
        return QUIC_STATUS_SUCCESS;
    }
  }

  // Before anything else in a handler: the close rules.
  void checkEvent(Obj& o, const char* what, int type) {
    events_.fetch_add(1);
    o.note("ev" + std::to_string(type));
    if (o.clean.load() && o.closedOrParent())
      faults_.add(std::string(what) + " event " + std::to_string(type) + " after " +
                  (o.closedNow() ? "the handle's" : "its connection's") +
                  " close returned: " + o.history());
    if (o.kind != Obj::Kind::Stream && o.shutdownCompletes.load() > 0)
      faults_.add(std::string(what) + " event " + std::to_string(type) +
                  " after its SHUTDOWN_COMPLETE");
  }

  // Now and then a handler reaches for another object: calls that wait for
  // another loop, and closes of what another handler may be using.
  void elsewhere(std::mt19937_64& r) {
    switch (r() % 256) {
      case 0:
        closeConnection(connections_.take(r));
        break;
      case 1:
      case 2:
        shutdownConnection(r, connections_.pick(r));
        break;
      case 3:
        closeStream(streams_.take(r));
        break;
      case 4:
      case 5:
        getParam(r);
        break;
      case 6:
        send(r, streams_.pick(r));
        break;
      case 7:
        if (r() % 8 == 0) {
          // Refused inside a handler with a line on standard error.
          api_->RegistrationClose(clientRegistration_);
        }
        break;
      case 8:
        if (Obj* l = listeners_.pick(r); l != nullptr && l != mainListener_)
          api_->ListenerStop(l->handle.load());
        break;
      default:
        break;
    }
  }

  static QUIC_STATUS QUIC_API onListener(HQUIC, void* ctx, QUIC_LISTENER_EVENT* ev) {
    return current()->listenerEvent(*static_cast<Obj*>(ctx), ev);
  }

  QUIC_STATUS listenerEvent(Obj& l, QUIC_LISTENER_EVENT* ev) {
    InHandler in(faults_, l);
    checkEvent(l, "listener", ev->Type);
    std::mt19937_64& r = l.random;
    if (ev->Type == QUIC_LISTENER_EVENT_STOP_COMPLETE) {
      if (!ev->STOP_COMPLETE.AppCloseInProgress && &l != mainListener_ && r() % 4 == 0) {
        QUIC_ADDR addr{};
        addr.Ipv4.sin_family = AF_INET;
        addr.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)api_->ListenerStart(l.handle.load(), &kAlpnBuffer, 1, &addr);
      }
      return QUIC_STATUS_SUCCESS;
    }
    if (ev->Type != QUIC_LISTENER_EVENT_NEW_CONNECTION) return QUIC_STATUS_SUCCESS;
    const HQUIC h = ev->NEW_CONNECTION.Connection;
    switch (r() % 32) {
      case 0:
        return QUIC_STATUS_CONNECTION_REFUSED;
      case 1:
        throw std::runtime_error("a listener handler that throws");
      case 2:
        // Set up, then refused all the same: the engine keeps the handle.
        api_->SetCallbackHandler(h, reinterpret_cast<void*>(onConnection), nullptr);
        return QUIC_STATUS_ABORTED;
      default:
        break;
    }
    Obj* c = newObj(Obj::Kind::Connection, childKey(l.key, l.children++));
    c->handle.store(h);
    c->registration = serverRegistration_;
    api_->SetCallbackHandler(h, reinterpret_cast<void*>(onConnection), c);
    const QUIC_STATUS st = api_->ConnectionSetConfiguration(
        h, r() % 32 == 0 ? clientConfig_ : serverConfig_);  // a client's is refused
    if (QUIC_FAILED(st)) return st;
    c->clean.store(true);
    connectionsMade_.fetch_add(1);
    connections_.add(c);
    elsewhere(r);
    return QUIC_STATUS_SUCCESS;
  }

  static QUIC_STATUS QUIC_API onConnection(HQUIC, void* ctx, QUIC_CONNECTION_EVENT* ev) {
    if (ctx == nullptr) return QUIC_STATUS_SUCCESS;  // a refused connection's last events
    return current()->connectionEvent(*static_cast<Obj*>(ctx), ev);
  }

  QUIC_STATUS connectionEvent(Obj& c, QUIC_CONNECTION_EVENT* ev) {
    InHandler in(faults_, c);
    checkEvent(c, "connection", ev->Type);
    std::mt19937_64& r = c.random;
    switch (ev->Type) {
      case QUIC_CONNECTION_EVENT_CONNECTED:
        if (r() % 2 == 0) {
          if (Obj* s = openStream(r, &c, childKey(c.key, c.children++))) send(r, s);
        }
        if (r() % 16 == 0) shutdownConnection(r, &c);
        if (r() % 32 == 0) closeConnection(&c);
        break;
      case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED:
        peerStream(c, ev->PEER_STREAM_STARTED.Stream);
        break;
      case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
        if (c.shutdownCompletes.fetch_add(1) > 0) faults_.add("a second SHUTDOWN_COMPLETE");
        if (!ev->SHUTDOWN_COMPLETE.AppCloseInProgress && r() % 2 == 0) closeConnection(&c);
        return QUIC_STATUS_SUCCESS;
      default:
        if (r() % 16 == 0) closeConnection(&c);
        break;
    }
    elsewhere(r);
    return refuseOrThrow(r);
  }

  void peerStream(Obj& c, HQUIC h) {
    std::mt19937_64& r = c.random;
    switch (r() % 10) {
      case 0: {
        // Closed at once: the engine ends it.
        Obj* s = newObj(Obj::Kind::Stream, childKey(c.key, c.children++));
        s->connection = &c;
        s->handle.store(h);
        s->clean.store(true);
        closeStream(s);
        return;
      }
      case 1:
        return;  // no handler: its events go nowhere; its connection's close closes it
      default:
        break;
    }
    Obj* s = newObj(Obj::Kind::Stream, childKey(c.key, c.children++));
    s->connection = &c;
    s->handle.store(h);
    s->clean.store(true);
    api_->SetCallbackHandler(h, reinterpret_cast<void*>(onStream), s);
    if (!streams_.full()) streams_.add(s);
  }

  static QUIC_STATUS QUIC_API onStream(HQUIC, void* ctx, QUIC_STREAM_EVENT* ev) {
    if (ctx == nullptr) return QUIC_STATUS_SUCCESS;
    return current()->streamEvent(*static_cast<Obj*>(ctx), ev);
  }

  QUIC_STATUS streamEvent(Obj& s, QUIC_STREAM_EVENT* ev) {
    InHandler in(faults_, s);
    checkEvent(s, "stream", ev->Type);
    if (s.shutdownCompletes.load() > 0 && ev->Type != QUIC_STREAM_EVENT_SEND_COMPLETE)
      faults_.add("stream event " + std::to_string(ev->Type) + " after its SHUTDOWN_COMPLETE");
    std::mt19937_64& r = s.random;
    switch (ev->Type) {
      case QUIC_STREAM_EVENT_SEND_COMPLETE: {
        auto* token = static_cast<SendToken*>(ev->SEND_COMPLETE.ClientContext);
        if (token == nullptr) break;
        if (token->stream != &s) faults_.add("SEND_COMPLETE on another stream than its send");
        if (token->completions.fetch_add(1) > 0) faults_.add("a send completed twice");
        if (s.shutdownCompletes.load() > 0 && !ev->SEND_COMPLETE.Canceled)
          faults_.add("a send completed, not canceled, after SHUTDOWN_COMPLETE");
        break;
      }
      case QUIC_STREAM_EVENT_RECEIVE:
        if (r() % 4 == 0 && ev->RECEIVE.BufferCount > 0) {
          echoOn(&s, ev->RECEIVE.Buffers[0]);  // the first buffer
        }
        if (r() % 64 == 0) shutdownStream(r, &s);
        if (r() % 128 == 0) closeStream(&s);
        break;
      case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
        if (r() % 2 == 0)
          (void)api_->StreamShutdown(s.handle.load(), QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
        break;
      case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
        if (s.shutdownCompletes.fetch_add(1) > 0)
          faults_.add("a stream's second SHUTDOWN_COMPLETE");
        if (!ev->SHUTDOWN_COMPLETE.AppCloseInProgress && r() % 2 == 0) closeStream(&s);
        return QUIC_STATUS_SUCCESS;
      default:
        if (r() % 32 == 0) closeStream(&s);
        if (r() % 64 == 0) closeConnection(s.connection);
        break;
    }
    elsewhere(r);
    return refuseOrThrow(r);
  }

  // ---- The end ---------------------------------------------------------------

  // Closes every handle the harness ever held (a second close is refused),
  // then the registrations and the engine: each must return.
  void closeEverything() {
    std::vector<Obj*> all;
    {
      std::lock_guard<std::mutex> lock(arenaMutex_);
      for (auto& o : objects_) all.push_back(o.get());
    }
    for (Obj* o : all)
      if (o->kind == Obj::Kind::Listener && o->handle.load()) closeListener(o);
    for (Obj* o : all)
      if (o->kind == Obj::Kind::Connection && o->handle.load()) closeConnection(o);
    for (Obj* o : all)
      if (o->kind == Obj::Kind::Stream && o->handle.load()) closeStream(o);
    phase_.store("closing the configurations and registrations");
    api_->ConfigurationClose(clientConfig_);
    api_->ConfigurationClose(serverConfig_);
    api_->RegistrationClose(clientRegistration_);
    api_->RegistrationClose(serverRegistration_);
    phase_.store("closing the engine");
    MsQuicClose(api_);
  }

  void checkSends() {
    std::lock_guard<std::mutex> lock(arenaMutex_);
    uint64_t lost = 0, refusedCompleted = 0;
    for (const SendToken& t : tokens_) {
      const int n = t.completions.load();
      if (t.mustComplete.load() && n != 1) {
        if (++lost <= 3) {
          Obj* st = t.stream;
          faults_.add("send (flags " + std::to_string(t.flags) +
                      (t.fromHandler ? ", in a handler" : "") + ") never completed; stream: " +
                      st->history() + "; its connection: " + st->connection->history());
        }
      }
      if (t.refused.load() && n != 0) ++refusedCompleted;
    }
    if (lost > 0) faults_.add(std::to_string(lost) + " accepted sends never completed");
    if (refusedCompleted > 0)
      faults_.add(std::to_string(refusedCompleted) + " refused sends were completed");
  }

  // A run that does not end in time is a deadlock: say where, and stop.
  void watch(const std::atomic<bool>& finished) {
    const auto until = Clock::now() + length_ + 90s;
    while (!finished.load()) {
      if (Clock::now() > until) {
        std::fprintf(stderr, "api stress seed %llu: no progress while %s; aborting\n",
                     static_cast<unsigned long long>(seed_), phase_.load());
        std::fflush(stderr);
        std::abort();
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  static std::string hex(QUIC_STATUS st) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(st));
    return buf;
  }

 public:
  static std::atomic<StressRun*> current_;

 private:
  const uint64_t seed_;
  const std::chrono::milliseconds length_;
  const server::CertificatePaths& certs_;
  std::vector<uint8_t> payload_;
  const QUIC_API_TABLE* api_ = nullptr;
  HQUIC clientRegistration_ = nullptr;
  HQUIC serverRegistration_ = nullptr;
  HQUIC serverConfig_ = nullptr;
  HQUIC clientConfig_ = nullptr;
  Obj* mainListener_ = nullptr;
  uint16_t deadPort_ = 0;

  std::mutex configMutex_;
  std::vector<HQUIC> extraConfigs_;  // under configMutex_

  std::mutex arenaMutex_;
  std::deque<std::unique_ptr<Obj>> objects_;  // under arenaMutex_
  std::deque<SendToken> tokens_;              // under arenaMutex_

  Pool connections_{24};
  Pool streams_{64};
  Pool listeners_{4};

  Faults faults_;
  std::atomic<uint64_t> calls_{0};
  std::atomic<uint64_t> events_{0};
  std::atomic<uint64_t> connectionsMade_{0};
  std::atomic<const char*> phase_{"making random calls"};
};

std::atomic<StressRun*> StressRun::current_{nullptr};

class ApiStress : public ::testing::TestWithParam<uint64_t> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    certs_ = new server::CertificatePaths();
    std::string error;
    if (!server::CertificateStore((dir_->path() / "certs").string()).ensure(*certs_, error))
      std::fprintf(stderr, "certificates: %s\n", error.c_str());
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }

  static TempDir* dir_;
  static server::CertificatePaths* certs_;
};

TempDir* ApiStress::dir_ = nullptr;
server::CertificatePaths* ApiStress::certs_ = nullptr;

TEST_P(ApiStress, RandomCallsFromThreadsAndHandlersKeepTheEnginesPromises) {
  const uint64_t seed = GetParam();
  ASSERT_FALSE(certs_->certFile.empty());
  std::printf("api stress seed %llu (replay: TAVO_API_STRESS_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  const auto length = std::chrono::milliseconds(countFromEnv("TAVO_API_STRESS_SECONDS", 2) * 1000);
  StressRun run(seed, length, *certs_);
  StressRun::current_.store(&run);
  run.run();
  StressRun::current_.store(nullptr);
}

// The seeds of CI; TAVO_API_STRESS_SEED runs one, TAVO_API_STRESS_SEEDS 1..N.
std::vector<uint64_t> seeds() {
  if (const uint64_t one = countFromEnv("TAVO_API_STRESS_SEED", 0)) return {one};
  const uint64_t count = countFromEnv("TAVO_API_STRESS_SEEDS", 0);
  if (count == 0) return {1, 2, 3, 4};
  std::vector<uint64_t> out;
  for (uint64_t s = 1; s <= count; ++s) out.push_back(s);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, ApiStress, ::testing::ValuesIn(seeds()),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return "Seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace tavo::test
