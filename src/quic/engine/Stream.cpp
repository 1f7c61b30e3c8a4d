#include "Stream.h"

#include "Connection.h"
#include "Engine.h"

namespace tavo::engine {

Stream::Stream(Connection* c, bool uni, bool isLocal)
    : Handle(Type::Stream), conn(c), unidirectional(uni), local(isLocal) {
  conn->addRef();
}

Stream::~Stream() { conn->release(); }

void Stream::destroy() {
  conn->loop()->dispose([this] { delete this; });
}

QUIC_STATUS Stream::onEvent(QUIC_STREAM_EVENT& event) {
  return callHandler<QUIC_STREAM_CALLBACK_HANDLER>(*this, event);
}

void Stream::flushCommands() { conn->streamSendQueued(this); }

void Stream::retired() {
  state = nullptr;
  if (Engine::unregisterHandle(this)) release();  // the application's, left open
  markGone();
  release();  // the connection's; the stream may be freed after this dispatch
}

void Stream::sendClosed() {
  sendShutdownRequested.store(true);
  std::lock_guard<std::mutex> lock(queueMutex_);
  sendsClosed_ = true;
}

Stream::Queued Stream::queueSend(QueuedSend send) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (sendsClosed_) return Queued::Refused;
  queued_.push_back(std::move(send));
  return queued_.size() == 1 ? Queued::First : Queued::Behind;
}

bool Stream::takeQueuedSend(QueuedSend* out) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (queued_.empty()) return false;
  *out = std::move(queued_.front());
  queued_.pop_front();
  return true;
}

}  // namespace tavo::engine
