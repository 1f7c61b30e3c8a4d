#include "Stream.h"

#include "Engine.h"
#include "EventLoop.h"
#include "PendingStreams.h"
#include "Session.h"
#include "SessionStream.h"

namespace tavo::engine {

Stream::Stream(Handle& connection, EventLoop& loop, Session& session, PendingStreams& pending,
               bool uni, bool isLocal)
    : Handle(Type::Stream),
      unidirectional(uni),
      local(isLocal),
      connection_(connection),
      loop_(loop),
      session_(session),
      pending_(pending) {
  connection_.addRef();
}

Stream::~Stream() { connection_.release(); }

void Stream::destroy() {
  loop_.dispose([this] { delete this; });
}

QUIC_STATUS Stream::onEvent(QUIC_STREAM_EVENT& event) {
  return callHandler<QUIC_STREAM_CALLBACK_HANDLER>(*this, event);
}

void Stream::open() { pending_.push(this); }

void Stream::adoptOpened() { pending_.adopt(); }

SessionStream* Stream::adopted() {
  if (state_ == nullptr) pending_.adopt();
  return state_;
}

void Stream::start() {
  if (SessionStream* st = adopted()) session_.startStream(*st);
}

void Stream::applySends() {
  // One at a time: a handler of an earlier send's event may close the
  // stream, and the close applies (and so completes) the sends still queued.
  // A torn-down connection leaves what is left to go with the stream.
  adopted();
  QueuedSend q;
  while (state_ != nullptr && takeQueuedSend(&q)) session_.send(*state_, q.chunks, q.start, q.fin);
}

void Stream::shutdown(QUIC_STREAM_SHUTDOWN_FLAGS flags, uint64_t errorCode) {
  if (SessionStream* st = adopted()) session_.shutdownStream(*st, flags, errorCode);
}

void Stream::priorityChanged() {
  // The latest value, whichever call's task runs last.
  if (SessionStream* st = adopted()) session_.setStreamPriority(*st, priority.load());
}

void Stream::receiveComplete(uint64_t length) {
  if (SessionStream* st = adopted()) session_.receiveComplete(*st, length);
}

void Stream::setReceiveEnabled(bool enabled) {
  if (SessionStream* st = adopted()) session_.setReceiveEnabled(*st, enabled);
}

void Stream::close() {
  if (SessionStream* st = adopted()) session_.closeStream(*st);
}

bool Stream::id(uint64_t* out) const {
  if (state_ == nullptr || !state_->hasId()) return false;
  *out = static_cast<uint64_t>(state_->id);
  return true;
}

void Stream::retired() {
  state_ = nullptr;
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
