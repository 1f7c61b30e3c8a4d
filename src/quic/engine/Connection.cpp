#include "Connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

#include "Binding.h"
#include "Clock.h"
#include "Engine.h"
#include "Registration.h"
#include "SessionTranslation.h"
#include "SystemRandom.h"

namespace tavo::engine {
namespace {

// Let reads and timers in after this many packets in one pass.
constexpr size_t kMaxPacketsPerWakeup = 512;
// Rounds of one pass while handlers keep asking for work.
constexpr int kMaxRounds = 16;
// Deadlines served inline, at most, by one pass once they have passed.
constexpr int kMaxInlineExpiries = 8;

// A session event as the API's. Its pointers point into the session's event
// (or into buffer), so it lives no longer than the delivery of that event.
struct ApiEvent {
  QUIC_CONNECTION_EVENT event{};
  QUIC_BUFFER buffer{};  // DATAGRAM_RECEIVED's one buffer

  void operator()(const ConnectionEvent::Connected& e) {
    event.Type = QUIC_CONNECTION_EVENT_CONNECTED;
    event.CONNECTED.SessionResumed = e.resumed ? 1 : 0;
    event.CONNECTED.NegotiatedAlpnLength = static_cast<uint8_t>(e.alpn.size());
    event.CONNECTED.NegotiatedAlpn = reinterpret_cast<const uint8_t*>(e.alpn.data());
  }
  void operator()(const ConnectionEvent::ShutdownByTransport& e) {
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT;
    event.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = SessionTranslation::status(e.status);
    event.SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode = e.errorCode;
  }
  void operator()(const ConnectionEvent::ShutdownByPeer& e) {
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER;
    event.SHUTDOWN_INITIATED_BY_PEER.ErrorCode = e.errorCode;
  }
  void operator()(const ConnectionEvent::ShutdownComplete& e) {
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
    event.SHUTDOWN_COMPLETE.HandshakeCompleted = e.handshakeCompleted ? 1 : 0;
    event.SHUTDOWN_COMPLETE.PeerAcknowledgedShutdown = e.peerAcknowledged ? 1 : 0;
    event.SHUTDOWN_COMPLETE.AppCloseInProgress = e.appCloseInProgress ? 1 : 0;
  }
  void operator()(const ConnectionEvent::PeerStreamStarted& e) {
    // Every sink of this connection's streams is the stream's handle.
    event.Type = QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED;
    event.PEER_STREAM_STARTED.Stream = static_cast<Stream*>(e.sink)->hquic();
    event.PEER_STREAM_STARTED.Flags =
        e.unidirectional ? QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL : QUIC_STREAM_OPEN_FLAG_NONE;
  }
  void operator()(const ConnectionEvent::TicketReceived& e) {
    event.Type = QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED;
    event.RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength =
        static_cast<uint32_t>(e.ticket.size());
    event.RESUMPTION_TICKET_RECEIVED.ResumptionTicket = e.ticket.data();
  }
  void operator()(const ConnectionEvent::DatagramStateChanged& e) {
    event.Type = QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED;
    event.DATAGRAM_STATE_CHANGED.SendEnabled = e.maxSendLength > 0 ? 1 : 0;
    event.DATAGRAM_STATE_CHANGED.MaxSendLength = e.maxSendLength;
  }
  void operator()(const ConnectionEvent::DatagramReceived& e) {
    // The API's buffer is not const; handlers only read it.
    buffer = {static_cast<uint32_t>(e.bytes.size()), const_cast<uint8_t*>(e.bytes.data())};
    event.Type = QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED;
    event.DATAGRAM_RECEIVED.Buffer = &buffer;
    event.DATAGRAM_RECEIVED.Flags = QUIC_RECEIVE_FLAG_NONE;
  }
  void operator()(const ConnectionEvent::DatagramSendStateChanged& e) {
    event.Type = QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED;
    event.DATAGRAM_SEND_STATE_CHANGED.ClientContext = e.clientContext;
    event.DATAGRAM_SEND_STATE_CHANGED.State = SessionTranslation::datagramState(e.state);
  }
};

}  // namespace

Connection::Connection(Registration* registration, EventLoop* loop)
    : Handle(Type::Connection),
      registration_(registration),
      role_(Role::Client),
      loop_(loop),
      custody_(Custody::Application),
      session_(Session::Role::Client, *this, SystemRandom::instance()),
      driver_(*loop, *this) {
  addRef();  // the engine's, dropped when the connection is torn down
  registration_->attach();
  loop_->load.fetch_add(1);
}

Connection::Connection(Registration* registration, Binding& binding, EventLoop* loop)
    : Handle(Type::Connection),
      registration_(registration),
      role_(Role::Server),
      binding_(&binding),
      loop_(loop),
      // The first reference is the engine's; the application's is added
      // when the handle is handed over in NEW_CONNECTION.
      custody_(Custody::Engine),
      session_(Session::Role::Server, *this, SystemRandom::instance()),
      driver_(*loop, *this) {
  registration_->attach();
  loop_->load.fetch_add(1);
}

Connection::~Connection() {
  // Every stream is gone by now: each held this connection.
  releaseIo();
  if (binding_) binding_->connectionGone();
  loop_->load.fetch_sub(1);
  registration_->detach();
}

void Connection::destroy() {
  loop_->dispose([this] { delete this; });
}

// ---------------------------------------------------------------------------
// Application calls

QUIC_STATUS Connection::start(Configuration* config, const Address& remote, const std::string& sni,
                              const std::string& verifyHost) {
  if (started.load() || custody_ != Custody::Application) return QUIC_STATUS_INVALID_STATE;
  config_ = Ref<Configuration>(config);
  started.store(true);
  if (driver_.openOwn(remote.storage.ss_family) != 0) return QUIC_STATUS_INTERNAL_ERROR;
  Address local;
  if (driver_.connectOwn(remote, &local) != 0) return QUIC_STATUS_UNREACHABLE;
  SessionConfig sessionConfig = config->sessionConfig();
  if (datagramReceive_) sessionConfig.transport.datagramReceive = *datagramReceive_;
  const Status st =
      session_.startClient(sessionConfig, local, remote, sni, verifyHost, monotonicNs());
  if (st != Status::Success) return SessionTranslation::status(st);
  if (!driver_.start()) return QUIC_STATUS_INTERNAL_ERROR;
  return QUIC_STATUS_SUCCESS;
}

void Connection::shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, uint64_t errorCode) {
  session_.shutdown((flags & QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT) != 0, errorCode);
  finished.store(true);
}

