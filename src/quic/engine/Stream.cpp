#include "Stream.h"

#include <algorithm>
#include <variant>

#include "Engine.h"
#include "EventLoop.h"
#include "PendingStreams.h"
#include "Session.h"
#include "SessionStream.h"
#include "SessionTranslation.h"

namespace tavo::engine {
namespace {

// A session event as the API's.
struct ApiEvent {
  QUIC_STREAM_EVENT event{};

  void operator()(const StreamEvent::StartComplete& e) {
    event.Type = QUIC_STREAM_EVENT_START_COMPLETE;
    event.START_COMPLETE.Status = SessionTranslation::status(e.status);
    if (e.status != Status::Success) return;
    event.START_COMPLETE.ID = e.id;
    event.START_COMPLETE.PeerAccepted = 1;
  }
  void operator()(const StreamEvent::SendComplete& e) {
    event.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
    event.SEND_COMPLETE.Canceled = e.canceled ? 1 : 0;
    event.SEND_COMPLETE.ClientContext = e.clientContext;
  }
  void operator()(const StreamEvent::PeerSendShutdown&) {
    event.Type = QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN;
  }
  void operator()(const StreamEvent::PeerSendAborted& e) {
    event.Type = QUIC_STREAM_EVENT_PEER_SEND_ABORTED;
    event.PEER_SEND_ABORTED.ErrorCode = e.errorCode;
  }
  void operator()(const StreamEvent::PeerReceiveAborted& e) {
    event.Type = QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED;
    event.PEER_RECEIVE_ABORTED.ErrorCode = e.errorCode;
  }
  void operator()(const StreamEvent::SendShutdownComplete& e) {
    event.Type = QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE;
    event.SEND_SHUTDOWN_COMPLETE.Graceful = e.graceful ? 1 : 0;
  }
  void operator()(const StreamEvent::ShutdownComplete& e) {
    event.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    event.SHUTDOWN_COMPLETE.ConnectionShutdown = e.connectionShutdown ? 1 : 0;
    event.SHUTDOWN_COMPLETE.AppCloseInProgress = e.appCloseInProgress ? 1 : 0;
  }
  void operator()(const StreamEvent::IdealSendBuffer& e) {
    event.Type = QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE;
    event.IDEAL_SEND_BUFFER_SIZE.ByteCount = e.byteCount;
  }
};

}  // namespace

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

void Stream::onEvent(const StreamEvent& event) {
  ApiEvent api;
  std::visit(api, event.kind);
  callHandler<QUIC_STREAM_CALLBACK_HANDLER>(*this, api.event);
}

ReceiveReply Stream::onReceive(const ReceivedBytes& bytes) {
  // The API's buffer is not const; handlers only read it.
  const QUIC_BUFFER buffer{static_cast<uint32_t>(bytes.length), const_cast<uint8_t*>(bytes.data)};
  QUIC_STREAM_EVENT event{};
  event.Type = QUIC_STREAM_EVENT_RECEIVE;
  event.RECEIVE.AbsoluteOffset = bytes.offset;
  event.RECEIVE.TotalBufferLength = bytes.length;
  event.RECEIVE.Buffers = &buffer;
  event.RECEIVE.BufferCount = 1;
  event.RECEIVE.Flags = bytes.fin ? QUIC_RECEIVE_FLAG_FIN : QUIC_RECEIVE_FLAG_NONE;
  const QUIC_STATUS st = callHandler<QUIC_STREAM_CALLBACK_HANDLER>(*this, event);
  ReceiveReply reply;
  if (st == QUIC_STATUS_PENDING) {
    reply.pending = true;
  } else if (QUIC_SUCCEEDED(st)) {
    reply.consumed = std::min<uint64_t>(event.RECEIVE.TotalBufferLength, bytes.length);
  } else {
    reply.consumed = bytes.length;
  }
  return reply;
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
  if (SessionStream* st = adopted())
    session_.shutdownStream(*st, SessionTranslation::streamShutdown(flags), errorCode);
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
  *out = static_cast<uint64_t>(state_->id());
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
