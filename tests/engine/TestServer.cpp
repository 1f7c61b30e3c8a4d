#include "TestServer.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

namespace tavo::test {

struct TestServer::StreamState {
  TestServer* server;
  uint64_t received = 0;
};

namespace {

// A copy of some bytes handed to StreamSend, freed at SEND_COMPLETE.
struct SendBuf {
  QUIC_BUFFER buf;
  std::vector<uint8_t> bytes;
  explicit SendBuf(std::vector<uint8_t> b) : bytes(std::move(b)) {
    buf.Length = static_cast<uint32_t>(bytes.size());
    buf.Buffer = bytes.data();
  }
};

}  // namespace

std::vector<QUIC_BUFFER> alpnBuffers(std::vector<std::string>& ids) {
  std::vector<QUIC_BUFFER> buffers;
  for (auto& id : ids)
    buffers.push_back({static_cast<uint32_t>(id.size()), reinterpret_cast<uint8_t*>(id.data())});
  return buffers;
}

TestServer::TestServer(const QUIC_API_TABLE* api, HQUIC registration, Options options)
    : api_(api), options_(std::move(options)) {
  std::vector<QUIC_BUFFER> alpns = alpnBuffers(options_.alpns);
  QUIC_SETTINGS settings{};
  if (options_.idleTimeoutMs) {
    settings.IsSet.IdleTimeoutMs = 1;
    settings.IdleTimeoutMs = options_.idleTimeoutMs;
  }
  if (options_.peerBidiStreamCount) {
    settings.IsSet.PeerBidiStreamCount = 1;
    settings.PeerBidiStreamCount = options_.peerBidiStreamCount;
  }
  if (QUIC_FAILED(api_->ConfigurationOpen(registration, alpns.data(),
                                          static_cast<uint32_t>(alpns.size()), &settings,
                                          sizeof(settings), nullptr, &config_)))
    return;
  QUIC_CERTIFICATE_FILE files{options_.keyFile.c_str(), options_.certFile.c_str()};
  QUIC_CREDENTIAL_CONFIG cred{};
  cred.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
  cred.CertificateFile = &files;
  if (QUIC_FAILED(api_->ConfigurationLoadCredential(config_, &cred))) return;
  if (QUIC_FAILED(api_->ListenerOpen(registration, onListener, this, &listener_))) return;
  // Both families, so that "localhost" works whichever address it resolves
  // to first; the tests only ever send to loopback addresses.
  QUIC_ADDR addr{};
  addr.Ip.sa_family = AF_UNSPEC;
  if (QUIC_FAILED(
          api_->ListenerStart(listener_, alpns.data(), static_cast<uint32_t>(alpns.size()), &addr)))
    return;
  QUIC_ADDR bound{};
  uint32_t len = sizeof(bound);
  if (QUIC_FAILED(api_->GetParam(listener_, QUIC_PARAM_LISTENER_LOCAL_ADDRESS, &len, &bound)))
    return;
  port_ = ntohs(bound.Ipv6.sin6_port);
  ok_ = true;
}

TestServer::~TestServer() {
  if (listener_) api_->ListenerClose(listener_);
  // Accepted connections call back into this object until they close
  // themselves at SHUTDOWN_COMPLETE; the clients are gone by now, so that
  // comes with their CONNECTION_CLOSE (or the idle timeout).
  waitFor([this] { return closedConnections.load() >= accepted.load(); }, 40000);
  if (config_) api_->ConfigurationClose(config_);
}

std::string TestServer::lastAlpn() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastAlpn_;
}

std::string TestServer::lastServerName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastServerName_;
}

void TestServer::notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