void Connection::closeFromApp() {
  if (custody_ != Custody::Application) return;
  takeDatagrams();
  const uint64_t now = monotonicNs();
  session_.closeFromApp(now);
  custody_ = Custody::AppClosed;
  finished.store(true);
  size_t budget = kMaxPacketsPerWakeup;
  settle(now, writeOut(now, &budget));
}

QUIC_STATUS Connection::setConfiguration(Configuration* config) {
  if (role_ != Role::Server || config_) return QUIC_STATUS_INVALID_STATE;
  if (!config->hasCredential() || config->isClient()) return QUIC_STATUS_INVALID_PARAMETER;
  config_ = Ref<Configuration>(config);
  return SessionTranslation::status(session_.setConfiguration(config->sessionConfig()));
}

QUIC_STATUS Connection::getStatistics(QUIC_STATISTICS* stats) {
  SessionTranslation::statistics(session_.statistics(), stats);
  return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS Connection::setResumptionTicket(std::span<const uint8_t> bytes) {
  if (role_ != Role::Client || started.load()) return QUIC_STATUS_INVALID_STATE;
  return SessionTranslation::status(session_.setResumptionTicket(bytes));
}

QUIC_STATUS Connection::setDatagramReceive(bool enabled) {
  if (role_ != Role::Client || started.load()) return QUIC_STATUS_INVALID_STATE;
  datagramReceive_ = enabled;
  return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS Connection::getRemoteAddress(QUIC_ADDR* addr) {
  if (!started.load()) return QUIC_STATUS_INVALID_STATE;
  const Address& remote = session_.remote();
  memset(addr, 0, sizeof(*addr));
  memcpy(addr, &remote.storage, std::min<size_t>(sizeof(*addr), remote.length));
  return QUIC_STATUS_SUCCESS;
}

Stream* Connection::newStream(bool unidirectional, bool local) {
  return new Stream(*this, *loop_, session_, pending_, unidirectional, local);
}

bool Connection::queueDatagram(std::vector<uint8_t> bytes, void* clientContext) {
  std::lock_guard<std::mutex> lock(datagramMutex_);
  datagramsIn_.emplace_back(std::move(bytes), clientContext);
  return datagramsIn_.size() == 1;
}

void Connection::takeDatagrams() {
  std::vector<std::pair<std::vector<uint8_t>, void*>> taken;
  {
    std::lock_guard<std::mutex> lock(datagramMutex_);
    taken.swap(datagramsIn_);
  }
  for (auto& [bytes, context] : taken) session_.sendDatagram(std::move(bytes), context);
}

// ---------------------------------------------------------------------------
// Server side

PathDriver* Connection::acceptInitial(const uint8_t* data, size_t length, const Address& remote) {
  started.store(true);
  driver_.useShared(binding_->port(), binding_->ids());
  if (!driver_.start()) return nullptr;
  const Binding::Acceptor& acceptor = binding_->acceptor();
  TransportSettings transport;
  transport.congestionControl = SessionTranslation::congestionControl(acceptor.congestionControl());
  if (!session_.acceptInitial(acceptor.alpns(), transport, data, length, binding_->local(), remote,
                              monotonicNs()))
    return nullptr;
  return &driver_;
}

void Connection::abandon() { tearDown(); }

// ---------------------------------------------------------------------------
// The processing pass

void Connection::runPass() {
  if (custody_ == Custody::Lingering) {
    linger();
    return;
  }
  if (gone()) return;
  // Handlers may close the connection and drop every other reference.
  Ref<Connection> hold(this);
  uint64_t now = monotonicNs();
  session_.takeMoreWork();  // work asked for before this pass is done by it
  size_t budget = kMaxPacketsPerWakeup;
  Written written = Written::Done;
  bool more = true;
  for (int round = 0; more && round < kMaxRounds; ++round) {
    session_.process(now);
    if (gone()) return;
    written = writeOut(now, &budget);
    if (gone()) return;
    more = session_.takeMoreWork();
    if (written != Written::Done) break;
  }
  // A deadline that has passed by now is served here rather than through a
  // timerfd round trip: ngtcp2's pacing time has mostly passed by the time
  // its packets are sent. A few times, within the pass's packet budget; a
  // deadline still due after that goes through the timer, so a deadline
  // that nothing clears cannot hold the loop.
  for (int i = 0; !more && written == Written::Done && i < kMaxInlineExpiries; ++i) {
    const uint64_t later = monotonicNs();
    if (session_.deadline() > later) break;
    now = later;
    session_.expire(now);
    if (gone()) return;
    session_.process(now);
    if (gone()) return;
    written = writeOut(now, &budget);
    if (gone()) return;
    more = session_.takeMoreWork();
  }
  if (more) requestPass();
  settle(now, written);
}

Connection::Written Connection::writeOut(uint64_t nowNs, size_t* budget) {
  bool blocked = false;
  for (;;) {
    if (!flushBatch(&blocked)) return blocked ? Written::Blocked : Written::Done;
    if (*budget == 0) return Written::Yielded;
    const Session::WriteResult r = session_.write(driver_.batch(), nowNs);
    *budget -= std::min(*budget, driver_.batch().count());
    if (r == Session::WriteResult::Idle) {
      flushBatch(&blocked);
      return blocked ? Written::Blocked : Written::Done;
    }
  }
}

bool Connection::flushBatch(bool* blocked) {
  int error = 0;
  switch (driver_.flush(&error)) {
    case PathDriver::Flush::Done:
      return true;
    case PathDriver::Flush::Blocked:
      *blocked = true;
      return false;
    case PathDriver::Flush::Failed:
      // ECONNREFUSED after an ICMP unreachable: the peer is gone. What it
      // sent before going (its close) may still wait in the socket, and is
      // read first, after this pass. Other errors lose the batch, as the
      // path would.
      if (error == ECONNREFUSED) {
        loop_->post([self = Ref<Connection>(this)] {
          if (self->gone()) return;
          self->driver_.readNow();
          if (!self->gone() && !self->session_.closed()) self->onUnreachable();
        });
      }
      return false;
  }
  return false;
}

void Connection::settle(uint64_t nowNs, Written written) {
  if (custody_ == Custody::TornDown || custody_ == Custody::Lingering) return;
  // After the budget of packets, a wake-up at once lets reads and timers
  // in before the rest.
  if (written == Written::Yielded) resumeDue_ = true;
  driver_.armTimer(written == Written::Yielded ? nowNs : session_.deadline());
  session_.reap();
  if (session_.closed() && !session_.closing(nowNs)) releaseIo();
  const bool released = custody_ == Custody::Engine || custody_ == Custody::AppClosed;
  if (released && (session_.closed() || !session_.started())) tearDown();
}

void Connection::releaseIo() { driver_.stop(); }

void Connection::tearDown() {
  if (custody_ == Custody::TornDown || custody_ == Custody::Lingering) return;
  const uint64_t now = monotonicNs();
  custody_ = session_.closing(now) && registration_->lingerStarted(this) ? Custody::Lingering
                                                                         : Custody::TornDown;
  Engine::unregisterHandle(this);
  markGone();
  finished.store(true);
  pending_.connectionEnded();
  pending_.adopt();
  session_.retireAll();
  if (custody_ == Custody::Lingering) {
    driver_.armTimer(session_.deadline());
    return;
  }
  releaseIo();
  release();  // the engine's; the last reference frees the object on this loop
}

void Connection::linger() {
  Ref<Connection> hold(this);
  const uint64_t now = monotonicNs();
  size_t budget = kMaxPacketsPerWakeup;
  writeOut(now, &budget);
  if (session_.closing(now)) {
    driver_.armTimer(session_.deadline());
    return;
  }
  endLinger();
}

void Connection::endLinger() {
  if (custody_ != Custody::Lingering) return;
  registration_->lingerEnded(this);
  custody_ = Custody::TornDown;
  releaseIo();
  release();  // the engine's
}

void Connection::requestPass() {
  // One pass after the loop's current tasks serves all of them; running it
  // here would also free streams under a caller still using them.
  if (passQueued_ || custody_ == Custody::TornDown || custody_ == Custody::Lingering) return;
  passQueued_ = true;
  loop_->afterTasks([self = Ref<Connection>(this)] {
    self->passQueued_ = false;
    self->runPass();
  });
}

// ---------------------------------------------------------------------------
// Session events

void Connection::onEvent(const ConnectionEvent& event) {
  using E = ConnectionEvent;
  if (std::holds_alternative<E::ShutdownByTransport>(event.kind) ||
      std::holds_alternative<E::ShutdownByPeer>(event.kind) ||
      std::holds_alternative<E::ShutdownComplete>(event.kind))
    finished.store(true);
  if (const auto* d = std::get_if<E::DatagramStateChanged>(&event.kind))
    datagramMaxSend.store(d->maxSendLength);
  if (custody_ != Custody::Application) return;
  ApiEvent api;
  std::visit(api, event.kind);
  callHandler<QUIC_CONNECTION_CALLBACK_HANDLER>(*this, api.event);
}

Status Connection::onNewConnection(const NewConnectionInfo& info) {
  // The handler may take the name as a C string.
  const std::string serverName(info.serverName);
  QUIC_NEW_CONNECTION_INFO api{};
  api.QuicVersion = info.version;
  api.LocalAddress = reinterpret_cast<const QUIC_ADDR*>(&info.local.storage);
  api.RemoteAddress = reinterpret_cast<const QUIC_ADDR*>(&info.remote.storage);
  api.ClientAlpnListLength = static_cast<uint16_t>(info.clientAlpnList.size());
  api.ClientAlpnList = info.clientAlpnList.data();
  api.NegotiatedAlpnLength = static_cast<uint8_t>(info.alpn.size());
  api.NegotiatedAlpn = reinterpret_cast<const uint8_t*>(info.alpn.data());
  api.ServerNameLength = static_cast<uint16_t>(serverName.size());
  api.ServerName = serverName.c_str();
  addRef();  // the application's, handed over with the event
  Engine::registerHandle(this);
  custody_ = Custody::Application;
  const QUIC_STATUS st = binding_->acceptor().onNewConnection(hquic(), api);
  return QUIC_SUCCEEDED(st) ? Status::Success : Status::ConnectionRefused;
}

void Connection::onRefused() {
  // The application never owned the handle, so the engine ends and frees
  // the connection on its own, silently to the application.
  if (custody_ == Custody::Application) custody_ = Custody::Engine;
  if (Engine::unregisterHandle(this)) {
    markClosed();
    release();  // the reference the application did not take
  }
}

void Connection::attachPeerStream(SessionStream& stream) {
  Stream* s = newStream(stream.unidirectional, false);
  s->bindState(stream);
  stream.attach(*s);
  s->startRequested.store(true);
  // We never send on the peer's unidirectional stream.
  if (stream.unidirectional) s->sendShutdownRequested.store(true);
  // The first reference is the application's, handed over with
  // PEER_STREAM_STARTED; this one is the connection's.
  s->addRef();
  Engine::registerHandle(s);
}

void Connection::onConnectionIdIssued(const ngtcp2_cid& cid) { driver_.addConnectionId(cid); }

void Connection::onConnectionIdRetired(const ngtcp2_cid& cid) { driver_.retireConnectionId(cid); }

void Connection::resetToken(const ngtcp2_cid& cid, uint8_t* token) {
  driver_.resetToken(cid, token);
}

// ---------------------------------------------------------------------------
// Path events

void Connection::onDatagram(const UdpSocket::Datagram& datagram, uint64_t nowNs) {
  // A closed session counts them (its closing period answers some).
  const Address from(reinterpret_cast<const sockaddr*>(datagram.from), datagram.fromLen);
  session_.receive(from, datagram.data, datagram.len, nowNs);
}

void Connection::onTimer() {
  const uint64_t now = monotonicNs();
  const bool resume = std::exchange(resumeDue_, false);
  // The timer stays armed for an earlier deadline when the session's moves
  // later: before the session's deadline, with no pass to resume, it only
  // asks again.
  if (now < session_.deadline()) {
    if (resume) {
      runPass();
    } else {
      driver_.armTimer(session_.deadline());
    }
    return;
  }
  session_.expire(now);
  runPass();
}

void Connection::onUnreachable() {
  session_.pathUnreachable();
  runPass();
}

}  // namespace tavo::engine
