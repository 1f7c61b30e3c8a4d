#include "TavoQuicClient.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/CallbackScope.h"
#include "client/ContentChannel.h"
#include "client/EngineSetup.h"
#include "client/Reconnector.h"
#include "client/StreamSettings.h"
#include "client/TaggedLog.h"
#include "client/TavoQuicConnection.h"
#include "common/util/Logger.h"
#include "quic/engine/QuicApi.h"
#include "quic/quicutils/Helpers.h"

namespace quicclient::client {

using quic::quicutils::Helpers;
using xr::common::util::Logger;

// The client's state: what the host set, the current connection, and the
// parts that do the work (the engine's set-up, the content channel, the
// reconnector).
struct TAVOQUIC_LOCAL TavoQuicClient::Impl {
  std::shared_ptr<Logger> logger;
  std::string logTag = "TavoQuicClient";
  std::string logPath;
  std::string logLevel;
  std::shared_ptr<Helpers> helpers;
  bool initialized = false;
  bool quicEnabled = false;
  bool vvMode = false;
  // Registration, configuration, role and tickets; opened by initialize().
  EngineSetup engine;
  // getContentInfos() and the HTTP members.
  ContentChannel content;
  // The current connection. Replaced ones are kept by their own reference
  // until their handle is closed; retired remembers them so the destructor
  // can close any still shutting down before the engine is closed.
  std::shared_ptr<TavoQuicConnection> connection;
  std::vector<std::weak_ptr<TavoQuicConnection>> retired;
  // Guards connection and retired: queries may run beside connect().
  std::mutex connectionLock;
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

  Impl(const char* path, const char* level, bool quic)
      : logPath(path ? path : ""), logLevel(level ? level : ""), quicEnabled(quic) {}

  TaggedLog log() const { return TaggedLog(logger.get(), logTag.c_str()); }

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