bool TestServer::waitFor(const std::function<bool()>& pred, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

QUIC_STATUS QUIC_API TestServer::onListener(HQUIC, void* ctx, QUIC_LISTENER_EVENT* ev) {
  auto* self = static_cast<TestServer*>(ctx);
  if (ev->Type != QUIC_LISTENER_EVENT_NEW_CONNECTION) return QUIC_STATUS_SUCCESS;
  const QUIC_NEW_CONNECTION_INFO* info = ev->NEW_CONNECTION.Info;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lastAlpn_.assign(reinterpret_cast<const char*>(info->NegotiatedAlpn),
                           info->NegotiatedAlpnLength);
    self->lastServerName_.assign(info->ServerName ? info->ServerName : "", info->ServerNameLength);
  }
  HQUIC c = ev->NEW_CONNECTION.Connection;
  self->api_->SetCallbackHandler(c, reinterpret_cast<void*>(onConnection), self);
  QUIC_STATUS st = self->api_->ConnectionSetConfiguration(c, self->config_);
  if (QUIC_SUCCEEDED(st)) {
    self->accepted++;
    if (self->options_.onAccepted) self->options_.onAccepted(c);
  }
  self->notify();
  return st;
}

QUIC_STATUS QUIC_API TestServer::onConnection(HQUIC c, void* ctx, QUIC_CONNECTION_EVENT* ev) {
  auto* self = static_cast<TestServer*>(ctx);
  switch (ev->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED:
      self->connected++;
      if (self->options_.mode == Mode::Push) self->push(c);
      if (self->options_.shutdownOnConnect)
        self->api_->ConnectionShutdown(c, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 42);
      break;
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED: {
      auto* st = new StreamState{self};
      self->api_->SetCallbackHandler(ev->PEER_STREAM_STARTED.Stream,
                                     reinterpret_cast<void*>(onStream), st);
      break;
    }
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
      // Closing from inside the last event is part of what is tested.
      self->api_->ConnectionClose(c);
      self->closedConnections++;
      break;
    default:
      break;
  }
  self->notify();
  return QUIC_STATUS_SUCCESS;
}

void TestServer::push(HQUIC c) {
  for (int i = 0; i < options_.pushStreams; ++i) {
    HQUIC s;
    auto* st = new StreamState{this};
    if (QUIC_FAILED(api_->StreamOpen(c, QUIC_STREAM_OPEN_FLAG_NONE, onStream, st, &s))) {
      delete st;
      return;
    }
    std::vector<uint8_t> bytes(options_.pushBytes);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = pattern(k);
    auto* b = new SendBuf(std::move(bytes));
    if (QUIC_FAILED(api_->StreamSend(s, &b->buf, 1, QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN, b)))
      delete b;
  }
}

QUIC_STATUS QUIC_API TestServer::onStream(HQUIC s, void* ctx, QUIC_STREAM_EVENT* ev) {
  auto* st = static_cast<StreamState*>(ctx);
  TestServer* self = st->server;
  const QUIC_API_TABLE* api = self->api_;
  switch (ev->Type) {
    case QUIC_STREAM_EVENT_RECEIVE:
      st->received += ev->RECEIVE.TotalBufferLength;
      if (self->options_.mode == Mode::Echo) {
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < ev->RECEIVE.BufferCount; ++i)
          bytes.insert(bytes.end(), ev->RECEIVE.Buffers[i].Buffer,
                       ev->RECEIVE.Buffers[i].Buffer + ev->RECEIVE.Buffers[i].Length);
        auto* b = new SendBuf(std::move(bytes));
        if (QUIC_FAILED(api->StreamSend(s, &b->buf, 1, QUIC_SEND_FLAG_NONE, b))) delete b;
      }
      break;
    case QUIC_STREAM_EVENT_SEND_COMPLETE:
      delete static_cast<SendBuf*>(ev->SEND_COMPLETE.ClientContext);
      break;
    case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
      self->streamsFinished++;
      if (self->options_.mode == Mode::Sink) {
        self->sinkTotal += st->received;
        std::vector<uint8_t> bytes(8);
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(st->received >> (8 * i));
        auto* b = new SendBuf(std::move(bytes));
        if (QUIC_FAILED(api->StreamSend(s, &b->buf, 1, QUIC_SEND_FLAG_FIN, b))) delete b;
      } else {
        api->StreamShutdown(s, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
      }
      break;
    case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
      self->peerSendAborted++;
      api->StreamShutdown(s, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, 7);
      break;
    case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
      if (!ev->SHUTDOWN_COMPLETE.AppCloseInProgress) {
        api->StreamClose(s);
        delete st;
      }
      break;
    default:
      break;
  }
  self->notify();
  return QUIC_STATUS_SUCCESS;
}

}  // namespace tavo::test
