#include "TavoQuicClient.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/AnswerSlots.h"
#include "client/CallbackScope.h"
#include "client/Http11.h"
#include "client/Reconnector.h"
#include "client/SessionTicketStore.h"
#include "client/StreamSettings.h"
#include "client/TavoQuicConnection.h"
#include "common/util/Logger.h"
#include "connection/tcp/RequestCreator.h"
#include "connection/tcp/TcpConnector.h"
#include "connection/tcp/TcpDecapsulator.h"
#include "quic/engine/QuicApi.h"
#include "quic/quicutils/Helpers.h"

namespace quicclient::client {

using quic::quicutils::Helpers;
using xr::common::util::Logger;

namespace {

// The ALPN ids offered, in order; the last one names the role.
constexpr uint32_t kAlpnCount = 5;

QUIC_BUFFER alpnEntry(const char* id) {
  return QUIC_BUFFER{static_cast<uint32_t>(std::char_traits<char>::length(id)),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(id))};
}

// What a resumption ticket's session was authenticated with, so that it is
// offered only to connections that check the server the same way: the
// system's trust store, plus the CA file's contents when one is set (a
// 64-bit FNV-1a fingerprint: it tells configurations apart, it guards
// nothing by itself). Empty when certificates are not validated: such a
// session proved nothing, and its tickets are never kept.
std::string trustIdOf(bool validate, const std::string& caFile) {
  if (!validate) return "";
  if (caFile.empty()) return "system";
  FILE* f = std::fopen(caFile.c_str(), "rb");
  if (f == nullptr) return "";
  uint64_t hash = 0xcbf29ce484222325ull;
  unsigned char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    for (size_t i = 0; i < n; ++i) hash = (hash ^ buf[i]) * 0x100000001b3ull;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return "";
  char text[40];
  std::snprintf(text, sizeof text, "system+ca:%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace

// The client's state. Engine handles stay null until initialize() opens them.
struct TAVOQUIC_LOCAL TavoQuicClient::Impl {
  const QUIC_API_TABLE* msQuic = nullptr;
  QUIC_REGISTRATION_CONFIG regConfig{"arvr", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
  HQUIC registration = nullptr;
  HQUIC configuration = nullptr;
  QUIC_SETTINGS settings{};
  std::shared_ptr<Logger> logger;
  std::string logTag = "TavoQuicClient";
  std::string logPath;
  std::string logLevel;
  std::shared_ptr<Helpers> helpers;
  // Made with the client; decodes content-information replies on any thread.
  std::shared_ptr<connection::tcp::TcpDecapsulator> decapsulator;
  // Made by initialize(); the HTTP members answer "" without it.
  std::shared_ptr<Http11> http;
  bool initialized = false;
  bool quicEnabled = false;
  bool vvMode = false;
  bool validateCertificates = true;
  std::string caCertificateFile;
  QUIC_CONGESTION_CONTROL_ALGORITHM congestionControl = QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC;
  std::string qlogDirectory;
  std::string keyLogFile;
  std::string ticketFile;
  // Off by default: no ticket is kept or sent unless the host asks.
  bool resumption = false;
  // trustIdOf() the settings the configuration was loaded with; empty: no
  // ticket is kept or offered.
  std::string trustId;
  // Made by initialize(), with the logger its warnings go to.
  std::shared_ptr<SessionTicketStore> tickets;
  // Read by queries on any thread while the host may set it.
  std::atomic<uint32_t> tcpTimeoutMs{0};
  // The current connection. Replaced ones are kept by their own reference
  // until their handle is closed; retired remembers them so the destructor
  // can close any still shutting down before the engine is closed.
  std::shared_ptr<TavoQuicConnection> connection;
  std::vector<std::weak_ptr<TavoQuicConnection>> retired;
  // Guards connection and retired: queries may run beside connect().
  std::mutex connectionLock;
  const QUIC_BUFFER* alpn = nullptr;
  std::mutex connectMutex;
  std::map<std::string, DataCallback> callbacks;
  DataCallback testCallback;
  DataCallback datagramCallback;
  // What the last connect() connected to, with the host's settings then;
  // reconnects make their connections from it. Under connectMutex.
  struct Target {
    std::string host;
    uint16_t port = 0;
    std::map<std::string, DataCallback> callbacks;
    bool vvMode = false;
    DataCallback testCallback;
    DataCallback datagramCallback;
  } target;
  // Runs the reconnects and the state reports; made by the constructor.
  std::shared_ptr<Reconnector> reconnector;
  // Shared with every connection, which reads it when streams open and when
  // told of a change.
  std::shared_ptr<StreamSettings> streamSettings = std::make_shared<StreamSettings>();
  QUIC_BUFFER playerAlpn[kAlpnCount] = {alpnEntry("h3-29"), alpnEntry("hq-29"), alpnEntry("h3"),
                                        alpnEntry("h2"), alpnEntry("player")};
  QUIC_BUFFER kinectAlpn[kAlpnCount] = {alpnEntry("h3-29"), alpnEntry("hq-29"), alpnEntry("h3"),
                                        alpnEntry("h2"), alpnEntry("kinect")};
  QUIC_BUFFER cgAlpn[kAlpnCount] = {alpnEntry("h3-29"), alpnEntry("hq-29"), alpnEntry("h3"),
                                    alpnEntry("h2"), alpnEntry("cg")};
  // Back the texts returned by getContentInfos() and the HTTP members.
  std::shared_ptr<AnswerSlots> answers = std::make_shared<AnswerSlots>();

  Impl(const char* path, const char* level, bool quic)
      : logPath(path ? path : ""),
        logLevel(level ? level : ""),
        quicEnabled(quic),
        alpn(playerAlpn) {}

  // Log calls write nothing while no logger exists (initialize() not called
  // or its log set-up failed).
  template <typename... Args>
  void logError(const char* fmt, const Args&... args) {
    if (logger) logger->error(logTag, fmt, args...);
  }
  template <typename... Args>
  void logInfo(const char* fmt, const Args&... args) {
    if (logger) logger->info(logTag, fmt, args...);
  }

  bool setUpLogger();
  // A connection to target, not yet started, that reports its handshake and
  // end to the reconnector under epoch. Caller holds connectMutex.
  std::shared_ptr<TavoQuicConnection> makeConnection(uint64_t epoch);
  // One reconnect attempt for epoch, on the reconnector's thread.
  void reconnectOnce(uint64_t epoch);
  // Publishes connection as the current one, unless pass says no: false
  // then, and connection is left to the caller.
  template <typename Pass>
  bool publish(const std::shared_ptr<TavoQuicConnection>& connection, Pass pass);
  static const char* stateName(ConnectionState state);
  // Creates the qlog directory and hands it to the configuration; a failure
  // is logged and the connections go without qlog.
  void setUpQlog();
  // Hands the key log file to the configuration; a refusal is logged and
  // the connections go without.
  void setUpKeyLog();
  // The ticket store, its warnings logged at WARN; reads the ticket file if
  // one was set.
  void setUpTickets();

  std::shared_ptr<TavoQuicConnection> current() {
    std::lock_guard<std::mutex> guard(connectionLock);
    return connection;
  }
  // Messages are carried with a 32-bit length; a longer one would be cut.
  // Null data has no bytes to copy.
  bool fitsOneMessage(const void* data, size_t length) {
    if (data == nullptr && length > 0) {
      logError("Refusing to send %zu bytes from a null pointer [ %d ]", length, __LINE__);
      return false;
    }
    if (length <= std::numeric_limits<uint32_t>::max()) return true;
    logError("Message too long: %zu bytes [ %d ]", length, __LINE__);
    return false;
  }
  // Stores text as the calling thread's answer and returns it.
  const char* keepAnswer(std::string text);
  // One content-information exchange. False when the exchange fails (the
  // connector printed why) or the reply carries no answer: a tag outside the
  // table, or a body without its four length bytes.
  bool queryContentInfo(const char* host, uint16_t port, std::string& answer);
};

const char* TavoQuicClient::Impl::stateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::Connecting:
      return "Connecting";
    case ConnectionState::Connected:
      return "Connected";
    case ConnectionState::Reconnecting:
      return "Reconnecting";
    case ConnectionState::Closed:
      return "Closed";
  }
  return "unknown";
}

std::shared_ptr<TavoQuicConnection> TavoQuicClient::Impl::makeConnection(uint64_t epoch) {
  auto connection =
      std::make_shared<TavoQuicConnection>(registration, configuration, msQuic, target.callbacks);
  connection->setLogger(logger);
  connection->setVVMode(target.vvMode, target.testCallback);
  connection->setDatagramCallback(target.datagramCallback);
  connection->setSettings(streamSettings);
  connection->keepSendsOnDrop(reconnector->reconnects());
  // The last ALPN id names the role: a ticket is kept per server, role and
  // trust, so a reconnect to the same server resumes.
  if (resumption && !trustId.empty()) {
    const QUIC_BUFFER& role = alpn[kAlpnCount - 1];
    connection->setTicketStore(
        tickets,
        SessionTicketStore::keyFor(
            target.host, target.port,
            std::string(reinterpret_cast<const char*>(role.Buffer), role.Length), trustId));
  }
  std::weak_ptr<Reconnector> weak = reconnector;
  connection->setStateHook([weak, epoch](bool up, const std::string& reason, bool retryAtOnce) {
    auto supervisor = weak.lock();
    if (!supervisor) return;
    if (up) {
      supervisor->connected(epoch);
    } else {
      supervisor->dropped(epoch, reason, retryAtOnce);
    }
  });
  return connection;
}

template <typename Pass>
bool TavoQuicClient::Impl::publish(const std::shared_ptr<TavoQuicConnection>& fresh, Pass pass) {
  std::lock_guard<std::mutex> guard(connectionLock);
  if (!pass()) return false;
  std::erase_if(retired, [](const auto& weak) { return weak.expired(); });
  if (connection) retired.push_back(connection);
  connection = fresh;
  return true;
}

void TavoQuicClient::Impl::reconnectOnce(uint64_t epoch) {
  std::lock_guard<std::mutex> lock(connectMutex);
  if (!reconnector->live(epoch)) return;
  reconnector->attemptStarts(epoch);
  auto fresh = makeConnection(epoch);
  // The dropped connection's streams and queues go on in the new one.
  if (auto previous = current()) fresh->inherit(*previous);
  const bool started = fresh->connect(target.host, target.port);
  if (started) fresh->reopenInherited();
  // Published even when it failed at once, so that the next attempt takes
  // the streams over from it; a start that failed is a drop like any other.
  if (!publish(fresh, [&] { return reconnector->live(epoch); })) {
    // The host ended reconnecting meanwhile.
    fresh->shutdown();
    fresh->close();
    return;
  }
  if (!started) reconnector->dropped(epoch, "reconnect attempt failed to start");
}

const char* TavoQuicClient::Impl::keepAnswer(std::string text) {
  return answers->keep(std::move(text));
}

bool TavoQuicClient::Impl::queryContentInfo(const char* host, uint16_t port, std::string& answer) {
  constexpr size_t kLengthBytes = 4;
  std::string response;
  connection::tcp::TcpConnector tcpConn(host ? host : "", port);
  tcpConn.setTimeout(tcpTimeoutMs);
  const auto requestData = connection::tcp::RequestCreator().createContentInfoRequest();
  if (!tcpConn.request(requestData, response)) return false;
  const auto pc = decapsulator->decapsulate(response);
  if (!pc || pc->getData()->size() < kLengthBytes) return false;
  // The byte conversions read no state, so a local Helpers serves before
  // initialize() has made the client's own.
  const Helpers bytes;
  auto datSize = std::make_shared<quic::quicutils::ByteVector>();
  bytes.moveBytes(kLengthBytes, pc->getData(), datSize);
  answer = bytes.bytesToString(pc->getData());
  return true;
}

bool TavoQuicClient::Impl::setUpLogger() {
  if (logPath.empty()) {
    std::printf("Log path is empty\n");
    return false;
  }
  logger = Logger::getLogger("log", logPath);
  logger->setConsoleOutput(true);
  const std::string level = helpers->toLower(logLevel);
  if (level == "verbose" || level == "trace") {
    logger->setLevel(xr::common::util::VERB);
  } else if (level == "error") {
    logger->setLevel(xr::common::util::ERR);
  } else if (level == "warning") {
    logger->setLevel(xr::common::util::WARN);
  } else if (level == "debug") {
    logger->setLevel(xr::common::util::DEBG);
  } else {
    logger->setLevel(xr::common::util::INFO);
  }
  logInfo("Logger initialization complete. [ %d ]", __LINE__);
  return true;
}

TavoQuicClient::TavoQuicClient(const char* logPath, const char* logLevel, bool quicEnabled,
                               uint16_t /*unused*/)
    : impl(std::make_unique<Impl>(logPath, logLevel, quicEnabled)) {
  impl->decapsulator = std::make_shared<connection::tcp::TcpDecapsulator>();
  Impl* state = impl.get();
  // The reconnector lives no longer than impl: the destructor joins it first.
  impl->reconnector = std::make_shared<Reconnector>(
      [state](uint64_t epoch) { state->reconnectOnce(epoch); },
      [state](ConnectionState change, const std::string& reason) {
        state->logInfo("Connection state: %s (%s) [ %d ]", Impl::stateName(change), reason.c_str(),
                       __LINE__);
      });
}

TavoQuicClient::~TavoQuicClient() {
  std::printf("Destroying TavoQuicClient...\n");
  if (CallbackScope::inside()) {
    // The engine refuses to close the registration from inside one of its
    // handlers, so its objects stay open for the process's life.
    impl->logError(
        "TavoQuicClient destroyed inside a callback, which is not allowed: its engine objects are "
        "leaked [ %d ]",
        __LINE__);
  }
  closeConnections();
  // Joins the reconnector's thread: an attempt under way ends (and closes
  // what it made) before the engine closes.
  impl->reconnector->finish();
  std::vector<std::weak_ptr<TavoQuicConnection>> retired;
  {
    std::lock_guard<std::mutex> guard(impl->connectionLock);
    retired.swap(impl->retired);
    // Its streams close what the engine still holds while it is open.
    impl->connection.reset();
  }
  // Replaced connections still shutting down: close them now, since nothing
  // may call into the engine once it is closed.
  for (auto& weak : retired) {
    if (auto connection = weak.lock()) connection->close();
  }
  closeMsQuic();
  std::printf("TavoQuicClient destroyed\n");
}

bool TavoQuicClient::initialize() {
  if (impl->initialized) {
    // Opening the engine again would orphan the handles already open; the
    // role and certificate settings were taken by the first call.
    impl->logError("TavoQuicClient is already initialized. [ %d ]", __LINE__);
    return false;
  }
  // A retry after a failed call keeps what that call opened and goes on
  // from the step that failed.
  if (!impl->helpers) impl->helpers = std::make_shared<Helpers>();
  if (!impl->http) impl->http = std::make_shared<Http11>();
  if (!impl->setUpLogger()) return false;
  if (!impl->tickets) impl->setUpTickets();
  if (impl->quicEnabled) {
    if (!openRegistration()) return false;
    if (!openConfiguration()) return false;
  }
  impl->initialized = true;
  return true;
}

TavoQuicClient* TavoQuicClient::setClientAsPlayer() {
  impl->alpn = impl->playerAlpn;
  return this;
}

TavoQuicClient* TavoQuicClient::setClientAsKinect() {
  impl->alpn = impl->kinectAlpn;
  return this;
}

TavoQuicClient* TavoQuicClient::setClientAsCG() {
  impl->alpn = impl->cgAlpn;
  return this;
}

TavoQuicClient* TavoQuicClient::setVVMode(bool enabled) {
  impl->vvMode = enabled;
  return this;
}

TavoQuicClient* TavoQuicClient::setCertificateValidation(bool enabled) {
  impl->validateCertificates = enabled;
  return this;
}

TavoQuicClient* TavoQuicClient::setCaCertificateFile(const char* path) {
  impl->caCertificateFile = path ? path : "";
  return this;
}

TavoQuicClient* TavoQuicClient::setCongestionControl(const char* name) {
  static constexpr struct {
    const char* name;
    QUIC_CONGESTION_CONTROL_ALGORITHM algorithm;
  } kKnown[] = {{"cubic", QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC},
                {"reno", QUIC_CONGESTION_CONTROL_ALGORITHM_RENO},
                {"bbr", QUIC_CONGESTION_CONTROL_ALGORITHM_BBR},
                {"bbr2", QUIC_CONGESTION_CONTROL_ALGORITHM_BBR2}};
  const std::string wanted = name ? name : "";
  for (const auto& known : kKnown) {
    if (wanted == known.name) {
      impl->congestionControl = known.algorithm;
      return this;
    }
  }
  if (impl->logger) {
    impl->logError("Unknown congestion control: %s (cubic, reno, bbr or bbr2) [ %d ]",
                   wanted.c_str(), __LINE__);
  } else {
    std::printf("Unknown congestion control: %s (cubic, reno, bbr or bbr2)\n", wanted.c_str());
  }
  return this;
}

TavoQuicClient* TavoQuicClient::setQlogDirectory(const char* dir) {
  impl->qlogDirectory = dir ? dir : "";
  return this;
}

void TavoQuicClient::Impl::setUpQlog() {
  if (qlogDirectory.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(qlogDirectory, error);
  if (error) {
    logError("Cannot create qlog directory %s: %s [ %d ]", qlogDirectory.c_str(),
             error.message().c_str(), __LINE__);
    return;
  }
  // Tried once here: the engine would tell each connection's failure on
  // standard error only.
  std::string probe = (std::filesystem::path(qlogDirectory) / ".qlog-probe-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    logError("Cannot write into qlog directory %s: %s [ %d ]", qlogDirectory.c_str(),
             std::strerror(errno), __LINE__);
    return;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  const QUIC_STATUS status =
      msQuic->SetParam(configuration, QUIC_PARAM_CONFIGURATION_QLOG_DIRECTORY,
                       static_cast<uint32_t>(qlogDirectory.size() + 1), qlogDirectory.c_str());
  if (QUIC_FAILED(status)) {
    logError("Failed to set the qlog directory (%s) [ %d ]", helpers->statusName(status), __LINE__);
  }
}

TavoQuicClient* TavoQuicClient::setSessionResumption(bool enabled) {
  impl->resumption = enabled;
  return this;
}

TavoQuicClient* TavoQuicClient::setKeyLogFile(const char* path) {
  impl->keyLogFile = path ? path : "";
  return this;
}

void TavoQuicClient::Impl::setUpKeyLog() {
  if (keyLogFile.empty()) return;
  const QUIC_STATUS status =
      msQuic->SetParam(configuration, QUIC_PARAM_CONFIGURATION_KEY_LOG_FILE,
                       static_cast<uint32_t>(keyLogFile.size() + 1), keyLogFile.c_str());
  if (QUIC_FAILED(status)) {
    logError(
        "Key log file %s refused (%s): it must be a regular file, no symbolic link, that only its "
        "owner may read or write; no key log [ %d ]",
        keyLogFile.c_str(), helpers->statusName(status), __LINE__);
    return;
  }
  // Whoever reads that file can decrypt the traffic.
  if (logger) {
    logger->warning(logTag, "TLS secrets are logged to %s [ %d ]", keyLogFile.c_str(), __LINE__);
  }
}

TavoQuicClient* TavoQuicClient::setSessionTicketFile(const char* path) {
  impl->ticketFile = path ? path : "";
  if (!impl->ticketFile.empty()) impl->resumption = true;
  if (impl->tickets) impl->tickets->setFile(impl->ticketFile);
  return this;
}

void TavoQuicClient::Impl::setUpTickets() {
  std::shared_ptr<xr::common::util::Logger> log = logger;
  const std::string tag = logTag;
  tickets = std::make_shared<SessionTicketStore>(
      [log, tag](const std::string& text) { log->warning(tag, "%s", text.c_str()); });
  if (!ticketFile.empty()) tickets->setFile(ticketFile);
}

TavoQuicClient* TavoQuicClient::setReconnect(bool enabled, uint32_t maxBackoffMs) {
  impl->reconnector->configure(enabled, maxBackoffMs);
  return this;
}

TavoQuicClient* TavoQuicClient::setConnectionStateCallback(ConnectionStateCallback callback) {
  impl->reconnector->setCallback(std::move(callback));
  return this;
}

TavoQuicClient* TavoQuicClient::setTcpTimeout(uint32_t milliseconds) {
  impl->tcpTimeoutMs = milliseconds;
  return this;
}

bool TavoQuicClient::isConnected() {
  auto connection = impl->current();
  return connection && connection->isConnected();
}

namespace {

// Version 1 ended where version 2's resumption fields begin; a host built
// against it holds exactly that many bytes.
constexpr size_t kStatisticsV1Size = offsetof(ConnectionStatistics, sessionResumed);
static_assert(kStatisticsV1Size == 96, "the version-1 layout of ConnectionStatistics changed");

// The bytes a caller's layout holds; 0 for a version this library does not
// know.
size_t statisticsSize(uint32_t version) {
  switch (version) {
    case 1:
      return kStatisticsV1Size;
    case 2:
      return sizeof(ConnectionStatistics);
    default:
      return 0;
  }
}

}  // namespace

bool TavoQuicClient::getConnectionStatistics(ConnectionStatistics* out) {
  auto connection = impl->current();
  if (!connection || out == nullptr) return false;
  // Read before anything is written: a caller of an older layout holds
  // fewer bytes than this header's struct.
  const uint32_t version = out->version;
  const size_t size = statisticsSize(version);
  if (size == 0) {
    impl->logError("Unknown ConnectionStatistics version %u (1 to %u) [ %d ]", version,
                   ConnectionStatistics::kVersion, __LINE__);
    return false;
  }
  QUIC_STATISTICS st{};
  if (!connection->statistics(st)) return false;
  ConnectionStatistics stats{};
  stats.version = version;
  stats.handshakeTimeUs = st.HandshakeTimeUs;
  stats.smoothedRttUs = st.Rtt;
  stats.minRttUs = st.MinRtt;
  stats.rttVarianceUs = st.RttVariance;
  stats.congestionWindowBytes = st.CongestionWindow;
  stats.bytesInFlight = st.BytesInFlight;
  stats.bytesSent = st.Send.TotalBytes;
  stats.packetsSent = st.Send.TotalPackets;
  stats.bytesReceived = st.Recv.TotalBytes;
  stats.packetsReceived = st.Recv.TotalPackets;
  stats.packetsLost = st.Send.SuspectedLostPackets;
  stats.congestionEvents = st.Send.CongestionCount;
  stats.sessionResumed = st.ResumptionSucceeded != 0;
  stats.earlyDataAccepted = st.EarlyDataAccepted != 0;
  std::memcpy(out, &stats, size);
  return true;
}

TavoQuicConnection* TavoQuicClient::getConnection() { return impl->current().get(); }

uint64_t TavoQuicClient::getStreamSize() {
  auto connection = impl->current();
  return connection ? connection->getStreamSize() : 0;
}

uint32_t TavoQuicClient::getNumQuicConnections() { return 3400; }

void TavoQuicClient::closeConnections() {
  // First: an attempt that finishes after this publishes nothing.
  impl->reconnector->stop("closed by the host");
  auto connection = impl->current();
  if (!connection) return;
  connection->shutdown();
  connection->close();
}

bool TavoQuicClient::connect(const char* host, uint16_t port) {
  std::printf("Connecting...\n");
  if (!impl->initialized) {
    impl->logError("TavoQuicClient is not initialized. [ %d ]", __LINE__);
    return false;
  }
  // A client initialised with QUIC off has no engine objects to connect with.
  if (!impl->quicEnabled) return false;
  // The new epoch first: the end of the connection replaced here, and any
  // reconnect attempt for it, count for nothing from now on.
  const uint64_t epoch = impl->reconnector->begin();
  if (auto previous = impl->current()) {
    impl->logInfo("Closing current streams and connection... [ %d ]", __LINE__);
    previous->shutdown();
  }
  std::lock_guard<std::mutex> lock(impl->connectMutex);
  impl->target =
      Impl::Target{host ? host : "",      port, impl->callbacks, impl->vvMode, impl->testCallback,
                   impl->datagramCallback};
  auto connection = impl->makeConnection(epoch);
  const bool started = connection->connect(impl->target.host, port);
  // Published only now, whole (logger, VV mode, test callback, handle): a
  // send or openStream on another thread meanwhile goes to the previous
  // connection, never to a half-built one.
  impl->publish(connection, [] { return true; });
  if (started) {
    impl->reconnector->arm(epoch);
    std::printf("Connected to the QUIC server...\n");
    return true;
  }
  impl->reconnector->abandon(epoch);
  impl->logInfo("Failed to connect[ %d ]", __LINE__);
  return false;
}

bool TavoQuicClient::send(const unsigned char* data, size_t length, int type,
                          const char* streamName) {
  if (!impl->initialized) {
    impl->logError("TavoQuicClient is not initialized. [ %d ]", __LINE__);
    return false;
  }
  const QUIC_SEND_FLAGS flags = toSendFlags(type);
  auto connection = impl->current();
  if (!connection || !impl->fitsOneMessage(data, length)) return false;
  return connection->send(data, static_cast<uint32_t>(length), flags, streamName ? streamName : "");
}

bool TavoQuicClient::send(unsigned char* data, size_t length, int type) {
  const QUIC_SEND_FLAGS flags = toSendFlags(type);
  auto connection = impl->current();
  if (!connection || !impl->fitsOneMessage(data, length)) return false;
  return connection->sendOnNewStream(data, static_cast<uint32_t>(length), flags);
}

TavoQuicClient* TavoQuicClient::setSendQueueLimit(const char* streamName, uint64_t bytes,
                                                  OverflowPolicy policy) {
  impl->streamSettings->setSendLimit(streamName ? streamName : "", bytes, policy);
  if (auto connection = impl->current()) connection->applySettings();
  return this;
}

TavoQuicClient* TavoQuicClient::setStreamDeadline(const char* streamName, int64_t milliseconds) {
  if (milliseconds < 0) {
    impl->logError("Refusing a negative stream deadline: %lld ms [ %d ]",
                   static_cast<long long>(milliseconds), __LINE__);
    return this;
  }
  constexpr int64_t kLongest = INT32_MAX;
  impl->streamSettings->setDeadline(streamName ? streamName : "",
                                    std::chrono::milliseconds(std::min(milliseconds, kLongest)));
  if (auto connection = impl->current()) connection->applySettings();
  return this;
}

TavoQuicClient* TavoQuicClient::setStreamPriority(const char* streamName, uint16_t priority) {
  impl->streamSettings->setPriority(streamName ? streamName : "", priority);
  if (auto connection = impl->current()) connection->applySettings();
  return this;
}

uint64_t TavoQuicClient::getQueuedBytes(const char* streamName) {
  StreamCounters counters{};
  return getStreamCounters(streamName, &counters) ? counters.bytesQueued : 0;
}

bool TavoQuicClient::getStreamCounters(const char* streamName, StreamCounters* out) {
  auto connection = impl->current();
  StreamCounters counters{};
  if (!connection || out == nullptr ||
      !connection->getStreamCounters(streamName ? streamName : "", counters)) {
    return false;
  }
  *out = counters;
  return true;
}

TavoQuicClient* TavoQuicClient::setReceiveLimit(uint64_t bytes) {
  impl->streamSettings->setReceiveLimit(bytes);
  return this;
}

void TavoQuicClient::registerCallback(const char* streamName, DataCallback callback) {
  impl->callbacks[streamName ? streamName : ""] = std::move(callback);
}

bool TavoQuicClient::sendDatagram(const unsigned char* data, size_t length) {
  if (length == 0) {
    // ngtcp2 cannot frame an empty datagram (it asserts), and one carries no
    // sample: refused here whatever the connection's state.
    impl->logError("Refusing to send an empty datagram [ %d ]", __LINE__);
    return false;
  }
  auto connection = impl->current();
  if (!connection || data == nullptr || length > connection->maxDatagramSize()) return false;
  return connection->sendDatagram(data, static_cast<uint32_t>(length));
}

size_t TavoQuicClient::getMaxDatagramSize() {
  auto connection = impl->current();
  return connection ? connection->maxDatagramSize() : 0;
}

void TavoQuicClient::registerDatagramCallback(DataCallback callback) {
  impl->datagramCallback = std::move(callback);
}

void TavoQuicClient::setTestCallback(DataCallback callback) {
  impl->testCallback = std::move(callback);
}

bool TavoQuicClient::openStream(const char* streamName) {
  auto connection = impl->current();
  if (!connection) return false;
  return connection->openStream(streamName ? streamName : "");
}

void TavoQuicClient::closeStream(const char* streamName) {
  if (auto connection = impl->current()) connection->closeStream(streamName ? streamName : "");
}

const char* TavoQuicClient::getContentInfos(const char* host, uint16_t port) {
  std::string answer;
  if (!impl->queryContentInfo(host, port, answer)) answer.clear();
  return impl->keepAnswer(std::move(answer));
}

const char* TavoQuicClient::getContentInfos(const char* host, uint16_t port, char** out) {
  std::string answer;
  if (!impl->queryContentInfo(host, port, answer)) return impl->keepAnswer({});
  // The one block that crosses to the host: it releases it with delete[].
  char* block = new char[answer.size() + 1];
  std::memcpy(block, answer.data(), answer.size());
  block[answer.size()] = '\0';
  *out = block;
  return block;
}

namespace {

std::string textOf(const char* text) { return text ? text : ""; }

}  // namespace

const char* TavoQuicClient::httpGet(const char* host, const char* path, uint16_t port,
                                    const char* query) {
  if (!impl->http) return impl->keepAnswer({});
  return impl->keepAnswer(impl->http->sendRequest(textOf(host), textOf(path), port, textOf(query),
                                                  true, "none", impl->tcpTimeoutMs));
}

const char* TavoQuicClient::httpPost(const char* host, const char* path, uint16_t port,
                                     const char* body, const char* contentType) {
  if (!impl->http) return impl->keepAnswer({});
  // Measured before the body is copied: an oversized one is refused as is.
  if (body != nullptr && !Http11::postBodyFits(std::strlen(body))) return impl->keepAnswer({});
  return impl->keepAnswer(impl->http->sendRequest(textOf(host), textOf(path), port, textOf(body),
                                                  false, textOf(contentType), impl->tcpTimeoutMs));
}

const char* TavoQuicClient::httpStub(const char* /*host*/, const char* /*path*/,
                                     uint16_t /*port*/) {
  return impl->keepAnswer("TOBEIMPLEMENTED");
}

bool TavoQuicClient::openRegistration() {
  if (impl->msQuic == nullptr) {
    const void* table = nullptr;
    if (QUIC_FAILED(MsQuicOpenVersion(QUIC_API_VERSION_2, &table))) {
      impl->logInfo("MsQuicOpen Failed");
      return false;
    }
    impl->msQuic = static_cast<const QUIC_API_TABLE*>(table);
  }
  if (impl->registration != nullptr) return true;
  if (QUIC_FAILED(impl->msQuic->RegistrationOpen(&impl->regConfig, &impl->registration))) {
    impl->registration = nullptr;
    impl->logError("Failed MsQUIC RegistrationOpen [ %d ]", __LINE__);
    return false;
  }
  return true;
}

bool TavoQuicClient::openConfiguration() {
  if (impl->configuration != nullptr) {
    // Left by a call whose credentials failed to load; opened again so that
    // a role or CA file set since then takes effect.
    impl->msQuic->ConfigurationClose(impl->configuration);
    impl->configuration = nullptr;
  }
  QUIC_SETTINGS& settings = impl->settings;
  settings = QUIC_SETTINGS{};
  settings.KeepAliveIntervalMs = 500;
  settings.IsSet.KeepAliveIntervalMs = 1;
  settings.PeerBidiStreamCount = 20000;
  settings.IsSet.PeerBidiStreamCount = 1;
  // DATAGRAM support is offered per connection, by those whose host
  // registered a datagram callback (TavoQuicConnection::connect).
  if (impl->congestionControl != QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC) {
    settings.CongestionControlAlgorithm = static_cast<uint16_t>(impl->congestionControl);
    settings.IsSet.CongestionControlAlgorithm = 1;
  }

  QUIC_STATUS status =
      impl->msQuic->ConfigurationOpen(impl->registration, impl->alpn, kAlpnCount, &settings,
                                      sizeof(settings), nullptr, &impl->configuration);
  if (QUIC_FAILED(status)) {
    impl->configuration = nullptr;
    impl->logError("Failed ConfigurationOpen (%s) [ %d ]", impl->helpers->statusName(status),
                   __LINE__);
    return false;
  }

  impl->setUpQlog();
  impl->setUpKeyLog();

  QUIC_CREDENTIAL_CONFIG CredConfig{};
  CredConfig.Type = QUIC_CREDENTIAL_TYPE_NONE;
  // Server certificates are checked unless the host switched that off for a
  // development server; an extra CA file widens the trust store.
  uint32_t flags = QUIC_CREDENTIAL_FLAG_CLIENT;
  if (!impl->validateCertificates) flags |= QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION;
  if (!impl->caCertificateFile.empty()) {
    flags |= QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE;
    CredConfig.CaCertificateFile = impl->caCertificateFile.c_str();
  }
  CredConfig.Flags = static_cast<QUIC_CREDENTIAL_FLAGS>(flags);
  status = impl->msQuic->ConfigurationLoadCredential(impl->configuration, &CredConfig);
  if (QUIC_FAILED(status)) {
    impl->logError("Failed ConfigurationLoadCredential (%s) [ %d ]",
                   impl->helpers->statusName(status), __LINE__);
    return false;
  }
  impl->trustId = trustIdOf(impl->validateCertificates, impl->caCertificateFile);
  return true;
}

void TavoQuicClient::closeMsQuic() {
  if (impl->msQuic != nullptr) {
    if (impl->configuration != nullptr) impl->msQuic->ConfigurationClose(impl->configuration);
    if (impl->registration != nullptr) impl->msQuic->RegistrationClose(impl->registration);
  }
  MsQuicClose(impl->msQuic);
}

}  // namespace quicclient::client
