#include "client/TavoQuicConnection.h"

#include <sys/types.h>

#include <cstdio>
#include <vector>

#include "client/CallbackScope.h"
#include "client/DropLog.h"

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
// that tells the host why its connection is gone: the name Helpers gives,
// under the engine's prefix. The TLS and certificate statuses, which only
// ever end a connection, are named here.
std::string shutdownStatusName(const quic::quicutils::Helpers& helpers, QUIC_STATUS status) {
  static const struct {
    QUIC_STATUS status;
    const char* name;
  } kEndingOnly[] = {{QUIC_STATUS_TLS_ERROR, "TLS_ERROR"},
                     {QUIC_STATUS_ALPN_NEG_FAILURE, "ALPN_NEG_FAILURE"},
                     {QUIC_STATUS_BAD_CERTIFICATE, "BAD_CERTIFICATE"},
                     {QUIC_STATUS_CERT_EXPIRED, "CERT_EXPIRED"},
                     {QUIC_STATUS_CERT_UNTRUSTED_ROOT, "CERT_UNTRUSTED_ROOT"}};
  for (const auto& entry : kEndingOnly) {
    if (entry.status == status) return std::string("QUIC_STATUS_") + entry.name;
  }
  const std::string name = helpers.statusName(status);
  return name == "UNKNOWN" ? "unknown status" : "QUIC_STATUS_" + name;
}

}  // namespace

