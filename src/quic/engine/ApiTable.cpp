// The C entry points behind QUIC_API_TABLE: argument checks on the caller's
// thread, then the work on the owning loop (inline when already there).
#include <arpa/inet.h>
#include <netdb.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Configuration.h"
#include "Connection.h"
#include "Engine.h"
#include "Listener.h"
#include "QuicApi.h"
#include "Registration.h"
#include "Stream.h"

using namespace tavo::engine;

namespace {

using T = Handle::Type;

// The largest application error code a QUIC varint carries; ngtcp2 asserts
// on a larger one as it frames RESET_STREAM, STOP_SENDING or CONNECTION_CLOSE.
constexpr QUIC_UINT62 kMaxErrorCode = (QUIC_UINT62{1} << 62) - 1;

// Runs fn(obj) on loop: inline on the loop thread, otherwise queued (not
// waited for). The task holds obj until it has run and does nothing once obj
// is Gone.
template <typename Obj, typename Fn>
void dispatch(EventLoop* loop, Ref<Obj> obj, Fn fn) {
  // On the loop thread fn runs before dispatch returns; from any other thread it runs later, in
  // the loop's queue order.
  if (loop->onLoopThread()) {
    if (!obj->gone()) fn(obj.get());
    return;
  }
  // The task takes over obj, which keeps the object alive until the loop runs it, even if the
  // application closes the handle meanwhile.
  loop->post([obj = std::move(obj), fn = std::move(fn)] {
    if (!obj->gone()) fn(obj.get());
  });
}

// Runs fn(obj) on loop and waits for it; the caller holds obj meanwhile.
template <typename Obj, typename Fn>
void runOn(EventLoop* loop, Obj* obj, Fn fn, EventLoop::Order order = EventLoop::Order::Queued) {
  // runSync returns only after the lambda has run, which is what makes capturing obj and fn by
  // reference valid here.
  loop->runSync(
      [&] {
        if (!obj->gone()) fn(obj);
      },
      order);
}

// Takes the handle out of the registry for the one close call that wins;
// that call then drops the application's reference.
template <typename Obj>
bool takeHandle(const Ref<Obj>& obj) {
  // A null Ref or a handle that is no longer registered returns false, so that Close call does
  // nothing more.
  if (!obj || !Engine::unregisterHandle(obj.get())) return false;
  obj->markClosed();
  return true;
}

// Each ALPN must be 1 to 255 bytes, the range a single TLS length byte can carry, so a 256-byte
// entry fails the whole call. Entries already appended stay in out on failure, but both callers
// then return INVALID_PARAMETER and discard out.
bool readAlpns(const QUIC_BUFFER* bufs, uint32_t count, std::vector<std::string>* out) {
  if (bufs == nullptr || count == 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (bufs[i].Length == 0 || bufs[i].Length > 255 || bufs[i].Buffer == nullptr) return false;
    out->emplace_back(reinterpret_cast<const char*>(bufs[i].Buffer), bufs[i].Length);
  }
  return true;
}

// An unknown handle is ignored; a handle of any type, registrations included, can hold a context.
void QUIC_API SetContext(HQUIC h, void* ctx) {
  if (Ref<Handle> x = Engine::lookupAny(h)) x->context.store(ctx);
}

void* QUIC_API GetContext(HQUIC h) {
  Ref<Handle> x = Engine::lookupAny(h);
  return x ? x->context.load() : nullptr;
}

void QUIC_API SetCallbackHandler(HQUIC h, void* handler, void* ctx) {
  Ref<Handle> x = Engine::lookupAny(h);
  // Registrations and configurations take no handler, so for them the call is dropped, context
  // included.
  if (!x || x->type == T::Registration || x->type == T::Configuration) return;
  x->context.store(ctx);
  x->handler.store(handler);
}

QUIC_STATUS QUIC_API SetParam(HQUIC h, uint32_t param, uint32_t length, const void* buffer) {
  if (param == QUIC_PARAM_STREAM_PRIORITY) {
    Ref<Stream> s = Engine::lookupAs<Stream>(h, T::Stream);
    if (!s || length != sizeof(uint16_t) || buffer == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    uint16_t priority = 0;
    // The value is copied with memcpy rather than read through a cast, so buffer need not be
    // aligned.
    memcpy(&priority, buffer, sizeof priority);
    s->priority.store(priority);
    EventLoop* loop = s->loop();
    // The priority is stored on the caller's thread, and the loop is then told to act on it; the
    // task is not waited for.
    dispatch(loop, std::move(s), [](Stream* x) { x->priorityChanged(); });
    return QUIC_STATUS_SUCCESS;
  }
  if (param == QUIC_PARAM_CONFIGURATION_QLOG_DIRECTORY) {
    Ref<Configuration> c = Engine::lookupAs<Configuration>(h, T::Configuration);
    if (!c || (length > 0 && buffer == nullptr)) return QUIC_STATUS_INVALID_PARAMETER;
    const char* text = static_cast<const char*>(buffer);
    // strnlen stops at a NUL or at length, whichever comes first, so the text need not be
    // NUL-terminated; length 0 gives the empty string. The key-log path below works the same way.
    return c->setQlogDirectory(length > 0 ? std::string(text, strnlen(text, length)) : "");
  }
  if (param == QUIC_PARAM_CONFIGURATION_KEY_LOG_FILE) {
    Ref<Configuration> c = Engine::lookupAs<Configuration>(h, T::Configuration);
    if (!c || (length > 0 && buffer == nullptr)) return QUIC_STATUS_INVALID_PARAMETER;
    const char* text = static_cast<const char*>(buffer);
    return c->setKeyLogFile(length > 0 ? std::string(text, strnlen(text, length)) : "");
  }
  if (param == QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED) {
    Ref<Connection> c = Engine::lookupAs<Connection>(h, T::Connection);
    if (!c || length != sizeof(BOOLEAN) || buffer == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    // Any non-zero BOOLEAN counts as true.
    const bool enabled = *static_cast<const BOOLEAN*>(buffer) != 0;
    // The result stays INVALID_STATE if the connection is already gone and runOn skips the lambda;
    // the other loop calls below use the same default.
    QUIC_STATUS st = QUIC_STATUS_INVALID_STATE;
    runOn(c->loop(), c.get(), [&](Connection* x) { st = x->setDatagramReceive(enabled); });
    return st;
  }
  if (param == QUIC_PARAM_LISTENER_CONGESTION_CONTROL) {
    Ref<Listener> l = Engine::lookupAs<Listener>(h, T::Listener);
    if (!l || length != sizeof(uint16_t) || buffer == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    uint16_t algorithm = 0;
    memcpy(&algorithm, buffer, sizeof algorithm);
    // Values at or above the enum's MAX are rejected, so the cast never produces a value outside
    // the enum's range.
    if (algorithm >= QUIC_CONGESTION_CONTROL_ALGORITHM_MAX) return QUIC_STATUS_INVALID_PARAMETER;
    // Unlike the connection parameters, this one is applied on the calling thread, with no loop
    // hop.
    l->setCongestionControl(static_cast<QUIC_CONGESTION_CONTROL_ALGORITHM>(algorithm));
    return QUIC_STATUS_SUCCESS;
  }
  if (param == QUIC_PARAM_CONN_RESUMPTION_TICKET) {
    Ref<Connection> c = Engine::lookupAs<Connection>(h, T::Connection);
    if (!c || length == 0 || buffer == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    // The span points into the caller's buffer; runOn waits for the task, so the buffer is still
    // valid while the task runs.
    std::span<const uint8_t> bytes(static_cast<const uint8_t*>(buffer), length);
    QUIC_STATUS st = QUIC_STATUS_INVALID_STATE;
    runOn(c->loop(), c.get(), [&](Connection* x) { st = x->setResumptionTicket(bytes); });
    return st;
  }
  // An unknown param on a live handle is NOT_SUPPORTED; any param on an unknown handle is
  // INVALID_PARAMETER.
  return Engine::lookupAny(h) ? QUIC_STATUS_NOT_SUPPORTED : QUIC_STATUS_INVALID_PARAMETER;
}

QUIC_STATUS QUIC_API GetParam(HQUIC h, uint32_t param, uint32_t* length, void* buffer) {
  if (length == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  // sized always writes the needed size into *length, so a caller learns how much to allocate. For
  // example, *length 4 on a statistics query returns BUFFER_TOO_SMALL with *length set to
  // sizeof(QUIC_STATISTICS).
  auto sized = [&](uint32_t need) {
    if (*length < need || buffer == nullptr) {
      *length = need;
      return false;
    }
    *length = need;
    return true;
  };
  QUIC_STATUS st = QUIC_STATUS_INVALID_STATE;
  if (param == QUIC_PARAM_LISTENER_LOCAL_ADDRESS) {
    Ref<Listener> l = Engine::lookupAs<Listener>(h, T::Listener);
    if (!l) return QUIC_STATUS_INVALID_PARAMETER;
    if (!sized(sizeof(QUIC_ADDR))) return QUIC_STATUS_BUFFER_TOO_SMALL;
    runOn(l->loop(), l.get(),
          [&](Listener* x) { st = x->localAddress(static_cast<QUIC_ADDR*>(buffer)); });
    return st;
  }
  if (param == QUIC_PARAM_STREAM_ID) {
    Ref<Stream> s = Engine::lookupAs<Stream>(h, T::Stream);
    if (!s) return QUIC_STATUS_INVALID_PARAMETER;
    if (!sized(sizeof(QUIC_UINT62))) return QUIC_STATUS_BUFFER_TOO_SMALL;
    runOn(s->loop(), s.get(), [&](Stream* x) {
      uint64_t id = 0;
      // A stream that has no id yet leaves st at INVALID_STATE and the buffer untouched.
      if (!x->id(&id)) return;
      *static_cast<QUIC_UINT62*>(buffer) = static_cast<QUIC_UINT62>(id);
      st = QUIC_STATUS_SUCCESS;
    });
    return st;
  }
  // Every other param needs a connection handle, so a stream or listener handle with any other
  // param gets INVALID_PARAMETER here, not NOT_SUPPORTED.
  Ref<Connection> c = Engine::lookupAs<Connection>(h, T::Connection);
  if (!c) return QUIC_STATUS_INVALID_PARAMETER;
  if (param == QUIC_PARAM_CONN_STATISTICS) {
    if (!sized(sizeof(QUIC_STATISTICS))) return QUIC_STATUS_BUFFER_TOO_SMALL;
    runOn(c->loop(), c.get(),
          [&](Connection* x) { st = x->getStatistics(static_cast<QUIC_STATISTICS*>(buffer)); });
  } else if (param == QUIC_PARAM_CONN_REMOTE_ADDRESS) {
    if (!sized(sizeof(QUIC_ADDR))) return QUIC_STATUS_BUFFER_TOO_SMALL;
    runOn(c->loop(), c.get(),
          [&](Connection* x) { st = x->getRemoteAddress(static_cast<QUIC_ADDR*>(buffer)); });
  } else {
    st = QUIC_STATUS_NOT_SUPPORTED;
  }
  return st;
}

QUIC_STATUS QUIC_API RegistrationOpen(const QUIC_REGISTRATION_CONFIG* config, HQUIC* out) {
  if (out == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  // No registration is made while the engine has no loop to pick.
  if (Engine::pickLoop() == nullptr) return QUIC_STATUS_INVALID_STATE;
  // The new object's initial reference belongs to the application and is dropped by the release()
  // in RegistrationClose.
  auto* r = new Registration(config);
  Engine::registerHandle(r);
  *out = r->hquic();
  return QUIC_STATUS_SUCCESS;
}

void QUIC_API RegistrationClose(HQUIC h) {
  Ref<Registration> r = Engine::lookupAs<Registration>(h, T::Registration);
  if (!r) return;
  if (Engine::onLoopThread()) {
    // It waits until every connection and listener is gone, and the one
    // whose handler is running cannot go while it runs.
    std::fprintf(stderr,
                 "tavoquic: RegistrationClose inside an event handler was refused; the "
                 "registration stays open. Call it from an application thread.\n");
    return;
  }
  if (!takeHandle(r)) return;
  // The calling thread blocks here; the application's reference is dropped only after waitIdle
  // returns.
  r->waitIdle();
  r->release();
}

QUIC_STATUS QUIC_API ConfigurationOpen(HQUIC reg, const QUIC_BUFFER* const alpnBuffers,
                                       uint32_t alpnCount, const QUIC_SETTINGS* settings,
                                       uint32_t settingsSize, void* ctx, HQUIC* out) {
  Ref<Registration> r = Engine::lookupAs<Registration>(reg, T::Registration);
  std::vector<std::string> alpns;
  if (!r || out == nullptr || !readAlpns(alpnBuffers, alpnCount, &alpns))
    return QUIC_STATUS_INVALID_PARAMETER;
  // A shorter settings struct is accepted; the algorithm field is checked only when settingsSize
  // reaches past its end.
  if (settings &&
      settingsSize >= offsetof(QUIC_SETTINGS, CongestionControlAlgorithm) +
                          sizeof(settings->CongestionControlAlgorithm) &&
      settings->IsSet.CongestionControlAlgorithm &&
      settings->CongestionControlAlgorithm >= QUIC_CONGESTION_CONTROL_ALGORITHM_MAX)
    return QUIC_STATUS_INVALID_PARAMETER;
  // A null settings pointer is passed along with size 0, whatever settingsSize said.
  auto* c = new Configuration(r.get(), std::move(alpns), settings, settings ? settingsSize : 0);
  // The context is stored before registerHandle, so it is already in place when the handle becomes
  // visible; ListenerOpen and ConnectionOpen follow the same order.
  c->context.store(ctx);
  Engine::registerHandle(c);
  *out = c->hquic();
  return QUIC_STATUS_SUCCESS;
}

void QUIC_API ConfigurationClose(HQUIC h) {
  Ref<Configuration> c = Engine::lookupAs<Configuration>(h, T::Configuration);
  if (takeHandle(c)) c->release();
}

QUIC_STATUS QUIC_API ConfigurationLoadCredential(HQUIC h, const QUIC_CREDENTIAL_CONFIG* cred) {
  Ref<Configuration> c = Engine::lookupAs<Configuration>(h, T::Configuration);
  if (!c || cred == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  // The credential is loaded on the caller's thread, with no loop hop.
  return c->loadCredential(cred);
}

QUIC_STATUS QUIC_API ListenerOpen(HQUIC reg, QUIC_LISTENER_CALLBACK_HANDLER handler, void* ctx,
                                  HQUIC* out) {
  Ref<Registration> r = Engine::lookupAs<Registration>(reg, T::Registration);
  if (!r || handler == nullptr || out == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  EventLoop* loop = Engine::pickLoop();
  if (!loop) return QUIC_STATUS_INVALID_STATE;
  // The listener stays bound to the loop picked here, and every later call for it runs on that
  // loop.
  auto* l = new Listener(r.get(), loop);
  l->handler.store(reinterpret_cast<void*>(handler));
  l->context.store(ctx);
  Engine::registerHandle(l);
  *out = l->hquic();
  return QUIC_STATUS_SUCCESS;
}

void QUIC_API ListenerClose(HQUIC h) {
  Ref<Listener> l = Engine::lookupAs<Listener>(h, T::Listener);
  if (!takeHandle(l)) return;
  // release() comes only after the loop has finished closeFromApp, so the object outlives that
  // call.
  runOn(l->loop(), l.get(), [](Listener* x) { x->closeFromApp(); });
  l->release();
}

QUIC_STATUS QUIC_API ListenerStart(HQUIC h, const QUIC_BUFFER* const alpnBuffers,
                                   uint32_t alpnCount, const QUIC_ADDR* address) {
  Ref<Listener> l = Engine::lookupAs<Listener>(h, T::Listener);
  std::vector<std::string> alpns;
  if (!l || !readAlpns(alpnBuffers, alpnCount, &alpns)) return QUIC_STATUS_INVALID_PARAMETER;
  QUIC_STATUS st = QUIC_STATUS_INVALID_STATE;
  // alpns is moved inside the lambda, which is valid because runOn waits; address is passed
  // through as given, null included.
  runOn(l->loop(), l.get(), [&](Listener* x) { st = x->start(std::move(alpns), address); });
  return st;
}

void QUIC_API ListenerStop(HQUIC h) {
  Ref<Listener> l = Engine::lookupAs<Listener>(h, T::Listener);
  if (!l) return;
  // An unknown handle is ignored, and the call waits until stop() has run on the loop.
  runOn(l->loop(), l.get(), [](Listener* x) { x->stop(); });
}

QUIC_STATUS QUIC_API ConnectionOpen(HQUIC reg, QUIC_CONNECTION_CALLBACK_HANDLER handler, void* ctx,
                                    HQUIC* out) {
  Ref<Registration> r = Engine::lookupAs<Registration>(reg, T::Registration);
  if (!r || handler == nullptr || out == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  EventLoop* loop = Engine::pickLoop();
  if (!loop) return QUIC_STATUS_INVALID_STATE;
  auto* c = new Connection(r.get(), loop);
  c->handler.store(reinterpret_cast<void*>(handler));
  c->context.store(ctx);
  Engine::registerHandle(c);
  *out = c->hquic();
  return QUIC_STATUS_SUCCESS;
}

void QUIC_API ConnectionClose(HQUIC h) {
  Ref<Connection> c = Engine::lookupAs<Connection>(h, T::Connection);
  if (!takeHandle(c)) return;
  // Ahead of the work already queued: the close ends it all, and completes
  // the sends still queued as canceled, without a processing pass each.
  runOn(
      c->loop(), c.get(), [](Connection* x) { x->closeFromApp(); }, EventLoop::Order::First);
  // This drops the application's reference; the closing task has already completed, since runOn
  // waits for it.
  c->release();
}

void QUIC_API ConnectionShutdown(HQUIC h, QUIC_CONNECTION_SHUTDOWN_FLAGS flags, QUIC_UINT62 code) {
  Ref<Connection> c = Engine::lookupAs<Connection>(h, T::Connection);
  // An unknown handle and a code above 2^62-1 are both dropped silently, because the function has
  // no status to return.
  if (!c || code > kMaxErrorCode) return;
  EventLoop* loop = c->loop();
  // The task is not waited for, so the shutdown may happen after ConnectionShutdown returns.
  dispatch(loop, std::move(c), [flags, code](Connection* x) { x->shutdown(flags, code); });
}

QUIC_STATUS QUIC_API ConnectionStart(HQUIC h, HQUIC config, QUIC_ADDRESS_FAMILY family,
                                     const char* serverName, uint16_t port) {
  Ref<Connection> c = Engine::lookupAs<Connection>(h, T::Connection);
  Ref<Configuration> cfg = Engine::lookupAs<Configuration>(config, T::Configuration);
  // Port 0 and a null server name are rejected before any resolution.
  if (!c || !cfg || serverName == nullptr || port == 0) return QUIC_STATUS_INVALID_PARAMETER;
  if (family != QUIC_ADDRESS_FAMILY_UNSPEC && family != QUIC_ADDRESS_FAMILY_INET &&
      family != QUIC_ADDRESS_FAMILY_INET6)
    return QUIC_STATUS_INVALID_PARAMETER;
  // Only a client configuration with a loaded credential can start a connection.
  if (!cfg->hasCredential() || !cfg->isClient()) return QUIC_STATUS_INVALID_PARAMETER;
  // A connection that has already started is refused before any name lookup.
  if (c->started.load()) return QUIC_STATUS_INVALID_STATE;
  // Resolution happens here, on the caller's thread, so that a name that
  // does not resolve fails the call itself (QUIC_STATUS_UNREACHABLE) and no
  // loop ever blocks on DNS.
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  if (getaddrinfo(serverName, portText.c_str(), &hints, &res) != 0 || res == nullptr)
    return QUIC_STATUS_UNREACHABLE;
  // Only the first resolved address is used, and the list is freed right after it is copied.
  const Address remote(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  // An in6_addr is large enough for both the IPv4 and the IPv6 check.
  in6_addr tmp;
  const bool literal =
      inet_pton(AF_INET, serverName, &tmp) == 1 || inet_pton(AF_INET6, serverName, &tmp) == 1;
  std::string host(serverName);
  QUIC_STATUS st = QUIC_STATUS_INVALID_STATE;
  runOn(c->loop(), c.get(), [&](Connection* x) {
    // For an address literal the first name passed to start() is empty; the second is always the
    // text as given.
    st = x->start(cfg.get(), remote, literal ? std::string() : host, host);
  });
  return st;
}

QUIC_STATUS QUIC_API ConnectionSetConfiguration(HQUIC h, HQUIC config) {
  Ref<Connection> c = Engine::lookupAs<Connection>(h, T::Connection);
  Ref<Configuration> cfg = Engine::lookupAs<Configuration>(config, T::Configuration);
  if (!c || !cfg) return QUIC_STATUS_INVALID_PARAMETER;
  QUIC_STATUS st = QUIC_STATUS_INVALID_STATE;
  runOn(c->loop(), c.get(), [&](Connection* x) { st = x->setConfiguration(cfg.get()); });
  return st;
}

QUIC_STATUS QUIC_API StreamOpen(HQUIC h, QUIC_STREAM_OPEN_FLAGS flags,
                                QUIC_STREAM_CALLBACK_HANDLER handler, void* ctx, HQUIC* out) {
  Ref<Connection> c = Engine::lookupAs<Connection>(h, T::Connection);
  if (!c || handler == nullptr || out == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  // A finished connection takes no new streams.
  if (c->finished.load()) return QUIC_STATUS_INVALID_STATE;
  Stream* s = c->newStream((flags & QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL) != 0, true);
  // This call's own reference: once queued, the stream may be adopted and
  // retired on the loop at once (its connection torn down meanwhile), which
  // drops both the connection's and the application's.
  Ref<Stream> held(s);
  s->handler.store(reinterpret_cast<void*>(handler));
  s->context.store(ctx);
  Engine::registerHandle(s);
  *out = s->hquic();
  // open() runs on the caller's thread, before the loop adopts the stream.
  s->open();
  dispatch(s->loop(), std::move(held), [](Stream* x) { x->adoptOpened(); });
  return QUIC_STATUS_SUCCESS;
}

void QUIC_API StreamClose(HQUIC h) {
  Ref<Stream> s = Engine::lookupAs<Stream>(h, T::Stream);
  if (!takeHandle(s)) return;
  runOn(s->loop(), s.get(), [](Stream* x) { x->close(); });
  s->release();
}

QUIC_STATUS QUIC_API StreamStart(HQUIC h, QUIC_STREAM_START_FLAGS) {
  Ref<Stream> s = Engine::lookupAs<Stream>(h, T::Stream);
  if (!s) return QUIC_STATUS_INVALID_PARAMETER;
  // exchange sets startRequested and returns its old value, so only the first StreamStart on a
  // local stream goes ahead; a second call gets INVALID_STATE, and so does a stream the peer
  // opened.
  if (!s->local || s->startRequested.exchange(true)) return QUIC_STATUS_INVALID_STATE;
  EventLoop* loop = s->loop();
  dispatch(loop, std::move(s), [](Stream* x) { x->start(); });
  // The start happens later on the loop, so the call reports PENDING.
  return QUIC_STATUS_PENDING;
}

QUIC_STATUS QUIC_API StreamSend(HQUIC h, const QUIC_BUFFER* const bufs, uint32_t count,
                                QUIC_SEND_FLAGS flags, void* clientContext) {
  Ref<Stream> s = Engine::lookupAs<Stream>(h, T::Stream);
  if (!s || (count > 0 && bufs == nullptr)) return QUIC_STATUS_INVALID_PARAMETER;
  // A unidirectional stream opened by the peer can only receive.
  if (!s->local && s->unidirectional) return QUIC_STATUS_INVALID_STATE;
  // Once a FIN or a send shutdown has been requested, no further send is accepted.
  if (s->sendShutdownRequested.load()) return QUIC_STATUS_INVALID_STATE;
  const bool start = (flags & QUIC_SEND_FLAG_START) != 0;
  // A send on a stream that has not been started must carry QUIC_SEND_FLAG_START.
  if (!s->startRequested.load() && !start) return QUIC_STATUS_INVALID_STATE;
  for (uint32_t i = 0; i < count; ++i) {
    if (bufs[i].Length > 0 && bufs[i].Buffer == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  }
  Stream::QueuedSend send;
  // The bytes are not copied: ngtcp2 reads the application's buffers in
  // place, and SEND_COMPLETE hands them back once the peer acknowledged
  // them. Only the descriptors are kept (the array may go at once).
  try {
    // With count 0 there is still one empty chunk, so every send has a last chunk to carry
    // completes and clientContext; a FIN-only send with count 0 queues one zero-length chunk.
    send.chunks.resize(count > 0 ? count : 1);
  } catch (const std::bad_alloc&) {
    return QUIC_STATUS_OUT_OF_MEMORY;
  }
  const bool early = (flags & QUIC_SEND_FLAG_ALLOW_0_RTT) != 0;
  for (SendChunk& chunk : send.chunks) chunk.early = early;
  for (uint32_t i = 0; i < count; ++i) {
    send.chunks[i].data = bufs[i].Buffer;
    send.chunks[i].length = bufs[i].Length;
    send.chunks[i].completes = false;
  }
  // Only the last chunk is marked to complete, so each StreamSend call carries exactly one
  // completion with its context, whatever the count.
  send.chunks.back().completes = true;
  send.chunks.back().clientContext = clientContext;
  send.fin = (flags & QUIC_SEND_FLAG_FIN) != 0;
  // This is set when the send is queued, so a send that follows already fails the check above.
  if (send.fin) s->sendShutdownRequested.store(true);
  // exchange gives start only to the first START send, and only if StreamStart had not already
  // claimed the stream; of two racing START sends, just one gets start true.
  send.start = start && !s->startRequested.exchange(true);
  // Queued on the stream: one task takes every send made meanwhile, so a
  // burst of sends costs the loop one pass, and a close finds them all.
  switch (s->queueSend(std::move(send))) {
    case Stream::Queued::Refused:
      return QUIC_STATUS_INVALID_STATE;  // the stream ended meanwhile
    // Only the send that finds the queue empty posts a task; a Behind send is picked up by that
    // same pending applySends.
    case Stream::Queued::First: {
      EventLoop* loop = s->loop();
      dispatch(loop, std::move(s), [](Stream* x) { x->applySends(); });
      break;
    }
    case Stream::Queued::Behind:
      break;
  }
  return QUIC_STATUS_PENDING;
}

QUIC_STATUS QUIC_API StreamShutdown(HQUIC h, QUIC_STREAM_SHUTDOWN_FLAGS flags, QUIC_UINT62 code) {
  Ref<Stream> s = Engine::lookupAs<Stream>(h, T::Stream);
  // flags must ask for something, and the code must fit a QUIC varint.
  if (!s || flags == QUIC_STREAM_SHUTDOWN_FLAG_NONE || code > kMaxErrorCode)
    return QUIC_STATUS_INVALID_PARAMETER;
  // A graceful send shutdown and an abort of the send side cannot be asked for together.
  if ((flags & QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL) &&
      (flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND))
    return QUIC_STATUS_INVALID_PARAMETER;
  // Marking it here, on the caller's thread, makes StreamSend refuse new data right away, before
  // the loop has run the shutdown.
  if (flags & (QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL | QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND))
    s->sendShutdownRequested.store(true);
  EventLoop* loop = s->loop();
  dispatch(loop, std::move(s), [flags, code](Stream* x) { x->shutdown(flags, code); });
  return QUIC_STATUS_SUCCESS;
}

void QUIC_API StreamReceiveComplete(HQUIC h, uint64_t length) {
  Ref<Stream> s = Engine::lookupAs<Stream>(h, T::Stream);
  if (!s) return;
  EventLoop* loop = s->loop();
  // The task is not waited for, and an unknown handle is ignored.
  dispatch(loop, std::move(s), [length](Stream* x) { x->receiveComplete(length); });
}

QUIC_STATUS QUIC_API StreamReceiveSetEnabled(HQUIC h, BOOLEAN enabled) {
  Ref<Stream> s = Engine::lookupAs<Stream>(h, T::Stream);
  if (!s) return QUIC_STATUS_INVALID_PARAMETER;
  EventLoop* loop = s->loop();
  // The BOOLEAN is turned into a bool before it is captured, so any non-zero value enables
  // receiving.
  dispatch(loop, std::move(s), [on = enabled != 0](Stream* x) { x->setReceiveEnabled(on); });
  return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS QUIC_API DatagramSend(HQUIC h, const QUIC_BUFFER* const bufs, uint32_t count,
                                  QUIC_SEND_FLAGS, void* clientContext) {
  Ref<Connection> c = Engine::lookupAs<Connection>(h, T::Connection);
  if (!c || (count > 0 && bufs == nullptr)) return QUIC_STATUS_INVALID_PARAMETER;
  const uint16_t most = c->datagramMaxSend.load();
  // A maximum of 0 refuses every datagram; otherwise the total must fit within it, so with a
  // maximum of 1200, buffers totalling 1201 bytes fail.
  if (most == 0 || c->finished.load()) return QUIC_STATUS_INVALID_STATE;
  // The total is 64-bit, so adding up to 2^32-1 lengths of 32 bits each cannot overflow.
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (bufs[i].Length > 0 && bufs[i].Buffer == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    total += bufs[i].Length;
  }
  // ngtcp2 asserts on an empty DATAGRAM frame's data.
  if (total == 0 || total > most) return QUIC_STATUS_INVALID_PARAMETER;
  // Unlike stream sends, datagram bytes are copied here, so the caller's buffers are free once
  // this call returns.
  std::vector<uint8_t> bytes;
  bytes.reserve(total);
  for (uint32_t i = 0; i < count; ++i)
    bytes.insert(bytes.end(), bufs[i].Buffer, bufs[i].Buffer + bufs[i].Length);
  // Queued on the connection: one task takes every datagram sent meanwhile,
  // and a close finds them all.
  if (c->queueDatagram(std::move(bytes), clientContext)) {
    // Only the datagram that finds the queue empty posts takeDatagrams; later ones ride on that
    // pending task.
    EventLoop* loop = c->loop();
    dispatch(loop, std::move(c), [](Connection* x) { x->takeDatagrams(); });
  }
  return QUIC_STATUS_PENDING;
}

// Aggregate initialisation binds by position, so this order must match the member order of
// QUIC_API_TABLE.
const QUIC_API_TABLE kTable = {
    SetContext,
    GetContext,
    SetCallbackHandler,
    SetParam,
    GetParam,
    RegistrationOpen,
    RegistrationClose,
    ConfigurationOpen,
    ConfigurationClose,
    ConfigurationLoadCredential,
    ListenerOpen,
    ListenerClose,
    ListenerStart,
    ListenerStop,
    ConnectionOpen,
    ConnectionClose,
    ConnectionShutdown,
    ConnectionStart,
    ConnectionSetConfiguration,
    StreamOpen,
    StreamClose,
    StreamStart,
    StreamShutdown,
    StreamSend,
    StreamReceiveComplete,
    StreamReceiveSetEnabled,
    DatagramSend,
};

}  // namespace

extern "C" QUIC_STATUS QUIC_API MsQuicOpenVersion(uint32_t version, const void** api) {
  if (api == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  if (version != QUIC_API_VERSION_2) return QUIC_STATUS_NOT_SUPPORTED;
  // The table is handed out only after the engine has opened, so a failed open leaves *api as it
  // was.
  QUIC_STATUS st = Engine::open();
  if (QUIC_FAILED(st)) return st;
  *api = &kTable;
  return QUIC_STATUS_SUCCESS;
}

extern "C" void QUIC_API MsQuicClose(const void* api) {
  // A null table is ignored; any non-null pointer closes the engine, whatever it points to.
  if (api == nullptr) return;
  Engine::close();
}
