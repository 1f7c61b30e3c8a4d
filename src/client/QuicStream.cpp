#include "client/QuicStream.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include "client/CallbackScope.h"
#include "client/DropLog.h"

namespace quicclient::client {

namespace {

using Message = SendQueue::Message;

// A stream's name starts it and may go in 0-RTT: it only announces the
// stream, which a replay could not make do anything twice. The messages
// behind it go early only when they allow it themselves.
constexpr QUIC_SEND_FLAGS kNameFlags =
    static_cast<QUIC_SEND_FLAGS>(QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_ALLOW_0_RTT);

std::unique_ptr<SendQueue> queueFor(const StreamSettings* settings, const std::string& name) {
  const StreamSettings::SendLimit limit =
      settings
          ? settings->sendLimitFor(name)
          : StreamSettings::SendLimit{StreamSettings::kDefaultQueueLimit, OverflowPolicy::Wait};
  auto queue = std::make_unique<SendQueue>(limit.bytes, limit.policy);
  queue->configure(limit.bytes, limit.policy, limit.deadline);
  return queue;
}

}  // namespace

QuicStream::QuicStream(HQUIC connection, const QUIC_API_TABLE* msQuic, CallbackMap callbacks)
    : helpers(std::make_shared<quic::quicutils::Helpers>()),
      connectionHandle(connection),
      msQuic(msQuic),
      callbacks(std::move(callbacks)),
      receiveBuffer(std::make_shared<TavoQuicBuffer>()),
      queue(queueFor(nullptr, "")) {}

QuicStream::QuicStream(HQUIC connection, const QUIC_API_TABLE* msQuic, HQUIC stream,
                       CallbackMap callbacks)
    : QuicStream(connection, msQuic, std::move(callbacks)) {
  kind = Kind::PeerStarted;
  streamHandle.open(stream);
}

QuicStream::~QuicStream() {
  close();
  // A handle still live here was never shut down by either side (its
  // connection is gone by now); close it so the engine can release it.
  uint64_t generation = 0;
  if (HQUIC handle = streamHandle.requestClose(&generation)) {
    msQuic->StreamClose(handle);
    releaseSendsOf(generation);
  }
}

void QuicStream::setLogger(std::shared_ptr<xr::common::util::Logger> newLogger) {
  logger = std::move(newLogger);
}

void QuicStream::setVVMode(bool enabled, DataCallback callback) {
  vvMode = enabled;
  testCallback = std::move(callback);
}

void QuicStream::setName(std::string streamName) { name = std::move(streamName); }

void QuicStream::setSettings(std::shared_ptr<const StreamSettings> newSettings) {
  settings = std::move(newSettings);
}

void QuicStream::countCanceledSendsIn(std::shared_ptr<std::atomic<uint64_t>> counter) {
  std::lock_guard<std::mutex> guard(bindMutex);
  canceledSends = std::move(counter);
}

void QuicStream::keepSendsWhile(std::shared_ptr<const std::atomic<ConnectionLifecycle>> keep) {
  std::lock_guard<std::mutex> guard(bindMutex);
  keepSends = std::move(keep);
}

bool QuicStream::keepingSends() {
  std::lock_guard<std::mutex> guard(bindMutex);
  return keepSends && keepsSends(keepSends->load());
}

bool QuicStream::rebind(HQUIC connection, std::shared_ptr<std::atomic<uint64_t>> counter,
                        std::shared_ptr<const std::atomic<ConnectionLifecycle>> keep) {
  // A host thread that held a lease when the old connection ended closes
  // the handle as its lease ends; that takes a moment at most.
  if (!streamHandle.waitIdle(std::chrono::seconds(1))) return false;
  {
    std::lock_guard<std::mutex> guard(openMutex);
    connectionHandle = connection;
  }
  std::lock_guard<std::mutex> guard(bindMutex);
  canceledSends = std::move(counter);
  keepSends = std::move(keep);
  return true;
}

void QuicStream::carryOneMessageFrom(std::shared_ptr<SendQueue> shared,
                                     std::function<void(bool)> accepted) {
  queue = std::move(shared);
  oneMessage = std::move(accepted);
  kind = Kind::OneMessage;
}

void QuicStream::ownSelfWhileOpen() {
  std::lock_guard<std::mutex> guard(selfMutex);
  selfOwned = true;
  if (streamHandle.usable()) self = shared_from_this();
}

void QuicStream::holdSelf() {
  std::lock_guard<std::mutex> guard(selfMutex);
  if (selfOwned) self = shared_from_this();
}

std::string QuicStream::label() const {
  if (!name.empty()) return name;
  return kind == Kind::OneMessage ? "(unnamed send)" : "(server's)";
}

void QuicStream::countCanceled(uint64_t count) {
  if (count == 0) return;
  std::lock_guard<std::mutex> guard(bindMutex);
  if (canceledSends) canceledSends->fetch_add(count);
}

void QuicStream::closeHandle(HQUIC handle, uint64_t handleGeneration) {
  if (handle == nullptr) return;
  holdIfKept();
  opened.store(false);
  if (ownsQueue()) endSends();
  msQuic->StreamClose(handle);
  releaseSendsOf(handleGeneration);
  std::shared_ptr<QuicStream> released;
  std::lock_guard<std::mutex> guard(selfMutex);
  released.swap(self);
}

void QuicStream::releaseSendsOf(uint64_t handleGeneration) {
  countCanceled(queue->releaseGeneration(handleGeneration, keepingSends()));
}

void QuicStream::closeLeasedHandle() {
  // Two statements: the generation must be read after requestClose() set it.
  uint64_t generation = 0;
  HQUIC handle = streamHandle.requestClose(&generation);
  closeHandle(handle, generation);
}

void QuicStream::endLease() {
  uint64_t generation = 0;
  HQUIC handle = streamHandle.release(&generation);
  closeHandle(handle, generation);
}

HQUIC QuicStream::openHandle() {
  if (!streamHandle.idle()) {
    // The previous handle is still being closed by another thread.
    log().error("Failed StreamOpen: %s [ %d ]", helpers->statusName(QUIC_STATUS_INVALID_STATE),
                __LINE__);
    return nullptr;
  }
  // Before the handle exists: its first event may come on another thread.
  receiving = Receiving::Open;
  HQUIC handle = nullptr;
  QUIC_STATUS status = msQuic->StreamOpen(connectionHandle, QUIC_STREAM_OPEN_FLAG_NONE,
                                          streamCallback, this, &handle);
  if (QUIC_FAILED(status)) {
    log().error("Failed StreamOpen: %s [ %d ]", helpers->statusName(status), __LINE__);
    return nullptr;
  }
  // Held before the start: from then on events may come, the last of them
  // dropping the reference.
  holdSelf();
  streamHandle.open(handle);
  // Open before the start: the peer's first reply must not find it closed.
  opened.store(true);
  applyPriority(handle);
  return handle;
}

void QuicStream::applyPriority(HQUIC handle) {
  const uint16_t priority = settings ? settings->priorityFor(name) : StreamSettings::kOtherPriority;
  const QUIC_STATUS status =
      msQuic->SetParam(handle, QUIC_PARAM_STREAM_PRIORITY, sizeof priority, &priority);
  // The stream still works, only without its place among the others.
  if (QUIC_FAILED(status)) {
    log().warning("Priority %u not set on stream %s: %s [ %d ]", static_cast<unsigned>(priority),
                  label().c_str(), helpers->statusName(status), __LINE__);
  }
}

bool QuicStream::open() {
  std::unique_lock<std::mutex> guard(openMutex);
  if (opened.load()) return true;
  HQUIC handle = openHandle();
  if (handle == nullptr) return false;
  // The peer may not allow another stream yet: the message waits in the
  // queue until it does (START_COMPLETE or PEER_ACCEPTED says so).
  QUIC_STATUS status = msQuic->StreamStart(handle, QUIC_STREAM_START_FLAG_INDICATE_PEER_ACCEPT);
  if (QUIC_FAILED(status)) {
    log().error("Failed StreamStart: %s [ %d ]", helpers->statusName(status), __LINE__);
    guard.unlock();
    // Never started, so the engine has no event to deliver for it.
    closeLeasedHandle();
    return false;
  }
  return true;
}

bool QuicStream::open(std::string streamName) {
  if (streamName.empty()) {
    // The name is what announces the stream; without one the peer could not
    // tell the stream apart.
    log().error("Refusing to open a stream without a name [ %d ]", __LINE__);
    return false;
  }
  std::unique_lock<std::mutex> guard(openMutex);
  if (opened.load()) return true;
  std::printf("Opening a new stream as [%s]", streamName.c_str());
  applySettings();
  HQUIC handle = openHandle();
  if (handle == nullptr) return false;
  QUIC_STATUS status = QUIC_STATUS_SUCCESS;
  {
    Lease lease(streamHandle, *this);
    if (!lease) {
      // Closed by the engine's thread since it was opened above.
      opened.store(false);
      return false;
    }
    // The name goes first, before the queue lets any message in.
    Message* sent = queue->handOver(
        std::make_unique<Message>(reinterpret_cast<const uint8_t*>(streamName.data()),
                                  static_cast<uint32_t>(streamName.size()), kNameFlags, false),
        lease.handleGeneration());
    status = msQuic->StreamSend(handle, &sent->descriptor, 1, kNameFlags, sent);
    if (QUIC_FAILED(status)) {
      queue->complete(sent, SendQueue::Outcome::Refused);
      log().error("Failed StreamStart: %s [ %d ]", helpers->statusName(status), __LINE__);
      guard.unlock();
      opened.store(false);
      // Closed when the lease ends, right below.
      streamHandle.requestClose();
      return false;
    }
    queue->open();
  }
  log().verbose("Stream status: %s [ %d ]", helpers->statusName(status), __LINE__);
  guard.unlock();
  // Messages kept from a dropped connection, or sent while it was held.
  if (queue->hasWaiting()) pump();
  return true;
}

bool QuicStream::send(const uint8_t* data, uint32_t length, QUIC_SEND_FLAGS flags) {
  if (!opened.load() && !isHeld()) {
    log().error("Stream not opened yet");
    return false;
  }
  // The one copy of the bytes: the engine reads it until SEND_COMPLETE. Of
  // the host's flags only the permission to go in 0-RTT is kept: a message
  // never ends or restarts its stream.
  auto message = std::make_unique<Message>(data, length, earlyFlag(flags), true);
  const uint64_t sequence = message->sequence;
  log().verbose("Sending out data... %u [ %d ]", length, __LINE__);
  if (!admit(*queue, std::move(message), label(), logger.get())) return false;
  // Messages never carry FIN: the stream stays usable for later sends and
  // only close() ends this side.
  return !pump(sequence);
}

bool QuicStream::admit(SendQueue& target, std::unique_ptr<Message> message,
                       const std::string& streamLabel, xr::common::util::Logger* log) {
  const uint32_t length = message->descriptor.Length;
  const TaggedLog out(log, kLogTag);
  SendQueue::DropReport dropped;
  // Blocking an engine thread would stop the very thread that makes room.
  const bool inCallback = CallbackScope::inside();
  const SendQueue::Admission admission = target.admit(std::move(message), !inCallback, dropped);
  switch (admission) {
    case SendQueue::Admission::Queued:
      logDrops(dropped, streamLabel, TaggedLog(log, kLogTag));
      return true;
    case SendQueue::Admission::Refused:
      out.error("Send queue of stream %s full: refused %u bytes%s [ %d ]", streamLabel.c_str(),
                length, inCallback ? " inside a callback, which never waits" : "", __LINE__);
      return false;
    case SendQueue::Admission::Ended:
      out.error("Send queue of stream %s closed while %u bytes waited for room [ %d ]",
                streamLabel.c_str(), length, __LINE__);
      return false;
    case SendQueue::Admission::Closed:
      break;
  }
  out.error("Stream not opened yet");
  return false;
}

bool QuicStream::pump(uint64_t mine) {
  bool mineRefused = false;
  bool engineRefused = false;
  WorkTurn::Scope turn(pumpTurn);
  if (!turn) return false;
  // A refusal ends the turn: the engine refuses every send once the
  // stream's sending side has ended, and going round again for a host that
  // keeps sending would hold this thread for good (it may be the engine's
  // worker, delivering the stream's last events). The next send tries again.
  do {
    while (!engineRefused && sendNext(mineRefused, mine, engineRefused)) {
    }
  } while (!engineRefused && turn.again());
  // A hand-over may have dropped messages past their deadline.
  logDrops(queue->dueReport(), label(), TaggedLog(logger.get(), kLogTag));
  return mineRefused;
}

bool QuicStream::sendNext(bool& mineRefused, uint64_t mine, bool& engineRefused) {
  Lease lease(streamHandle, *this);
  // A connection that is dropping takes nothing more: what waits is kept.
  if (!lease || keepingSends()) return false;
  Message* message = queue->takeNext(lease.handleGeneration());
  if (message == nullptr) return false;
  const uint64_t sequence = message->sequence;
  const QUIC_STATUS status =
      msQuic->StreamSend(lease.handle(), &message->descriptor, 1, message->flags, message);
  if (QUIC_FAILED(status) && keepingSends()) {
    // The connection dropped meanwhile: the message goes on the next one.
    queue->complete(message, SendQueue::Outcome::KeptUnsent);
    engineRefused = true;
    return true;
  }
  // A send the engine refused is never completed: it is done here.
  if (QUIC_FAILED(status)) {
    queue->complete(message, SendQueue::Outcome::Refused);
    log().error("Failed to send stream... (%s)[ %d ]", helpers->statusName(status), __LINE__);
    if (sequence == mine) mineRefused = true;
    engineRefused = true;
  }
  return true;
}

void QuicStream::sendOneMessage() {
  {
    Lease lease(streamHandle, *this);
    if (!lease) return;
    Message* message = queue->takeOne(lease.handleGeneration());
    if (message == nullptr) {
      // Its message went with the connection's end: end the stream empty.
      msQuic->StreamShutdown(lease.handle(), QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
    } else {
      log().verbose("Sending out data... %u [ %d ]", message->descriptor.Length, __LINE__);
      // The stream carries this one message, so it ends with it: the peer
      // then finishes the stream and may allow the next one.
      const QUIC_STATUS status =
          msQuic->StreamSend(lease.handle(), &message->descriptor, 1, QUIC_SEND_FLAG_FIN, message);
      if (QUIC_FAILED(status) && keepingSends()) {
        queue->complete(message, SendQueue::Outcome::KeptUnsent);
      } else if (QUIC_FAILED(status)) {
        queue->complete(message, SendQueue::Outcome::Refused);
        log().error("Failed to send stream... (%s)[ %d ]", helpers->statusName(status), __LINE__);
        msQuic->StreamShutdown(lease.handle(), QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
      }
    }
  }
  oneMessage(true);
}

void QuicStream::setCallbackHandler() {
  Lease lease(streamHandle, *this);
  if (!lease) return;
  msQuic->SetCallbackHandler(lease.handle(), reinterpret_cast<void*>(&QuicStream::streamCallback),
                             this);
  // The peer's stream is live from its first byte: deliver what it sends.
  opened.store(true);
}

void QuicStream::shutdown() {
  opened.store(false);
  if (ownsQueue()) countCanceled(queue->close());
  Lease lease(streamHandle, *this);
  if (!lease) return;
  msQuic->StreamShutdown(lease.handle(), QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
}

void QuicStream::close() {
  if (!opened.load()) return;
  Lease lease(streamHandle, *this);
  if (!lease) return;
  opened.store(false);
  if (ownsQueue()) countCanceled(queue->close());
  msQuic->StreamShutdown(lease.handle(), QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
  // Closed by the last lease: here, unless another thread is still passing
  // the handle to the engine.
  streamHandle.requestClose();
}

void QuicStream::holdIfKept() {
  // Held before the stream reads as not open: a host thread sending at this
  // moment queues its message for the next connection instead of being
  // refused with "Stream not opened yet".
  if (ownsQueue() && keepingSends()) queue->hold();
}

void QuicStream::endSends() {
  if (!ownsQueue()) return;
  // Drops since the last report would otherwise never be told.
  logDrops(queue->takeDropReport(), label(), TaggedLog(logger.get(), kLogTag));
  if (keepingSends()) {
    queue->hold();
  } else {
    countCanceled(queue->close());
  }
}

void QuicStream::applySettings() {
  if (!settings) return;
  if (ownsQueue()) {
    const StreamSettings::SendLimit limit = settings->sendLimitFor(name);
    queue->configure(limit.bytes, limit.policy, limit.deadline);
  }
  if (!opened.load()) return;
  Lease lease(streamHandle, *this);
  if (lease) applyPriority(lease.handle());
}

StreamCounters QuicStream::counters() const { return queue->counters(); }

QUIC_STATUS QUIC_API QuicStream::streamCallback(HQUIC /*stream*/, void* context,
                                                QUIC_STREAM_EVENT* event) {
  // Holds the stream for the whole event: the event may drop the stream's
  // last other reference (its own, when the handle closes).
  std::shared_ptr<QuicStream> stream = static_cast<QuicStream*>(context)->weak_from_this().lock();
  if (!stream || event == nullptr) return QUIC_STATUS_SUCCESS;
  CallbackScope inCallback;
  try {
    stream->onEvent(event);
  } catch (...) {
    // Nothing may unwind into the engine (allocation failures only).
  }
  return QUIC_STATUS_SUCCESS;
}

void QuicStream::onEvent(QUIC_STREAM_EVENT* event) {
  switch (event->Type) {
    case QUIC_STREAM_EVENT_RECEIVE:
      onReceive(*event);
      break;
    case QUIC_STREAM_EVENT_SEND_COMPLETE:
      onSendComplete(event->SEND_COMPLETE.ClientContext, event->SEND_COMPLETE.Canceled);
      break;
    case QUIC_STREAM_EVENT_START_COMPLETE:
      onStartComplete(*event);
      break;
    case QUIC_STREAM_EVENT_PEER_ACCEPTED:
      if (kind == Kind::OneMessage) sendOneMessage();
      break;
    case QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE:
      if (ownsQueue() && queue->setIdealBytes(event->IDEAL_SEND_BUFFER_SIZE.ByteCount)) pump();
      break;
    case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN: {
      // Closed before the last call: a host that learns of the end from it
      // finds the stream closed to its sends, and may open it again at once.
      const bool rest = receiving == Receiving::Open && opened.load();
      close();
      if (rest) deliverHeld();
      receiveBuffer->clear();
      break;
    }
    case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
      // The server reset its side (RESET_STREAM): what it sends here ends
      // short. This side's sends and the other streams go on.
      std::printf("PEER_SEND_ABORTED\n");
      log().warning("Stream %s reset by the server: error code %llu [ %d ]", label().c_str(),
                    static_cast<unsigned long long>(event->PEER_SEND_ABORTED.ErrorCode), __LINE__);
      break;
    case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
      // The handle's last event. With AppCloseInProgress the host's own
      // StreamClose is under way; otherwise the handle is closed here (or by
      // the last lease) so that the engine can release it.
      holdIfKept();
      opened.store(false);
      if (!event->SHUTDOWN_COMPLETE.AppCloseInProgress) closeLeasedHandle();
      break;
    default:
      break;
  }
}

void QuicStream::onSendComplete(void* context, bool canceled) {
  SendQueue::Outcome outcome = SendQueue::Outcome::Completed;
  if (canceled && keepingSends()) {
    outcome = SendQueue::Outcome::Kept;
  } else if (canceled) {
    outcome = SendQueue::Outcome::Canceled;
    countCanceled(1);
  }
  queue->complete(context, outcome);
  // Room in the engine's budget for the next waiting message.
  if (ownsQueue()) pump();
}

void QuicStream::onStartComplete(const QUIC_STREAM_EVENT& event) {
  if (kind != Kind::OneMessage) return;
  if (QUIC_FAILED(event.START_COMPLETE.Status)) {
    log().error("Stream of an unnamed send failed to start: %s [ %d ]",
                helpers->statusName(event.START_COMPLETE.Status), __LINE__);
    oneMessage(false);
    return;
  }
  if (event.START_COMPLETE.PeerAccepted) sendOneMessage();
}

void QuicStream::onReceive(const QUIC_STREAM_EVENT& event) {
  if (receiving == Receiving::Aborted) return;  // consumed and let go
  uint64_t incoming = 0;
  for (uint32_t i = 0; i < event.RECEIVE.BufferCount; ++i) {
    incoming += event.RECEIVE.Buffers[i].Length;
  }
  const uint64_t held = receiveBuffer->getTotal();
  const uint64_t limit =
      settings ? settings->getReceiveLimit() : StreamSettings::kDefaultReceiveLimit;
  // The limit bounds what is held. A stream that hands each event over at
  // once holds nothing past this call, whatever the event's size; one not
  // open yet holds it until it opens.
  const bool holds = vvMode || !opened.load();
  if (holds && held + incoming > limit) {
    abortReceive(held + incoming, false);
    return;
  }
  for (uint32_t i = 0; i < event.RECEIVE.BufferCount; ++i) {
    const QUIC_BUFFER& part = event.RECEIVE.Buffers[i];
    if (!receiveBuffer->append(part.Buffer, part.Length)) {
      // No memory for it (or past the 32-bit count): what is held would be
      // a truncated block, so none of it is ever delivered.
      abortReceive(held + incoming, true);
      return;
    }
  }
  if (!vvMode) deliver();
}

void QuicStream::abortReceive(uint64_t size, bool noMemory) {
  receiving = Receiving::Aborted;
  receiveBuffer->release();
  if (noMemory) {
    log().error("Receive on stream %s aborted at %llu bytes: no memory for them [ %d ]",
                label().c_str(), static_cast<unsigned long long>(size), __LINE__);
  } else {
    const uint64_t limit =
        settings ? settings->getReceiveLimit() : StreamSettings::kDefaultReceiveLimit;
    log().error(
        "Receive on stream %s aborted at %llu bytes: past the receive limit of %llu bytes [ %d ]",
        label().c_str(), static_cast<unsigned long long>(size),
        static_cast<unsigned long long>(limit), __LINE__);
  }
  Lease lease(streamHandle, *this);
  if (!lease) return;
  // STOP_SENDING: the peer stops, and this side's sending goes on.
  msQuic->StreamShutdown(lease.handle(), QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE,
                         kReceiveLimitErrorCode);
}

void QuicStream::deliver() {
  if (opened.load()) deliverHeld();
}

void QuicStream::deliverHeld() {
  const auto bytes = receiveBuffer->getBuffer();
  unsigned char* data = bytes->empty() ? nullptr : bytes->data();
  const size_t count = receiveBuffer->getTotal();
  if (vvMode) {
    // Cleared by the PEER_SEND_SHUTDOWN step that called this.
    invoke(testCallback, data, count);
    return;
  }
  const auto it = callbacks.find(name);
  // With no callback under the name the bytes are dropped.
  if (it != callbacks.end()) invoke(it->second, data, count);
  receiveBuffer->clear();
}

void QuicStream::invoke(const DataCallback& callback, unsigned char* data, size_t count) {
  if (!callback) return;
  try {
    callback(data, count);
  } catch (const std::exception& e) {
    log().error("Callback of stream [%s] threw: %s [ %d ]", name.c_str(), e.what(), __LINE__);
  } catch (...) {
    log().error("Callback of stream [%s] threw [ %d ]", name.c_str(), __LINE__);
  }
}

}  // namespace quicclient::client