TavoQuicConnection::TavoQuicConnection(HQUIC registration, HQUIC configuration,
                                       const QUIC_API_TABLE* msQuic, CallbackMap callbacks)
    : msQuic(msQuic),
      registration(registration),
      configuration(configuration),
      callbacks(std::move(callbacks)),
      helpers(std::make_shared<quic::quicutils::Helpers>()),
      streamMap(std::make_shared<StreamMap>()),
      unnamedQueue(
          std::make_shared<SendQueue>(StreamSettings::kDefaultQueueLimit, OverflowPolicy::Wait)) {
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

void TavoQuicConnection::setDatagramCallback(DataCallback callback) {
  datagramCallback = std::move(callback);
}

void TavoQuicConnection::keepSendsOnDrop(bool keep) { dropKeepsSends = keep; }

TavoQuicConnection::Move TavoQuicConnection::advance(LifecycleEvent event) {
  Move move;
  std::lock_guard<std::mutex> guard(stateMutex);
  move.from = lifecycle->load();
  move.to = nextLifecycle(move.from, event, dropKeepsSends);
  lifecycle->store(move.to);
  if (holdsItself(move.to) && !self) self = shared_from_this();
  if (!holdsItself(move.to)) move.released.swap(self);
  return move;
}

void TavoQuicConnection::setStateHook(StateHook hook) { stateHook = std::move(hook); }

void TavoQuicConnection::inherit(TavoQuicConnection& previous) {
  {
    std::lock_guard<std::mutex> guard(previous.mapMutex);
    std::lock_guard<std::mutex> mine(mapMutex);
    for (const auto& [id, stream] : *previous.streamMap) {
      if (!stream->isHeld()) continue;
      streamMap->emplace(id, stream);
      inherited.emplace_back(stream->streamName(), stream);
    }
    sharedName = previous.sharedName;
  }
  if (previous.unnamedQueue->isHeld()) unnamedQueue = previous.unnamedQueue;
}

void TavoQuicConnection::reopenInherited() {
  for (const auto& [name, stream] : inherited) {
    if (!stream->rebind(handle, canceledSends, lifecycle)) {
      log().error("Stream %s is still closing; not re-opened [ %d ]", name.c_str(), __LINE__);
      continue;
    }
    std::printf("Re-opening stream after reconnect: %s\n", name.c_str());
    stream->open(name);
  }
  inherited.clear();
  launchUnnamed();
}

void TavoQuicConnection::markEnding(const std::string& reason) {
  advance(LifecycleEvent::Ended);
  std::lock_guard<std::mutex> guard(stateMutex);
  endReason = reason;
}

bool TavoQuicConnection::sendDatagram(const uint8_t* data, uint32_t length) {
  Lease leased(lease, *this);
  if (!leased) return false;
  QUIC_BUFFER buffer{length, const_cast<uint8_t*>(data)};
  return QUIC_SUCCEEDED(
      msQuic->DatagramSend(leased.handle(), &buffer, 1, QUIC_SEND_FLAG_NONE, nullptr));
}

void TavoQuicConnection::setSettings(std::shared_ptr<StreamSettings> newSettings) {
  settings = std::move(newSettings);
  const StreamSettings::SendLimit limit = settings->sendLimitFor("");
  unnamedQueue->configure(limit.bytes, limit.policy, limit.deadline);
}

void TavoQuicConnection::setTicketStore(std::shared_ptr<SessionTicketStore> store,
                                        std::string key) {
  resumption.set(std::move(store), std::move(key));
}

void TavoQuicConnection::dropFailedTicket(const std::string& why) {
  if (!isConnected()) resumption.handshakeFailed(why, log());
}

void TavoQuicConnection::offerDatagrams(HQUIC leasedHandle) {
  // Only a host that takes datagrams has the server told it may send them.
  if (!datagramCallback) return;
  const BOOLEAN enabled = 1;
  const QUIC_STATUS status = msQuic->SetParam(
      leasedHandle, QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED, sizeof(enabled), &enabled);
  if (QUIC_FAILED(status)) {
    log().warning("Cannot offer DATAGRAM support (%s); the server will send none [ %d ]",
                  helpers->statusName(status), __LINE__);
  }
}

bool TavoQuicConnection::connect(const std::string& host, uint16_t port) {
  if (advance(LifecycleEvent::Start).from != ConnectionLifecycle::Idle) {
    // One object makes one engine connection: a second would leave the
    // first one's handle without an owner.
    log().info(
        "This connection is already connected to the host.Please create another connection. [ "
        "%d ]",
        __LINE__);
    return false;
  }
  HQUIC opened = nullptr;
  const QUIC_STATUS status =
      msQuic->ConnectionOpen(registration, connectionCallback, this, &opened);
  if (QUIC_FAILED(status)) {
    log().error("Failed ConnectionOpen [ %d ]", __LINE__);
    const Move move = advance(LifecycleEvent::OpenFailed);
    return false;
  }
  // Streams are made with the handle; it is set before any event can come.
  handle = opened;
  lease.open(opened);
  // Unnamed sends are taken from now until the handle closes.
  unnamedQueue->open();
  return startConnection(host, port);
}

bool TavoQuicConnection::startConnection(const std::string& host, uint16_t port) {
  QUIC_STATUS status = QUIC_STATUS_INVALID_STATE;
  {
    Lease leased(lease, *this);
    if (!leased) return false;
    offerDatagrams(leased.handle());
    resumption.offer(msQuic, leased.handle(), log(), *helpers);
    status = msQuic->ConnectionStart(leased.handle(), configuration, QUIC_ADDRESS_FAMILY_UNSPEC,
                                     host.c_str(), port);
  }
  const unsigned portNumber = port;
  log().debug("Connection Status(%s:%u): %s [ %d ]", host.c_str(), portNumber,
              helpers->statusName(status), __LINE__);
  if (QUIC_FAILED(status)) {
    log().error("Failed to connect to the server(%s:%u): %s [ %d ]", host.c_str(), portNumber,
                helpers->statusName(status), __LINE__);
    // Closed without the close's line: this connection never started.
    closeHandle(lease.requestClose(), /*announce=*/false);
    return false;
  }
  return true;
}

void TavoQuicConnection::shutdown() {
  // The host ends it: nothing is kept for a next connection, and what a
  // drop kept already is canceled (a dropped connection has no lease).
  const Move move = advance(LifecycleEvent::HostEnds);
  if (keepsSends(move.from) && !keepsSends(move.to)) endSends();
  datagramMax.store(0);
  Lease leased(lease, *this);
  if (!leased) return;
  msQuic->ConnectionShutdown(leased.handle(), QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
  std::printf("Connection shutdown complete\n");
}

void TavoQuicConnection::close() { closeHandle(lease.requestClose()); }

void TavoQuicConnection::endLease() { closeHandle(lease.release()); }

bool TavoQuicConnection::statistics(QUIC_STATISTICS& out) {
  {
    Lease leased(lease, *this);
    if (leased) {
      uint32_t size = sizeof(out);
      return QUIC_SUCCEEDED(
          msQuic->GetParam(leased.handle(), QUIC_PARAM_CONN_STATISTICS, &size, &out));
    }
  }
  std::lock_guard<std::mutex> guard(stateMutex);
  if (!lastStatistics) return false;
  out = *lastStatistics;
  return true;
}

void TavoQuicConnection::closeHandle(HQUIC closing, bool announce) {
  if (closing == nullptr) return;
  QUIC_STATISTICS last{};
  uint32_t size = sizeof(last);
  if (QUIC_SUCCEEDED(msQuic->GetParam(closing, QUIC_PARAM_CONN_STATISTICS, &size, &last))) {
    std::lock_guard<std::mutex> guard(stateMutex);
    lastStatistics = last;
  }
  // On the worker the close runs inline; elsewhere it waits for the worker,
  // which takes no lock of this object that the caller could hold.
  // Before the close: the streams it ends keep their messages when this is
  // a drop. The self reference is dropped when this returns.
  const Move move = advance(LifecycleEvent::HandleClosed);
  msQuic->ConnectionClose(closing);
  datagramMax.store(0);
  endSends();
  // The engine has completed every send of the connection by now.
  if (const uint64_t canceled = canceledSends->exchange(0); canceled > 0) {
    log().info("Connection closed with %llu send(s) canceled [ %d ]",
               static_cast<unsigned long long>(canceled), __LINE__);
  }
  if (announce) std::printf("Connection Closed");
  std::string reason;
  {
    std::lock_guard<std::mutex> guard(stateMutex);
    reason = endReason;
  }
  if (stateHook) stateHook(false, reason, resumption.failed());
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
  log().warning("Stream name %s shares the stream opened as %s; its data goes out under %s [ %d ]",
                name.c_str(), first.c_str(), first.c_str(), __LINE__);
}

bool TavoQuicConnection::openStream(const std::string& name) {
  if (name.empty()) {
    // Before anything is made: an entry under the empty name would become
    // the shared stream, and other names' data would go out under "".
    log().error("Refusing to open a stream without a name [ %d ]", __LINE__);
    return false;
  }
  // The lease keeps the connection handle open while the stream uses it.
  Lease leased(lease, *this);
  if (!leased) {
    log().error("Connection is closed, cannot open stream %s [ %d ]", name.c_str(), __LINE__);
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
      stream = makeStream(QuicStream::Kind::Named, name);
      streamMap->emplace(id, stream);
      if (id == kSharedStreamId) sharedName = name;
      created = true;
    } else {
      stream = it->second;
      mixed = firstMixedUse(id, name);
    }
  }
  if (mixed) warnMixed(name, sharedName);
  if (!created && stream->isOpened()) {
    log().debug("Stream already exists: %s [ %d ]", name.c_str(), __LINE__);
    return false;
  }
  if (!created) std::printf("Re-opening stream: %s\n", name.c_str());
  return stream->open(name);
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
  // The one copy of the bytes; FIN ends the stream with them.
  auto message = std::make_unique<SendQueue::Message>(
      data, length, static_cast<QUIC_SEND_FLAGS>(QUIC_SEND_FLAG_FIN | earlyFlag(flags)), true);
  if (!QuicStream::admit(*unnamedQueue, std::move(message), "(unnamed send)", logger.get())) {
    return false;
  }
  launchUnnamed();
  return true;
}

void TavoQuicConnection::launchUnnamed() {
  WorkTurn::Scope turn(unnamedTurn);
  if (!turn) return;
  do {
    while (launchOne()) {
    }
  } while (turn.again());
}

bool TavoQuicConnection::launchOne() {
  {
    std::lock_guard<std::mutex> guard(unnamedMutex);
    if (startingUnnamed) return false;
  }
  if (!unnamedQueue->hasWaiting()) return false;
  Lease leased(lease, *this);
  if (!leased) return false;
  auto stream = makeStream(QuicStream::Kind::OneMessage);
  std::weak_ptr<TavoQuicConnection> weakSelf = weak_from_this();
  const QuicStream* key = stream.get();
  stream->carryOneMessageFrom(unnamedQueue, [weakSelf, key](bool accepted) {
    if (auto connection = weakSelf.lock()) connection->unnamedStarted(key, accepted);
  });
  {
    std::lock_guard<std::mutex> guard(unnamedMutex);
    startingUnnamed = stream;
  }
  // Its start may be accepted before open() returns (on the engine's
  // thread), which clears startingUnnamed and lets the loop go on.
  if (stream->open()) return true;
  std::lock_guard<std::mutex> guard(unnamedMutex);
  if (startingUnnamed == stream) startingUnnamed.reset();
  return false;
}

void TavoQuicConnection::unnamedStarted(const QuicStream* stream, bool accepted) {
  std::shared_ptr<QuicStream> started;
  {
    std::lock_guard<std::mutex> guard(unnamedMutex);
    if (startingUnnamed.get() == stream) started.swap(startingUnnamed);
  }
  // After a failed start the next unnamed send tries again: starting anew
  // at once could fail the same way without end.
  if (accepted) launchUnnamed();
}

void TavoQuicConnection::endSends() {
  logDrops(unnamedQueue->takeDropReport(), "(unnamed send)",
           TaggedLog(logger.get(), QuicStream::kLogTag));
  if (keepsSends(lifecycle->load()))
    unnamedQueue->hold();
  else
    canceledSends->fetch_add(unnamedQueue->close());
  std::shared_ptr<QuicStream> starting;
  {
    // Released outside the lock: this may be the stream's last reference.
    std::lock_guard<std::mutex> guard(unnamedMutex);
    starting.swap(startingUnnamed);
  }
  std::vector<std::shared_ptr<QuicStream>> streams;
  {
    std::lock_guard<std::mutex> guard(mapMutex);
    for (const auto& entry : *streamMap) streams.push_back(entry.second);
  }
  for (const auto& stream : streams) stream->endSends();
}

bool TavoQuicConnection::getStreamCounters(const std::string& name, StreamCounters& out) {
  if (name.empty()) {
    out = unnamedQueue->counters();
    return true;
  }
  std::shared_ptr<QuicStream> stream;
  {
    std::lock_guard<std::mutex> guard(mapMutex);
    const auto it = streamMap->find(streamIdOf(name));
    if (it == streamMap->end()) return false;
    stream = it->second;
  }
  out = stream->counters();
  return true;
}

void TavoQuicConnection::applySettings() {
  const StreamSettings::SendLimit limit = settings->sendLimitFor("");
  unnamedQueue->configure(limit.bytes, limit.policy, limit.deadline);
  std::vector<std::shared_ptr<QuicStream>> streams;
  {
    std::lock_guard<std::mutex> guard(mapMutex);
    for (const auto& entry : *streamMap) streams.push_back(entry.second);
  }
  for (const auto& stream : streams) stream->applySettings();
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
  CallbackScope inCallback;
  try {
    connection->onEvent(event);
  } catch (...) {
    // Nothing may unwind into the engine (allocation failures only).
  }
  return QUIC_STATUS_SUCCESS;
}

void TavoQuicConnection::onEvent(QUIC_CONNECTION_EVENT* event) {
  const std::string eventName = helpers->connectionEventName(event->Type);
  const bool perDatagram = event->Type == QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED ||
                           event->Type == QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED;
  // Datagram events come several times per datagram: on standard output
  // they would flood it, and block this thread once nobody drains it.
  if (!perDatagram) std::printf("connection event: %s\n", eventName.c_str());
  switch (event->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED:
      if (event->CONNECTED.SessionResumed) log().debug("Session resumed [ %d ]", __LINE__);
      advance(LifecycleEvent::HandshakeDone);
      if (stateHook) stateHook(true, "handshake done", false);
      break;
    case QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED:
      resumption.keep(event->RESUMPTION_TICKET_RECEIVED.ResumptionTicket,
                      event->RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength);
      // Tickets come only after the handshake.
      advance(LifecycleEvent::HandshakeDone);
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
      // Ended from here on: the streams' last events, which a waiting
      // sender may see, come before SHUTDOWN_COMPLETE.
      const QUIC_STATUS status = event->SHUTDOWN_INITIATED_BY_TRANSPORT.Status;
      const std::string statusText = shutdownStatusName(*helpers, status);
      dropFailedTicket(statusText);
      datagramMax.store(0);
      markEnding("shut down by transport: " + statusText);
      log().error("Connection shut down by transport: %s (0x%08X) [ %d ]", statusText.c_str(),
                  static_cast<unsigned>(status), __LINE__);
      break;
    }
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
      dropFailedTicket("shut down by peer");
      datagramMax.store(0);
      markEnding("shut down by peer: application error " +
                 std::to_string(event->SHUTDOWN_INITIATED_BY_PEER.ErrorCode));
      log().error("Connection shut down by peer: application error code %llu [ %d ]",
                  static_cast<unsigned long long>(event->SHUTDOWN_INITIATED_BY_PEER.ErrorCode),
                  __LINE__);
      break;
    case QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED:
      datagramMax.store(event->DATAGRAM_STATE_CHANGED.SendEnabled
                            ? event->DATAGRAM_STATE_CHANGED.MaxSendLength
                            : 0);
      break;
    case QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED:
      log().verbose("connection event: %s [ %d ]", eventName.c_str(), __LINE__);
      if (datagramCallback) {
        const QUIC_BUFFER* buffer = event->DATAGRAM_RECEIVED.Buffer;
        datagramCallback(buffer->Buffer, buffer->Length);
      }
      break;
    case QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE:
    case QUIC_CONNECTION_EVENT_IDEAL_PROCESSOR_CHANGED:
      break;
    default:
      log().verbose("Unhandled event: %s [ %d ]", eventName.c_str(), __LINE__);
      break;
  }
}

