// The C entry points behind QUIC_API_TABLE: argument checks on the caller's
// thread, then the work on the owning loop (inline when already there).
#include <arpa/inet.h>
#include <netdb.h>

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

using namespace tavoquic::engine;

namespace {

using T = Handle::Type;

// Runs fn on loop: inline on the loop thread, otherwise queued (not waited).
void dispatch(EventLoop* loop, std::function<void()> fn) {
  if (loop->onLoopThread())
    fn();
  else
    loop->post(std::move(fn));
}

bool readAlpns(const QUIC_BUFFER* bufs, uint32_t count, std::vector<std::string>* out) {
  if (bufs == nullptr || count == 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (bufs[i].Length == 0 || bufs[i].Length > 255 || bufs[i].Buffer == nullptr) return false;
    out->emplace_back(reinterpret_cast<const char*>(bufs[i].Buffer), bufs[i].Length);
  }
  return true;
}

void QUIC_API SetContext(HQUIC h, void* ctx) {
  if (Handle* x = Engine::lookupAny(h)) x->context.store(ctx);
}

void* QUIC_API GetContext(HQUIC h) {
  Handle* x = Engine::lookupAny(h);
  return x ? x->context.load() : nullptr;
}

void QUIC_API SetCallbackHandler(HQUIC h, void* handler, void* ctx) {
  Handle* x = Engine::lookupAny(h);
  if (!x || x->type == T::Registration || x->type == T::Configuration) return;
  x->context.store(ctx);
  x->handler.store(handler);
}

QUIC_STATUS QUIC_API SetParam(HQUIC h, uint32_t, uint32_t, const void*) {
  return Engine::lookupAny(h) ? QUIC_STATUS_NOT_SUPPORTED : QUIC_STATUS_INVALID_PARAMETER;
}

QUIC_STATUS QUIC_API GetParam(HQUIC h, uint32_t param, uint32_t* length, void* buffer) {
  if (length == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  auto sized = [&](uint32_t need) {
    if (*length < need || buffer == nullptr) {
      *length = need;
      return false;
    }
    *length = need;
    return true;
  };
  if (param == QUIC_PARAM_LISTENER_LOCAL_ADDRESS) {
    auto* l = Engine::lookupAs<Listener>(h, T::Listener);
    if (!l) return QUIC_STATUS_INVALID_PARAMETER;
    if (!sized(sizeof(QUIC_ADDR))) return QUIC_STATUS_BUFFER_TOO_SMALL;
    QUIC_STATUS st;
    l->loop()->runSync([&] { st = l->localAddress(static_cast<QUIC_ADDR*>(buffer)); });
    return st;
  }
  auto* c = Engine::lookupAs<Connection>(h, T::Connection);
  if (!c) return QUIC_STATUS_INVALID_PARAMETER;
  QUIC_STATUS st = QUIC_STATUS_NOT_SUPPORTED;
  if (param == QUIC_PARAM_CONN_STATISTICS) {
    if (!sized(sizeof(QUIC_STATISTICS))) return QUIC_STATUS_BUFFER_TOO_SMALL;
    c->loop()->runSync([&] { st = c->getStatistics(static_cast<QUIC_STATISTICS*>(buffer)); });
  } else if (param == QUIC_PARAM_CONN_REMOTE_ADDRESS) {
    if (!sized(sizeof(QUIC_ADDR))) return QUIC_STATUS_BUFFER_TOO_SMALL;
    c->loop()->runSync([&] { st = c->getRemoteAddress(static_cast<QUIC_ADDR*>(buffer)); });
  }
  return st;
}

QUIC_STATUS QUIC_API RegistrationOpen(const QUIC_REGISTRATION_CONFIG* config, HQUIC* out) {
  if (out == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  if (Engine::pickLoop() == nullptr) return QUIC_STATUS_INVALID_STATE;
  auto* r = new Registration(config);
  Engine::registerHandle(r);
  *out = r;
  return QUIC_STATUS_SUCCESS;
}

void QUIC_API RegistrationClose(HQUIC h) {
  auto* r = Engine::lookupAs<Registration>(h, T::Registration);
  if (!r) return;
  Engine::unregisterHandle(r);
  r->waitIdle();
  delete r;
}

QUIC_STATUS QUIC_API ConfigurationOpen(HQUIC reg, const QUIC_BUFFER* const alpnBuffers,
                                       uint32_t alpnCount, const QUIC_SETTINGS* settings,
                                       uint32_t settingsSize, void* ctx, HQUIC* out) {
  auto* r = Engine::lookupAs<Registration>(reg, T::Registration);
  std::vector<std::string> alpns;
  if (!r || out == nullptr || !readAlpns(alpnBuffers, alpnCount, &alpns))
    return QUIC_STATUS_INVALID_PARAMETER;
  auto* c = new Configuration(r, std::move(alpns), settings, settings ? settingsSize : 0);
  c->context.store(ctx);
  Engine::registerHandle(c);
  *out = c;
  return QUIC_STATUS_SUCCESS;
}

void QUIC_API ConfigurationClose(HQUIC h) {
  auto* c = Engine::lookupAs<Configuration>(h, T::Configuration);
  if (!c) return;
  Engine::unregisterHandle(c);
  c->release();
}

QUIC_STATUS QUIC_API ConfigurationLoadCredential(HQUIC h, const QUIC_CREDENTIAL_CONFIG* cred) {
  auto* c = Engine::lookupAs<Configuration>(h, T::Configuration);
  if (!c || cred == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  return c->loadCredential(cred);
}

QUIC_STATUS QUIC_API ListenerOpen(HQUIC reg, QUIC_LISTENER_CALLBACK_HANDLER handler, void* ctx,
                                  HQUIC* out) {
  auto* r = Engine::lookupAs<Registration>(reg, T::Registration);
  if (!r || handler == nullptr || out == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  EventLoop* loop = Engine::pickLoop();
  if (!loop) return QUIC_STATUS_INVALID_STATE;
  auto* l = new Listener(r, loop);
  l->handler.store(reinterpret_cast<void*>(handler));
  l->context.store(ctx);
  Engine::registerHandle(l);
  *out = l;
  return QUIC_STATUS_SUCCESS;
}

void QUIC_API ListenerClose(HQUIC h) {
  auto* l = Engine::lookupAs<Listener>(h, T::Listener);
  if (!l) return;
  Engine::unregisterHandle(l);
  l->loop()->runSync([l] { l->closeFromApp(); });
}

QUIC_STATUS QUIC_API ListenerStart(HQUIC h, const QUIC_BUFFER* const alpnBuffers,
                                   uint32_t alpnCount, const QUIC_ADDR* address) {
  auto* l = Engine::lookupAs<Listener>(h, T::Listener);
  std::vector<std::string> alpns;
  if (!l || !readAlpns(alpnBuffers, alpnCount, &alpns)) return QUIC_STATUS_INVALID_PARAMETER;
  QUIC_STATUS st;
  l->loop()->runSync([&] { st = l->start(std::move(alpns), address); });
  return st;
}

void QUIC_API ListenerStop(HQUIC h) {
  auto* l = Engine::lookupAs<Listener>(h, T::Listener);
  if (!l) return;
  l->loop()->runSync([l] { l->stop(); });
}

QUIC_STATUS QUIC_API ConnectionOpen(HQUIC reg, QUIC_CONNECTION_CALLBACK_HANDLER handler, void* ctx,
                                    HQUIC* out) {
  auto* r = Engine::lookupAs<Registration>(reg, T::Registration);
  if (!r || handler == nullptr || out == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  EventLoop* loop = Engine::pickLoop();
  if (!loop) return QUIC_STATUS_INVALID_STATE;
  auto* c = new Connection(r, loop);
  c->handler.store(reinterpret_cast<void*>(handler));
  c->context.store(ctx);
  Engine::registerHandle(c);
  *out = c;
  return QUIC_STATUS_SUCCESS;
}

void QUIC_API ConnectionClose(HQUIC h) {
  auto* c = Engine::lookupAs<Connection>(h, T::Connection);
  if (!c) return;
  Engine::unregisterHandle(c);
  c->loop()->runSync([c] { c->closeFromApp(); });
}

void QUIC_API ConnectionShutdown(HQUIC h, QUIC_CONNECTION_SHUTDOWN_FLAGS flags, QUIC_UINT62 code) {
  auto* c = Engine::lookupAs<Connection>(h, T::Connection);
  if (!c) return;
  dispatch(c->loop(), [c, flags, code] { c->shutdown(flags, code); });
}

QUIC_STATUS QUIC_API ConnectionStart(HQUIC h, HQUIC config, QUIC_ADDRESS_FAMILY family,
                                     const char* serverName, uint16_t port) {
  auto* c = Engine::lookupAs<Connection>(h, T::Connection);
  auto* cfg = Engine::lookupAs<Configuration>(config, T::Configuration);
  if (!c || !cfg || serverName == nullptr || port == 0) return QUIC_STATUS_INVALID_PARAMETER;
  if (family != QUIC_ADDRESS_FAMILY_UNSPEC && family != QUIC_ADDRESS_FAMILY_INET &&
      family != QUIC_ADDRESS_FAMILY_INET6)
    return QUIC_STATUS_INVALID_PARAMETER;
  if (!cfg->hasCredential() || !cfg->isClient()) return QUIC_STATUS_INVALID_PARAMETER;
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
  sockaddr_storage remote{};
  memcpy(&remote, res->ai_addr, res->ai_addrlen);
  socklen_t remoteLen = res->ai_addrlen;
  freeaddrinfo(res);
  in6_addr tmp;
  const bool literal =
      inet_pton(AF_INET, serverName, &tmp) == 1 || inet_pton(AF_INET6, serverName, &tmp) == 1;
  std::string host(serverName);
  QUIC_STATUS st;
  c->loop()->runSync(
      [&] { st = c->start(cfg, remote, remoteLen, literal ? std::string() : host, host); });
  return st;
}

QUIC_STATUS QUIC_API ConnectionSetConfiguration(HQUIC h, HQUIC config) {
  auto* c = Engine::lookupAs<Connection>(h, T::Connection);
  auto* cfg = Engine::lookupAs<Configuration>(config, T::Configuration);
  if (!c || !cfg) return QUIC_STATUS_INVALID_PARAMETER;
  QUIC_STATUS st;
  c->loop()->runSync([&] { st = c->setConfiguration(cfg); });
  return st;
}

QUIC_STATUS QUIC_API StreamOpen(HQUIC h, QUIC_STREAM_OPEN_FLAGS flags,
                                QUIC_STREAM_CALLBACK_HANDLER handler, void* ctx, HQUIC* out) {
  auto* c = Engine::lookupAs<Connection>(h, T::Connection);
  if (!c || handler == nullptr || out == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  if (c->finished.load()) return QUIC_STATUS_INVALID_STATE;
  auto* s = new Stream(c, (flags & QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL) != 0, true);
  s->handler.store(reinterpret_cast<void*>(handler));
  s->context.store(ctx);
  Engine::registerHandle(s);
  dispatch(c->loop(), [c, s] { c->streamAdopt(s); });
  *out = s;
  return QUIC_STATUS_SUCCESS;
}

void QUIC_API StreamClose(HQUIC h) {
  auto* s = Engine::lookupAs<Stream>(h, T::Stream);
  if (!s) return;
  Engine::unregisterHandle(s);
  s->closedByApp.store(true);
  s->conn->loop()->runSync([s] { s->conn->streamClose(s); });
}

QUIC_STATUS QUIC_API StreamStart(HQUIC h, QUIC_STREAM_START_FLAGS) {
  auto* s = Engine::lookupAs<Stream>(h, T::Stream);
  if (!s) return QUIC_STATUS_INVALID_PARAMETER;
  if (!s->local || s->startRequested.exchange(true)) return QUIC_STATUS_INVALID_STATE;
  dispatch(s->conn->loop(), [s] { s->conn->streamStart(s); });
  return QUIC_STATUS_PENDING;
}

QUIC_STATUS QUIC_API StreamSend(HQUIC h, const QUIC_BUFFER* const bufs, uint32_t count,
                                QUIC_SEND_FLAGS flags, void* clientContext) {
  auto* s = Engine::lookupAs<Stream>(h, T::Stream);
  if (!s || (count > 0 && bufs == nullptr)) return QUIC_STATUS_INVALID_PARAMETER;
  if (!s->local && s->unidirectional) return QUIC_STATUS_INVALID_STATE;
  if (s->sendShutdownRequested.load()) return QUIC_STATUS_INVALID_STATE;
  const bool start = (flags & QUIC_SEND_FLAG_START) != 0;
  if (!s->startRequested.load() && !start) return QUIC_STATUS_INVALID_STATE;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (bufs[i].Length > 0 && bufs[i].Buffer == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    total += bufs[i].Length;
  }
  auto chunk = std::make_shared<Stream::Chunk>();
  chunk->data.reset(new (std::nothrow) uint8_t[total > 0 ? total : 1]);
  if (!chunk->data) return QUIC_STATUS_OUT_OF_MEMORY;
  size_t off = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (bufs[i].Length) memcpy(chunk->data.get() + off, bufs[i].Buffer, bufs[i].Length);
    off += bufs[i].Length;
  }
  chunk->len = total;
  chunk->clientContext = clientContext;
  const bool fin = (flags & QUIC_SEND_FLAG_FIN) != 0;
  if (fin) s->sendShutdownRequested.store(true);
  const bool doStart = start && !s->startRequested.exchange(true);
  dispatch(s->conn->loop(),
           [s, chunk, doStart, fin] { s->conn->streamSend(s, std::move(*chunk), doStart, fin); });
  return QUIC_STATUS_PENDING;
}

QUIC_STATUS QUIC_API StreamShutdown(HQUIC h, QUIC_STREAM_SHUTDOWN_FLAGS flags, QUIC_UINT62 code) {
  auto* s = Engine::lookupAs<Stream>(h, T::Stream);
  if (!s || flags == QUIC_STREAM_SHUTDOWN_FLAG_NONE) return QUIC_STATUS_INVALID_PARAMETER;
  if ((flags & QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL) &&
      (flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND))
    return QUIC_STATUS_INVALID_PARAMETER;
  if (flags & (QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL | QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND))
    s->sendShutdownRequested.store(true);
  dispatch(s->conn->loop(), [s, flags, code] { s->conn->streamShutdown(s, flags, code); });
  return QUIC_STATUS_SUCCESS;
}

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
};

}  // namespace

const QUIC_API_TABLE* Engine::table() { return &kTable; }

extern "C" QUIC_STATUS QUIC_API MsQuicOpenVersion(uint32_t version, const void** api) {
  if (api == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
  if (version != QUIC_API_VERSION_2) return QUIC_STATUS_NOT_SUPPORTED;
  QUIC_STATUS st = Engine::open();
  if (QUIC_FAILED(st)) return st;
  *api = &kTable;
  return QUIC_STATUS_SUCCESS;
}

extern "C" void QUIC_API MsQuicClose(const void* api) {
  if (api == nullptr) return;
  Engine::close();
}