  std::shared_ptr<TavoQuicConnection> current() {
    std::lock_guard<std::mutex> guard(connectionLock);
    return connection;
  }
  // Messages are carried with a 32-bit length; a longer one would be cut.
  // Null data has no bytes to copy.
  bool fitsOneMessage(const void* data, size_t length) {
    if (data == nullptr && length > 0) {
      log().error("Refusing to send %zu bytes from a null pointer [ %d ]", length, __LINE__);
      return false;
    }
    if (length <= std::numeric_limits<uint32_t>::max()) return true;
    log().error("Message too long: %zu bytes [ %d ]", length, __LINE__);
    return false;
  }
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
  auto connection = std::make_shared<TavoQuicConnection>(
      engine.registrationHandle(), engine.configurationHandle(), engine.api(), target.callbacks);
  connection->setLogger(logger);
  connection->setVVMode(target.vvMode, target.testCallback);
  connection->setDatagramCallback(target.datagramCallback);
  connection->setSettings(streamSettings);
  connection->keepSendsOnDrop(reconnector->reconnects());
  std::string ticketKey;
  if (auto tickets = engine.ticketsFor(target.host, target.port, ticketKey)) {
    connection->setTicketStore(std::move(tickets), std::move(ticketKey));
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
  // Let go of after the lock: it may be the replaced connection's last
  // reference, and its streams' ends call into the engine.
  std::shared_ptr<TavoQuicConnection> replaced = fresh;
  std::lock_guard<std::mutex> guard(connectionLock);
  if (!pass()) return false;
  std::erase_if(retired, [](const auto& weak) { return weak.expired(); });
  if (connection) retired.push_back(connection);
  connection.swap(replaced);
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
  log().info("Logger initialization complete. [ %d ]", __LINE__);
  return true;
}

TavoQuicClient::TavoQuicClient(const char* logPath, const char* logLevel, bool quicEnabled,
                               uint16_t /*unused*/)
    : impl(std::make_unique<Impl>(logPath, logLevel, quicEnabled)) {
  Impl* state = impl.get();
  // The reconnector lives no longer than impl: the destructor joins it first.
  impl->reconnector = std::make_shared<Reconnector>(
      [state](uint64_t epoch) { state->reconnectOnce(epoch); },
      [state](ConnectionState change, const std::string& reason) {
        state->log().info("Connection state: %s (%s) [ %d ]", Impl::stateName(change),
                          reason.c_str(), __LINE__);
      });
}

TavoQuicClient::~TavoQuicClient() {
  std::printf("Destroying TavoQuicClient...\n");
  if (CallbackScope::inside()) {
    // The engine refuses to close the registration from inside one of its
    // handlers, so its objects stay open for the process's life.
    impl->log().error(
        "TavoQuicClient destroyed inside a callback, which is not allowed: its engine objects are "
        "leaked [ %d ]",
        __LINE__);
  }
  closeConnections();
  // Joins the reconnector's thread: an attempt under way ends (and closes
  // what it made) before the engine closes.
  impl->reconnector->finish();
  std::vector<std::weak_ptr<TavoQuicConnection>> retired;
  std::shared_ptr<TavoQuicConnection> last;
  {
    std::lock_guard<std::mutex> guard(impl->connectionLock);
    retired.swap(impl->retired);
    last.swap(impl->connection);
  }
  // Its streams close what the engine still holds while it is open (outside
  // the lock: no engine call is made under it).
  last.reset();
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
    impl->log().error("TavoQuicClient is already initialized. [ %d ]", __LINE__);
    return false;
  }
  // A retry after a failed call keeps what that call opened and goes on
  // from the step that failed.
  if (!impl->helpers) impl->helpers = std::make_shared<Helpers>();
  impl->content.enableHttp();
  if (!impl->setUpLogger()) return false;
  impl->engine.setLogger(impl->logger, impl->logTag);
  impl->engine.openTickets();
  if (impl->quicEnabled) {
    if (!openRegistration()) return false;
    if (!openConfiguration()) return false;
  }
  impl->initialized = true;
  return true;
}

TavoQuicClient* TavoQuicClient::setClientAsPlayer() {
  impl->engine.setRole(EngineSetup::Role::Player);
  return this;
}

TavoQuicClient* TavoQuicClient::setClientAsKinect() {
  impl->engine.setRole(EngineSetup::Role::Kinect);
  return this;
}

TavoQuicClient* TavoQuicClient::setClientAsCG() {
  impl->engine.setRole(EngineSetup::Role::CG);
  return this;
}

TavoQuicClient* TavoQuicClient::setVVMode(bool enabled) {
  impl->vvMode = enabled;
  return this;
}

TavoQuicClient* TavoQuicClient::setCertificateValidation(bool enabled) {
  impl->engine.setCertificateValidation(enabled);
  return this;
}

TavoQuicClient* TavoQuicClient::setCaCertificateFile(const char* path) {
  impl->engine.setCaCertificateFile(path ? path : "");
  return this;
}

TavoQuicClient* TavoQuicClient::setCongestionControl(const char* name) {
  impl->engine.setCongestionControl(name ? name : "");
  return this;
}

TavoQuicClient* TavoQuicClient::setQlogDirectory(const char* dir) {
  impl->engine.setQlogDirectory(dir ? dir : "");
  return this;
}

TavoQuicClient* TavoQuicClient::setSessionResumption(bool enabled) {
  impl->engine.setSessionResumption(enabled);
  return this;
}

TavoQuicClient* TavoQuicClient::setKeyLogFile(const char* path) {
  impl->engine.setKeyLogFile(path ? path : "");
  return this;
}

TavoQuicClient* TavoQuicClient::setSessionTicketFile(const char* path) {
  impl->engine.setSessionTicketFile(path ? path : "");
  return this;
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
  impl->content.setTimeout(milliseconds);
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
    impl->log().error("Unknown ConnectionStatistics version %u (1 to %u) [ %d ]", version,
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
    impl->log().error("TavoQuicClient is not initialized. [ %d ]", __LINE__);
    return false;
  }
  // A client initialised with QUIC off has no engine objects to connect with.
  if (!impl->quicEnabled) return false;
  // The new epoch first: the end of the connection replaced here, and any
  // reconnect attempt for it, count for nothing from now on.
  const uint64_t epoch = impl->reconnector->begin();
  if (auto previous = impl->current()) {
    impl->log().info("Closing current streams and connection... [ %d ]", __LINE__);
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
  impl->log().info("Failed to connect[ %d ]", __LINE__);
  return false;
}

bool TavoQuicClient::send(const unsigned char* data, size_t length, int type,
                          const char* streamName) {
  if (!impl->initialized) {
    impl->log().error("TavoQuicClient is not initialized. [ %d ]", __LINE__);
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
    impl->log().error("Refusing a negative stream deadline: %lld ms [ %d ]",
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
    impl->log().error("Refusing to send an empty datagram [ %d ]", __LINE__);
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
  return impl->content.getContentInfos(host, port);
}

const char* TavoQuicClient::getContentInfos(const char* host, uint16_t port, char** out) {
  return impl->content.getContentInfos(host, port, out);
}

const char* TavoQuicClient::httpGet(const char* host, const char* path, uint16_t port,
                                    const char* query) {
  return impl->content.httpGet(host, path, port, query);
}

const char* TavoQuicClient::httpPost(const char* host, const char* path, uint16_t port,
                                     const char* body, const char* contentType) {
  return impl->content.httpPost(host, path, port, body, contentType);
}

const char* TavoQuicClient::httpStub(const char* /*host*/, const char* /*path*/,
                                     uint16_t /*port*/) {
  return impl->content.keepAnswer("TOBEIMPLEMENTED");
}

bool TavoQuicClient::openRegistration() { return impl->engine.openRegistration(); }

bool TavoQuicClient::openConfiguration() { return impl->engine.openConfiguration(); }

void TavoQuicClient::closeMsQuic() { impl->engine.close(); }

}  // namespace quicclient::client
