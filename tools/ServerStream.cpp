/*
 * Runs one QUIC stream of the reference server in the role it was given: echo, sink, push or
 * stamp. The engine calls callback, which onEvent dispatches to receive, send-complete,
 * peer-shutdown and final-shutdown handlers. Every accepted send is a heap SendBlock handed to the
 * engine and deleted in onSendComplete. Pushed data and VV replies flow through pushMore, which
 * keeps at most pushWindow_ pattern sends in flight and refills as each completes. Echo sends
 * count toward a backlog that pauses reading above the configured limit and resumes it at half. On
 * SHUTDOWN_COMPLETE, finish reports the totals to the connection, closes the handle and deletes
 * the object.
 */
#include "ServerStream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "OneWayLog.h"
#include "PushPattern.h"
#include "ReferenceServer.h"
#include "ServerConnection.h"

namespace tavo::server {

// One accepted StreamSend: the buffer the engine reads until SEND_COMPLETE and,
// for echo and sink replies, the bytes it points at.
struct ServerStream::SendBlock {
  QUIC_BUFFER buffer{};
  // Holds copied bytes for echo, sink and report sends; push sends leave it empty and point into
  // the shared pattern instead.
  std::vector<uint8_t> owned;
  bool push = false;
  bool echo = false;  // counted in the echo backlog
};

namespace {
// Pattern bytes kept in flight per pushed stream: enough to keep the engine's
// send window full without holding the whole transfer.
constexpr uint64_t kPushWindowBytes = 8 * PushPattern::kChunkSize;
// Shared by streams of every connection and worker thread, hence atomic; the first stream gets
// serial 1.
std::atomic<uint64_t> lastSerial{0};
}  // namespace

ServerStream::ServerStream(ServerConnection& connection, Role role)
    : connection_(connection), api_(connection.api()), role_(role), serial_(++lastSerial) {
  // Pushed streams and VV replies send the pattern alike.
  const uint64_t message = connection_.server().config().pushMessage;
  // Example: with the default of 0 this is PushPattern::kChunkSize, so pushWindow_ becomes 8 *
  // kChunkSize / kChunkSize = 8. A message of kChunkSize / 4 gives 32, and anything above
  // kPushWindowBytes still gives the floor of 8.
  pushMessage_ = message > 0 ? message : PushPattern::kChunkSize;
  pushWindow_ = static_cast<uint32_t>(std::max<uint64_t>(8, kPushWindowBytes / pushMessage_));
}

QUIC_STATUS QUIC_API ServerStream::callback(HQUIC, void* context, QUIC_STREAM_EVENT* event) {
  try {
    // Any exception from a handler is turned into a status here, so nothing unwinds through the
    // engine's C callback.
    return static_cast<ServerStream*>(context)->onEvent(event);
  } catch (...) {
    // Only allocation can throw here; losing this stream beats unwinding
    // into the engine.
    return QUIC_STATUS_OUT_OF_MEMORY;
  }
}

void ServerStream::adopt(HQUIC handle) {
  handle_ = handle;
  // Used for peer-opened streams, whose handle arrives in the connection's event; from here on
  // their events reach this object.
  api_->SetCallbackHandler(handle, reinterpret_cast<void*>(&ServerStream::callback), this);
}

bool ServerStream::openPush(HQUIC connection, uint64_t total, bool unidirectional) {
  label_ = "push";
  pushTotal_ = total;
  const QUIC_STREAM_OPEN_FLAGS flags =
      unidirectional ? QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL : QUIC_STREAM_OPEN_FLAG_NONE;
  if (QUIC_FAILED(api_->StreamOpen(connection, flags, &ServerStream::callback, this, &handle_))) {
    return false;
  }
  // An empty push still needs a started stream so that the graceful shutdown can carry a FIN with
  // no data.
  if (total == 0) {
    if (QUIC_FAILED(api_->StreamStart(handle_, QUIC_STREAM_START_FLAG_IMMEDIATE))) {
      api_->StreamClose(handle_);
      return false;
    }
    api_->StreamShutdown(handle_, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
    return true;
  }
  // The START flag goes only on the first send, so the stream starts together with its first data.
  pushMore(QUIC_SEND_FLAG_START);
  if (pushInFlight_ == 0) {
    // Nothing was accepted, so no event will come: the stream never started.
    api_->StreamClose(handle_);
    return false;
  }
  return true;
}

QUIC_STATUS ServerStream::onEvent(QUIC_STREAM_EVENT* event) {
  switch (event->Type) {
    case QUIC_STREAM_EVENT_RECEIVE:
      onReceive(event->RECEIVE.Buffers, event->RECEIVE.BufferCount);
      break;
    case QUIC_STREAM_EVENT_SEND_COMPLETE:
      onSendComplete(static_cast<SendBlock*>(event->SEND_COMPLETE.ClientContext),
                     event->SEND_COMPLETE.Canceled);
      break;
    case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
      onPeerSendShutdown();
      break;
    case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
      if (const auto& told = connection_.server().events().peerAborted) told();
      abort();
      break;
    case QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED:
      abort();
      break;
    case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
      finish();  // deletes this
      break;
    default:
      break;
  }
  return QUIC_STATUS_SUCCESS;
}

// label_ gathers the first four bytes of the stream, which may be spread over several buffers and
// events. unnamed records whether the name was incomplete before this event, so the priority is
// set exactly once, in the event that completes it.
void ServerStream::onReceive(const QUIC_BUFFER* buffers, uint32_t count) {
  uint64_t total = 0;
  const bool unnamed = label_.size() < 4;
  for (uint32_t i = 0; i < count; ++i) {
    const QUIC_BUFFER& b = buffers[i];
    for (uint32_t j = 0; j < b.Length && label_.size() < 4; ++j) label_.push_back(b.Buffer[j]);
    total += b.Length;
  }
  if (unnamed && label_.size() == 4 && role_ == Role::kEcho) prioritizeByName();
  bytesIn_ += total;
  // The hook sees every buffer, including the name bytes and any bytes held back for screening.
  if (const auto& told = connection_.server().events().received) {
    for (uint32_t i = 0; i < count; ++i) told(serial_, buffers[i].Buffer, buffers[i].Length);
  }
  if (role_ == Role::kSink) reportCount();
  if (role_ == Role::kStamp) readStamps(buffers, count);
  // Past this point only echo streams carry on; after a VV request has been recognised, further
  // client bytes are counted but never echoed.
  if (role_ != Role::kEcho || total == 0 || aborted_ || vvReply_) return;
  // While the first bytes might still be a VV request, they are held in head_ and nothing is
  // echoed.
  if (!screened_ && !screenForVvRequest(buffers, count)) return;
  auto block = std::make_unique<SendBlock>();
  // The engine's receive buffers are only borrowed during the event, so the echo copies all of
  // them into one owned block.
  block->owned.reserve(total);
  for (uint32_t i = 0; i < count; ++i) {
    block->owned.insert(block->owned.end(), buffers[i].Buffer,
                        buffers[i].Buffer + buffers[i].Length);
  }
  block->buffer = {static_cast<uint32_t>(block->owned.size()), block->owned.data()};
  block->echo = true;
  if (send(block.get(), QUIC_SEND_FLAG_NONE)) {
    block.release();  // the engine's until SEND_COMPLETE
    pauseReadingIfBehind();
  } else {
    abort();
  }
}

void ServerStream::prioritizeByName() {
  // The echo keeps the order a client's library gives its streams by
  // default: "imu_" samples first, then frames, then the rest.
  uint16_t priority = 0x7FFF;
  // Higher values are sent first. imu_ at 0xC000 outranks the frame names at 0x8000, which outrank
  // every other stream at 0x7FFF.
  if (label_ == "imu_") {
    priority = 0xC000;
  } else if (label_ == "vid_" || label_ == "colr" || label_ == "dpth" || label_ == "occ_") {
    priority = 0x8000;
  }
  (void)api_->SetParam(handle_, QUIC_PARAM_STREAM_PRIORITY, sizeof priority, &priority);
}

void ServerStream::pauseReadingIfBehind() {
  // Example with the default limit of 4 MiB: reading stops once more than 4194304 echoed bytes are
  // unacknowledged and resumes at 2097152 or below. If disabling fails, readingPaused_ stays
  // false, so the next echo tries again.
  if (readingPaused_ || echoBacklog_ <= connection_.server().config().echoBacklogLimit) return;
  if (QUIC_FAILED(api_->StreamReceiveSetEnabled(handle_, 0))) return;
  readingPaused_ = true;
  if (const auto& told = connection_.server().events().echoPaused) told(true, echoBacklog_);
}

void ServerStream::resumeReadingIfCaughtUp() {
  // Called only from onSendComplete for sends that were neither canceled nor aborted, so the
  // backlog shrinks before this check.
  if (!readingPaused_ || echoBacklog_ > connection_.server().config().echoBacklogLimit / 2) return;
  readingPaused_ = false;
  (void)api_->StreamReceiveSetEnabled(handle_, 1);
  if (const auto& told = connection_.server().events().echoPaused) told(false, echoBacklog_);
}

bool ServerStream::screenForVvRequest(const QUIC_BUFFER* buffers, uint32_t count) {
  static constexpr char kTag[] = "vv__";
  static constexpr size_t kRequestSize = 8;
  std::string arrived;
  for (uint32_t i = 0; i < count; ++i) {
    arrived.append(reinterpret_cast<const char*>(buffers[i].Buffer), buffers[i].Length);
  }
  // head_ plus this event is everything received so far, so the tag test sees bytes split across
  // events. Only as many tag bytes as have arrived are compared, which means "v" or "vv" is still
  // held as a possible request.
  const std::string seen = head_ + arrived;
  const size_t tagBytes = std::min<size_t>(seen.size(), 4);
  if (seen.compare(0, tagBytes, kTag, tagBytes) != 0) {
    // Not a request: echo what was held back, then this event as usual.
    screened_ = true;
    if (!head_.empty()) echo(reinterpret_cast<const uint8_t*>(head_.data()), head_.size());
    head_.clear();
    return true;
  }
  // The tag matches but the 4-byte size has not fully arrived yet, so everything is held until 8
  // bytes are present.
  if (seen.size() < kRequestSize) {
    head_ = seen;
    return false;
  }
  screened_ = true;
  vvReply_ = true;
  head_.clear();
  uint32_t size = 0;
  // Bytes 4 to 7 are a little-endian size: "vv__" followed by 00 10 00 00 asks for 4096 pattern
  // bytes, sent with FIN on the last one through pushMore.
  for (int i = 0; i < 4; ++i)
    size |= static_cast<uint32_t>(static_cast<uint8_t>(seen[4 + i])) << (8 * i);
  pushTotal_ = size;
  if (size == 0) {
    api_->StreamShutdown(handle_, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
  } else {
    pushMore(QUIC_SEND_FLAG_NONE);
  }
  // false in both remaining cases tells onReceive not to echo this event.
  return false;
}

void ServerStream::echo(const uint8_t* data, size_t length) {
  auto block = std::make_unique<SendBlock>();
  block->owned.assign(data, data + length);
  block->buffer = {static_cast<uint32_t>(block->owned.size()), block->owned.data()};
  block->echo = true;
  if (send(block.get(), QUIC_SEND_FLAG_NONE)) {
    block.release();
    pauseReadingIfBehind();
  } else {
    abort();
  }
}

void ServerStream::onPeerSendShutdown() {
  if (const auto& told = connection_.server().events().peerFinished) told(bytesIn_);
  // A VV reply ends itself through pushMore's FIN, and an aborted stream must not send again.
  if (aborted_ || vvReply_) return;
  if (role_ == Role::kEcho) {
    // Ended before it could be told from a VV request: echo what was held.
    if (!head_.empty()) echo(reinterpret_cast<const uint8_t*>(head_.data()), head_.size());
    head_.clear();
    api_->StreamShutdown(handle_, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
  } else if (role_ == Role::kStamp && !reportSent_) {
    api_->StreamShutdown(handle_, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
  } else if (role_ == Role::kSink) {
    auto block = std::make_unique<SendBlock>();
    // This final count includes the 4-byte name, unlike the periodic reports in reportCount. For
    // example, a name plus 100 bytes gives 104 here, while the reports count 100.
    for (int i = 0; i < 8; ++i) block->owned.push_back(static_cast<uint8_t>(bytesIn_ >> (8 * i)));
    block->buffer = {8, block->owned.data()};
    if (send(block.get(), QUIC_SEND_FLAG_FIN)) {
      block.release();
    } else {
      abort();
    }
  }
}

bool ServerStream::send(SendBlock* block, QUIC_SEND_FLAGS flags) {
  // Counters move only for sends the engine accepted, and each accepted send is matched by exactly
  // one SEND_COMPLETE.
  if (QUIC_FAILED(api_->StreamSend(handle_, &block->buffer, 1, flags, block))) return false;
  bytesOut_ += block->buffer.Length;
  if (block->echo) echoBacklog_ += block->buffer.Length;
  return true;
}

void ServerStream::onSendComplete(SendBlock* block, bool canceled) {
  const bool push = block && block->push;
  if (block && block->echo) {
    echoBacklog_ -= block->buffer.Length;
    if (!canceled && !aborted_) resumeReadingIfCaughtUp();
  }
  // Freeing the block also releases the copied bytes; pattern bytes are not owned by the block.
  delete block;
  if (!push) return;
  --pushInFlight_;
  // Refilling only after a successful completion keeps canceled or aborted streams from queueing
  // more data.
  if (!canceled && !aborted_) pushMore(QUIC_SEND_FLAG_NONE);
}

void ServerStream::reportCount() {
  const uint64_t unit = connection_.server().config().sinkReport;
  const uint64_t named = bytesIn_ > 4 ? bytesIn_ - 4 : 0;
  // reported_ counts the multiples of unit already reported. Example with unit 1000: named going
  // from 900 to 2500 in one event sends a single report of 2500 and sets reported_ to 2; the next
  // report comes at 3000. A failed report send frees the block without aborting the stream.
  if (unit == 0 || aborted_ || named / unit <= reported_) return;
  reported_ = named / unit;
  auto block = std::make_unique<SendBlock>();
  for (int i = 0; i < 8; ++i) block->owned.push_back(static_cast<uint8_t>(named >> (8 * i)));
  block->buffer = {8, block->owned.data()};
  if (send(block.get(), QUIC_SEND_FLAG_NONE)) block.release();
}

void ServerStream::readStamps(const QUIC_BUFFER* buffers, uint32_t count) {
  if (label_ == OneWayLog::kReportStream) {
    // The report goes out once, and only after at least one byte has followed the name; it ends
    // the stream with FIN.
    if (reportSent_ || aborted_ || bytesIn_ <= StampReader::kNameSize) return;
    reportSent_ = true;
    const std::string text = connection_.oneWayLog().report();
    auto block = std::make_unique<SendBlock>();
    block->owned.assign(text.begin(), text.end());
    block->buffer = {static_cast<uint32_t>(block->owned.size()), block->owned.data()};
    if (send(block.get(), QUIC_SEND_FLAG_FIN)) {
      block.release();
    } else {
      abort();
    }
    return;
  }
  // One timestamp is taken per event, so every message completed by this event is recorded with
  // the same arrival time.
  const uint64_t now = OneWayLog::nowNs();
  std::vector<StampReader::Arrival> done;
  for (uint32_t i = 0; i < count; ++i)
    stamps_.feed(buffers[i].Buffer, buffers[i].Length, now, done);
  connection_.oneWayLog().record(label_, done);
}

const uint8_t* ServerStream::patternAt(uint64_t offset, size_t length) {
  // The pattern repeats every kPeriod bytes. A span that fits inside the shared chunk from its
  // phase is returned directly.
  const size_t phase = offset % PushPattern::kPeriod;
  if (phase + length <= PushPattern::kChunkSize) return PushPattern::chunk() + phase;
  // Built once, for the longest send: the engine may read sends in flight.
  if (longPattern_.empty()) {
    // kPeriod + pushMessage_ bytes cover any phase below kPeriod plus the longest send pushMore
    // makes. The buffer lives as long as this stream, which outlasts the sends that point into it.
    longPattern_.resize(PushPattern::kPeriod + pushMessage_);
    for (size_t i = 0; i < longPattern_.size(); ++i) longPattern_[i] = PushPattern::byteAt(i);
  }
  return longPattern_.data() + phase;
}

void ServerStream::pushMore(QUIC_SEND_FLAGS extra) {
  // Example with a total of 100000 and messages of 64256: one send of 64256, then one of 35744
  // carrying FIN, both fitting inside the window of 8.
  while (pushQueued_ < pushTotal_ && pushInFlight_ < pushWindow_) {
    const uint64_t left = pushTotal_ - pushQueued_;
    auto block = std::make_unique<SendBlock>();
    block->push = true;
    block->buffer.Length = static_cast<uint32_t>(std::min<uint64_t>(left, pushMessage_));
    block->buffer.Buffer = const_cast<uint8_t*>(patternAt(pushQueued_, block->buffer.Length));
    const bool last = block->buffer.Length == left;
    const auto flags =
        static_cast<QUIC_SEND_FLAGS>(extra | (last ? QUIC_SEND_FLAG_FIN : QUIC_SEND_FLAG_NONE));
    if (!send(block.get(), flags)) {
      // A stream that never started gets no events; openPush closes it.
      if (!(extra & QUIC_SEND_FLAG_START)) abort();
      return;
    }
    // Advanced only after the engine accepted the send, so a failed send leaves the offset where
    // the next attempt would start.
    pushQueued_ += block->buffer.Length;
    block.release();
    extra = QUIC_SEND_FLAG_NONE;
    ++pushInFlight_;
  }
}

void ServerStream::abort() {
  // Idempotent, and a stream that never got a handle has nothing to shut down.
  if (aborted_ || !handle_) return;
  aborted_ = true;
  api_->StreamShutdown(handle_, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, 0);
}

void ServerStream::finish() {
  // Reported before the handle closes and the object is deleted, so the connection's totals
  // include this stream.
  connection_.streamEnded(label_, bytesIn_, bytesOut_);
  api_->StreamClose(handle_);
  delete this;
}

}  // namespace tavo::server
