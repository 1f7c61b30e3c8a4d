#include "client/TavoQuicConnection.h"

#include <sys/types.h>

#include <cstdio>

namespace quicclient::client {

QUIC_SEND_FLAGS toSendFlags(int type) {
  switch (type) {
    case 0:
      return QUIC_SEND_FLAG_NONE;
    case 1:
      return QUIC_SEND_FLAG_ALLOW_0_RTT;
    case 2:
      return QUIC_SEND_FLAG_START;
    case 4:
      return QUIC_SEND_FLAG_FIN;
    case 6:
      return static_cast<QUIC_SEND_FLAGS>(QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN);
    case 8:
      return QUIC_SEND_FLAG_DGRAM_PRIORITY;
    case 16:
      return QUIC_SEND_FLAG_DELAY_SEND;
    default:
      return QUIC_SEND_FLAG_FIN;
  }
}

namespace {

// The id all names outside the table share.
constexpr int kSharedStreamId = 99;

// The engine's name for a status that ends a connection, for the log line
// that tells the host why its connection is gone.
const char* shutdownStatusName(QUIC_STATUS status) {
  switch (status) {
    case QUIC_STATUS_ABORTED:
      return "QUIC_STATUS_ABORTED";
    case QUIC_STATUS_CONNECTION_REFUSED:
      return "QUIC_STATUS_CONNECTION_REFUSED";
    case QUIC_STATUS_UNREACHABLE:
      return "QUIC_STATUS_UNREACHABLE";
    case QUIC_STATUS_TLS_ERROR:
      return "QUIC_STATUS_TLS_ERROR";
    case QUIC_STATUS_HANDSHAKE_FAILURE:
      return "QUIC_STATUS_HANDSHAKE_FAILURE";
    case QUIC_STATUS_VER_NEG_ERROR:
      return "QUIC_STATUS_VER_NEG_ERROR";
    case QUIC_STATUS_INTERNAL_ERROR:
      return "QUIC_STATUS_INTERNAL_ERROR";
    case QUIC_STATUS_PROTOCOL_ERROR:
      return "QUIC_STATUS_PROTOCOL_ERROR";
    case QUIC_STATUS_CONNECTION_IDLE:
      return "QUIC_STATUS_CONNECTION_IDLE";
    case QUIC_STATUS_CONNECTION_TIMEOUT:
      return "QUIC_STATUS_CONNECTION_TIMEOUT";
    case QUIC_STATUS_ALPN_NEG_FAILURE:
      return "QUIC_STATUS_ALPN_NEG_FAILURE";
    case QUIC_STATUS_BAD_CERTIFICATE:
      return "QUIC_STATUS_BAD_CERTIFICATE";
    case QUIC_STATUS_CERT_EXPIRED:
      return "QUIC_STATUS_CERT_EXPIRED";
    case QUIC_STATUS_CERT_UNTRUSTED_ROOT:
      return "QUIC_STATUS_CERT_UNTRUSTED_ROOT";
    default:
      return "unknown status";
  }
}

}  // namespace

TavoQuicConnection::TavoQuicConnection(HQUIC registration, HQUIC configuration,
                                       const QUIC_API_TABLE* msQuic, CallbackMap callbacks)
    : msQuic(msQuic),
      registration(registration),
      configuration(configuration),
      callbacks(std::move(callbacks)),
      helpers(std::make_shared<quic::quicutils::Helpers>()),
      streamMap(std::make_shared<StreamMap>()) {
  std::printf("TavoQuicConnection::TavoQuicConnection()\n");
  std::printf("streamMap: %p\n", static_cast<void*>(streamMap.get()));
}

TavoQuicConnection::~TavoQuicConnection() {
  // Live only if the object is dropped without close(); the self reference
  // otherwise keeps it until the handle is closed.
  if (HQUIC closing = lease.requestClose()) msQuic->ConnectionClose(closing);
}

void TavoQuicConnection::setLogger(std::shared_ptr<xr::common::util::Logger> newLogger) {
  logger = std::move(newLogger);
}

void TavoQuicConnection::setVVMode(bool enabled, DataCallback callback) {
  vvMode = enabled;
  testCallback = std::move(callback);
}

bool TavoQuicConnection::connect(const std::string& host, uint16_t port) {
  {
    std::lock_guard<std::mutex> guard(stateMutex);
    if (started || connected.load()) {
      // One object makes one engine connection: a second would leave the
      // first one's handle without an owner.
      logInfo(
          "This connection is already connected to the host.Please create another connection. [ "
          "%d ]",
          __LINE__);
      return false;
    }
    started = true;
  }
  HQUIC opened = nullptr;
  const QUIC_STATUS status =
      msQuic->ConnectionOpen(registration, connectionCallback, this, &opened);
  if (QUIC_FAILED(status)) {
    logError("Failed ConnectionOpen [ %d ]", __LINE__);
    return false;
  }
  // Streams are made with the handle; it is set before any event can come.
  handle = opened;
  {
    std::lock_guard<std::mutex> guard(stateMutex);
    self = shared_from_this();
  }
  lease.open(opened);
  return startConnection(host, port);
}

bool TavoQuicConnection::startConnection(const std::string& host, uint16_t port) {
  HQUIC leased = lease.acquire();
  if (leased == nullptr) return false;
  const QUIC_STATUS status = msQuic->ConnectionStart(
      leased, configuration, QUIC_ADDRESS_FAMILY_UNSPEC, host.c_str(), port);
  endLease();
  const unsigned portNumber = port;
  logDebug("Connection Status(%s:%u): %s [ %d ]", host.c_str(), portNumber,
           helpers->statusName(status), __LINE__);
  if (QUIC_FAILED(status)) {
    logError("Failed to connect to the server(%s:%u): %s [ %d ]", host.c_str(), portNumber,
             helpers->statusName(status), __LINE__);
    close();
    return false;
  }
  return true;
}

void TavoQuicConnection::shutdown() {
  HQUIC leased = lease.acquire();
  if (leased == nullptr) return;
  msQuic->ConnectionShutdown(leased, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
  std::printf("Connection shutdown complete\n");
  endLease();
}

void TavoQuicConnection::close() { closeHandle(lease.requestClose()); }

void TavoQuicConnection::endLease() { closeHandle(lease.release()); }

void TavoQuicConnection::closeHandle(HQUIC closing) {
  if (closing == nullptr) return;
  // On the worker the close runs inline; elsewhere it waits for the worker,
  // which takes no lock of this object that the caller could hold.
  msQuic->ConnectionClose(closing);
  connected.store(false);
  // The engine has completed every send of the connection by now.
  if (const uint64_t canceled = canceledSends->exchange(0); canceled > 0) {
    logInfo("Connection closed with %llu send(s) canceled [ %d ]",
            static_cast<unsigned long long>(canceled), __LINE__);
  }
  std::printf("Connection Closed");
  std::shared_ptr<TavoQuicConnection> released;
  std::lock_guard<std::mutex> guard(stateMutex);
  released.swap(self);
}

int TavoQuicConnection::streamIdOf(const std::string& name) {
  if (name == "vid_") return 1;
  if (name == "imu_") return 2;
  if (name == "colr") return 10;
  if (name == "dpth") return 11;
  if (name == "occ_") return 12;
  return kSharedStreamId;
}

bool TavoQuicConnection::firstMixedUse(int id, const std::string& name) {
  if (id != kSharedStreamId || name == sharedName) return false;
  return mixedNames.insert(name).second;
}

void TavoQuicConnection::warnMixed(const std::string& name, const std::string& first) {
  // The peer sees only the first name, so data under the other name would
  // mix into that stream unnoticed.
  logWarning("Stream name %s shares the stream opened as %s; its data goes out under %s [ %d ]",
             name.c_str(), first.c_str(), first.c_str(), __LINE__);
}

bool TavoQuicConnection::openStream(const std::string& name) {
  // The lease keeps the connection handle open while the stream uses it.
  if (lease.acquire() == nullptr) {
    logError("Connection is closed, cannot open stream %s [ %d ]", name.c_str(), __LINE__);
    return false;
  }
  const int id = streamIdOf(name);
  std::shared_ptr<QuicStream> stream;
  bool created = false;
  bool mixed = false;
  {
    std::lock_guard<std::mutex> guard(mapMutex);
    auto it = streamMap->find(id);
    if (it == streamMap->end()) {
      std::printf("Opening new stream: %s (%zd)\n", name.c_str(),
                  static_cast<ssize_t>(streamMap->size()));
      stream = std::make_shared<QuicStream>(handle, msQuic, callbacks);
      stream->setLogger(logger);
      stream->setName(name);
      stream->countCanceledSendsIn(canceledSends);
      streamMap->emplace(id, stream);
      if (id == kSharedStreamId) sharedName = name;
      created = true;
    } else {
      stream = it->second;
      mixed = firstMixedUse(id, name);
    }
  }
  if (mixed) warnMixed(name, sharedName);
  bool result = false;
  if (!created && stream->isOpened()) {
    logDebug("Stream already exists: %s [ %d ]", name.c_str(), __LINE__);
  } else {
    if (!created) std::printf("Re-opening stream: %s\n", name.c_str());
    result = stream->open(name);
  }
  endLease();
  return result;
}

void TavoQuicConnection::closeStream(const std::string& /*name*/) {}

bool TavoQuicConnection::send(const uint8_t* data, uint32_t length, QUIC_SEND_FLAGS flags,
                              const std::string& name) {
  const int id = streamIdOf(name);
  std::shared_ptr<QuicStream> stream;
  bool mixed = false;
  {
    std::lock_guard<std::mutex> guard(mapMutex);
    if (!streamMap || streamMap->empty()) return false;
    auto it = streamMap->find(id);
    if (it == streamMap->end()) return false;
    stream = it->second;
    mixed = firstMixedUse(id, name);
  }
  if (mixed) warnMixed(name, sharedName);
  return stream->send(data, length, flags);
}

bool TavoQuicConnection::sendOnNewStream(uint8_t* data, uint32_t length, QUIC_SEND_FLAGS flags) {
  auto stream = std::make_shared<QuicStream>(handle, msQuic, callbacks);
  stream->setLogger(logger);
  stream->setVVMode(vvMode, testCallback);
  stream->countCanceledSendsIn(canceledSends);
  // Nobody keeps this stream: it holds itself until its handle is closed.
  stream->ownSelfWhileOpen();
  // A failed open shows in the send below ("Stream not opened yet").
  if (lease.acquire() != nullptr) {
    stream->open();
    endLease();
  }
  return stream->send(data, length, flags);
}

size_t TavoQuicConnection::getStreamSize() {
  std::lock_guard<std::mutex> guard(mapMutex);
  return streamMap->size();
}

QUIC_STATUS QUIC_API TavoQuicConnection::connectionCallback(HQUIC /*connection*/, void* context,
                                                            QUIC_CONNECTION_EVENT* event) {
  // Holds the connection for the whole event: closing the handle drops the
  // connection's own reference, possibly its last.
  std::shared_ptr<TavoQuicConnection> connection =
      static_cast<TavoQuicConnection*>(context)->weak_from_this().lock();
  if (!connection || event == nullptr) return QUIC_STATUS_SUCCESS;
  try {
    connection->onEvent(event);
  } catch (...) {
    // Nothing may unwind into the engine (allocation failures only).
  }
  return QUIC_STATUS_SUCCESS;
}

void TavoQuicConnection::onEvent(QUIC_CONNECTION_EVENT* event) {
  const std::string eventName = helpers->connectionEventName(event->Type);
  std::printf("connection event: %s\n", eventName.c_str());
  switch (event->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED:
    case QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED:
      connected.store(true);
      break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
      // With AppCloseInProgress the host's own ConnectionClose is under way.
      if (!event->SHUTDOWN_COMPLETE.AppCloseInProgress) {
        close();
        std::printf("Connection close complete\n");
      }
      break;
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED:
      adoptPeerStream(event->PEER_STREAM_STARTED.Stream);
      break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT: {
      // The host learns only from the log why connect()'s connection never
      // came up or went away (certificate, ALPN, no answer, idle time-out).
      const QUIC_STATUS status = event->SHUTDOWN_INITIATED_BY_TRANSPORT.Status;
      logError("Connection shut down by transport: %s (0x%08X) [ %d ]", shutdownStatusName(status),
               static_cast<unsigned>(status), __LINE__);
      break;
    }
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
      logError("Connection shut down by peer: application error code %llu [ %d ]",
               static_cast<unsigned long long>(event->SHUTDOWN_INITIATED_BY_PEER.ErrorCode),
               __LINE__);
      break;
    case QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE:
    case QUIC_CONNECTION_EVENT_IDEAL_PROCESSOR_CHANGED:
    case QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED:
      break;
    default:
      logVerbose("Unhandled event: %s [ %d ]", eventName.c_str(), __LINE__);
      break;
  }
}

void TavoQuicConnection::adoptPeerStream(HQUIC streamHandle) {
  auto stream = std::make_shared<QuicStream>(handle, msQuic, streamHandle, callbacks);
  stream->setLogger(logger);
  stream->setVVMode(vvMode, testCallback);
  // Not kept in the table: the stream holds itself until its last event.
  stream->ownSelfWhileOpen();
  stream->setCallbackHandler();
}

}  // namespace quicclient::client