void TavoQuicConnection::adoptPeerStream(HQUIC streamHandle) {
  makeStream(QuicStream::Kind::PeerStarted, "", streamHandle)->setCallbackHandler();
}

std::shared_ptr<QuicStream> TavoQuicConnection::makeStream(QuicStream::Kind kind,
                                                           const std::string& name,
                                                           HQUIC peerStream) {
  auto stream = kind == QuicStream::Kind::PeerStarted
                    ? std::make_shared<QuicStream>(handle, msQuic, peerStream, callbacks)
                    : std::make_shared<QuicStream>(handle, msQuic, callbacks);
  stream->setLogger(logger);
  stream->setSettings(settings);
  switch (kind) {
    case QuicStream::Kind::Named:
      // Received bytes go to the callback under its name, VV mode or not.
      stream->setName(name);
      break;
    case QuicStream::Kind::OneMessage:
    case QuicStream::Kind::PeerStarted:
      stream->setVVMode(vvMode, testCallback);
      // Nobody keeps these streams: each holds itself until its handle is
      // closed.
      stream->ownSelfWhileOpen();
      break;
  }
  // A stream the server started sends nothing of the host's.
  if (kind != QuicStream::Kind::PeerStarted) {
    stream->countCanceledSendsIn(canceledSends);
    stream->keepSendsWhile(lifecycle);
  }
  return stream;
}

}  // namespace quicclient::client
