#include "Stream.h"

#include "Connection.h"

namespace tavo::engine {

Stream::Stream(Connection* c, bool uni, bool isLocal)
    : Handle(Type::Stream), conn(c), unidirectional(uni), local(isLocal) {
  conn->addRef();
}

Stream::~Stream() { conn->release(); }

void Stream::destroy() {
  conn->loop()->dispose([this] { delete this; });
}

QUIC_STATUS Stream::emit(QUIC_STREAM_EVENT& ev) {
  if (appClosed) return QUIC_STATUS_SUCCESS;
  auto* fn = reinterpret_cast<QUIC_STREAM_CALLBACK_HANDLER>(handler.load());
  if (!fn) return QUIC_STATUS_SUCCESS;
  // The handler may close the stream and drop every other reference.
  Ref<Stream> hold(this);
  // Nothing may unwind from the application's handler into the engine.
  try {
    return fn(hquic(), context.load(), &ev);
  } catch (...) {
    return QUIC_STATUS_INTERNAL_ERROR;
  }
}

bool Stream::queueSend(QueuedSend send) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  queued_.push_back(std::move(send));
  return queued_.size() == 1;
}

bool Stream::takeQueuedSend(QueuedSend* out) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (queued_.empty()) return false;
  *out = std::move(queued_.front());
  queued_.pop_front();
  return true;
}

}  // namespace tavo::engine
