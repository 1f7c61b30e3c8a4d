/*
 * Drives one client QUIC connection: the application thread opens the connection and streams, then
 * blocks in waitFor, while the engine's worker thread delivers connection and stream events that
 * update shared state under mutex_ and wake changed_. Each stream opened by send is kept in
 * streams_ at the index returned to the caller, and each server-opened stream is adopted into
 * peer_. Both vectors hold unique_ptrs, so the Stream addresses given to the engine as callback
 * context stay valid as the vectors grow. Sending is windowed: send starts the stream with one
 * StreamSend, and each SEND_COMPLETE refills the window through pump until every byte is queued.
 */
#include "ClientConnection.h"

#include <algorithm>

#include "PushPattern.h"

namespace tavo::server {
namespace {
// Sends in flight per stream: enough to fill the engine's window on loopback
// while keeping the queue (and any copies the engine makes) bounded.
constexpr uint32_t kSendWindow = 32;
// Each send covers at most one push-pattern chunk, so a stream with no caller data can point every
// send at the same chunk.
constexpr uint64_t kSendChunk = PushPattern::kChunkSize;
}  // namespace

// Sending state belongs to the worker thread once the first StreamSend is
// made; the result is shared with the application under mutex_.
struct ClientConnection::Stream {
  ClientConnection* owner = nullptr;
  HQUIC handle = nullptr;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  // Bytes already handed to StreamSend; pump continues from this offset.
  uint64_t queued = 0;
  // Sends issued but not yet reported by SEND_COMPLETE; pump stops refilling at kSendWindow.
  uint32_t inFlight = 0;
  bool keep = true;
  bool fin = true;
  bool peerStarted = false;
  // Sized to the window so that each send in flight has its own descriptor, taken in ring order
  // through nextBuffer.
  QUIC_BUFFER buffers[kSendWindow]{};
  uint32_t nextBuffer = 0;
  StreamResult result;
  // Set on the first RECEIVE, for time-to-first-byte measurements against connectedAt_.
  Clock::time_point firstByteAt{};
};

ClientConnection::ClientConnection(ClientSession& session)
    : session_(session), api_(session.api()) {}

ClientConnection::~ClientConnection() {
  // A connection that never opened has no handle and nothing to close.
  if (!handle_) return;
  // Gives the peer up to ten seconds to finish a graceful shutdown before the handle is closed.
  if (!closed()) {
    shutdown();
    (void)waitClosed(std::chrono::seconds(10));
  }
  // Returns once no further event can come; silent if still not shut down.
  api_->ConnectionClose(handle_);
}

template <typename Pred>
bool ClientConnection::waitFor(std::chrono::milliseconds timeout, Pred pred) {
  // wait_for with a predicate rechecks under mutex_ after each notify and returns the predicate's
  // last value, so a notify sent before the wait began is not lost.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, pred);
}

bool ClientConnection::connect(const std::string& host, uint16_t port,
                               std::chrono::milliseconds timeout) {
  if (QUIC_FAILED(api_->ConnectionOpen(session_.registration(),
                                       &ClientConnection::connectionCallback, this, &handle_))) {
    // Cleared so that the destructor does not call ConnectionClose on a handle the engine never
    // gave.
    handle_ = nullptr;
    return false;
  }
  if (QUIC_FAILED(api_->ConnectionStart(handle_, session_.configuration(),
                                        QUIC_ADDRESS_FAMILY_UNSPEC, host.c_str(), port))) {
    std::lock_guard lock(mutex_);
    closed_ = true;  // never started: no events will come
    return false;
  }
  // The wait also ends when the connection closes, so connected() tells a failed start from a
  // successful one; a timeout gives false too.
  return waitFor(timeout, [this] { return connected_ || closed_; }) && connected();
}

int ClientConnection::send(const uint8_t* data, uint64_t size, SendOptions options) {
  auto stream = std::make_unique<Stream>();
  stream->owner = this;
  stream->data = data;
  stream->size = size;
  stream->keep = options.keep;
  stream->fin = options.fin;
  // The Stream is placed in streams_ before StreamOpen, which fixes its index and keeps its
  // address stable while it serves as callback context.
  Stream& s = *stream;
  int index;
  {
    std::lock_guard lock(mutex_);
    index = static_cast<int>(streams_.size());
    streams_.push_back(std::move(stream));
  }
  const auto openFlags =
      options.unidirectional ? QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL : QUIC_STREAM_OPEN_FLAG_NONE;
  if (QUIC_FAILED(
          api_->StreamOpen(handle_, openFlags, &ClientConnection::streamCallback, &s, &s.handle))) {
    std::lock_guard lock(mutex_);
    s.handle = nullptr;
    // Marked complete so that waitStreams does not wait for a stream that will get no events.
    s.result.complete = s.result.aborted = true;
    return -1;
  }
  if (!options.read) (void)api_->StreamReceiveSetEnabled(s.handle, 0);
  // From the first StreamSend on, only the worker touches the sending state.
  pump(s, QUIC_SEND_FLAG_START);
  return index;
}

void ClientConnection::pump(Stream& s, QUIC_SEND_FLAGS first) {
  QUIC_SEND_FLAGS extra = first;
  do {
    const uint64_t length = std::min<uint64_t>(s.size - s.queued, kSendChunk);
    const bool last = s.queued + length == s.size;
    QUIC_BUFFER& buffer = s.buffers[s.nextBuffer];
    s.nextBuffer = (s.nextBuffer + 1) % kSendWindow;
    buffer.Length = static_cast<uint32_t>(length);
    // Without caller data each send starts at the pattern chunk's beginning instead of at an
    // offset into a buffer.
    buffer.Buffer = const_cast<uint8_t*>(s.data ? s.data + s.queued : PushPattern::chunk());
    const auto flags = static_cast<QUIC_SEND_FLAGS>(
        extra | (last && s.fin ? QUIC_SEND_FLAG_FIN : QUIC_SEND_FLAG_NONE));
    s.queued += length;
    ++s.inFlight;
    // A zero-length remainder, as with size 0, is sent with no buffer, so that send carries only
    // its flags.
    if (QUIC_FAILED(api_->StreamSend(s.handle, &buffer, length ? 1 : 0, flags, nullptr))) {
      // A failed send gets no SEND_COMPLETE, so it leaves the window count here.
      --s.inFlight;
      if (first & QUIC_SEND_FLAG_START) {
        // Never started, so no event will come for it.
        api_->StreamClose(s.handle);
        std::lock_guard lock(mutex_);
        s.result.complete = s.result.aborted = true;
        changed_.notify_all();
      } else {
        // The abort, with error code 1, drives the stream to SHUTDOWN_COMPLETE, where it is closed
        // and marked complete.
        api_->StreamShutdown(s.handle, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, 1);
      }
      return;
    }
    // START applies to the first send only.
    extra = QUIC_SEND_FLAG_NONE;
    if (last) return;
    // The first call only starts the stream; the worker fills the window.
  } while (!(first & QUIC_SEND_FLAG_START) && s.inFlight < kSendWindow);
}

// context is the ClientConnection passed to ConnectionOpen.
QUIC_STATUS QUIC_API ClientConnection::connectionCallback(HQUIC, void* context,
                                                          QUIC_CONNECTION_EVENT* e) {
  return static_cast<ClientConnection*>(context)->onConnectionEvent(e);
}

// context is the Stream passed to StreamOpen or SetCallbackHandler; its owner handles the event.
QUIC_STATUS QUIC_API ClientConnection::streamCallback(HQUIC, void* context, QUIC_STREAM_EVENT* e) {
  auto* stream = static_cast<Stream*>(context);
  return stream->owner->onStreamEvent(*stream, e);
}

QUIC_STATUS ClientConnection::onConnectionEvent(QUIC_CONNECTION_EVENT* event) {
  // Runs on the engine's worker; every field set below is read by the application thread.
  std::lock_guard lock(mutex_);
  switch (event->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED:
      connected_ = true;
      connectedAt_ = Clock::now();
      if (event->CONNECTED.NegotiatedAlpn) {
        // The negotiated ALPN is a byte range without a terminator, so it is copied by length.
        alpn_.assign(reinterpret_cast<const char*>(event->CONNECTED.NegotiatedAlpn),
                     event->CONNECTED.NegotiatedAlpnLength);
      }
      break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
      transportStatus_ = event->SHUTDOWN_INITIATED_BY_TRANSPORT.Status;
      break;
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED: {
      auto stream = std::make_unique<Stream>();
      stream->owner = this;
      stream->handle = event->PEER_STREAM_STARTED.Stream;
      stream->peerStarted = true;
      // Taking over the handler routes the server stream's events to onStreamEvent; the Stream
      // stays owned by peer_ until destruction.
      api_->SetCallbackHandler(
          stream->handle, reinterpret_cast<void*>(&ClientConnection::streamCallback), stream.get());
      peer_.push_back(std::move(stream));
      break;
    }
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
      closed_ = true;
      break;
    default:
      break;
  }
  // Notifies after every event so that each waiter re-checks its predicate.
  changed_.notify_all();
  return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS ClientConnection::onStreamEvent(Stream& s, QUIC_STREAM_EVENT* event) {
  switch (event->Type) {
    case QUIC_STREAM_EVENT_SEND_COMPLETE: {
      // Worker-only state: no lock needed for the window.
      --s.inFlight;
      // Refills only while bytes remain and the send was not canceled. pump runs before the lock
      // is taken because its failure path locks mutex_, which is not recursive.
      if (!event->SEND_COMPLETE.Canceled && s.queued < s.size) pump(s, QUIC_SEND_FLAG_NONE);
      std::lock_guard lock(mutex_);
      // sent follows queued, so it counts bytes accepted by StreamSend, including sends still in
      // flight.
      if (!event->SEND_COMPLETE.Canceled) s.result.sent = s.queued;
      break;
    }
    case QUIC_STREAM_EVENT_RECEIVE: {
      std::lock_guard lock(mutex_);
      if (s.result.received == 0) s.firstByteAt = Clock::now();
      for (uint32_t i = 0; i < event->RECEIVE.BufferCount; ++i) {
        const QUIC_BUFFER& b = event->RECEIVE.Buffers[i];
        // With keep false only the count grows, so long transfers store nothing.
        if (s.keep) s.result.data.insert(s.result.data.end(), b.Buffer, b.Buffer + b.Length);
        s.result.received += b.Length;
      }
      changed_.notify_all();
      break;
    }
    case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN: {
      // This side sends nothing on a server's stream; ending our half lets
      // the stream complete.
      if (s.peerStarted) api_->StreamShutdown(s.handle, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
      std::lock_guard lock(mutex_);
      s.result.peerFinished = true;
      changed_.notify_all();
      break;
    }
    case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
    case QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED: {
      std::lock_guard lock(mutex_);
      s.result.aborted = true;
      changed_.notify_all();
      break;
    }
    case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE: {
      // The handle is closed once the stream has fully ended; the Stream object stays in its
      // vector so that result() still works.
      api_->StreamClose(s.handle);
      std::lock_guard lock(mutex_);
      s.result.complete = true;
      changed_.notify_all();
      break;
    }
    default:
      break;
  }
  return QUIC_STATUS_SUCCESS;
}

bool ClientConnection::waitStreams(std::chrono::milliseconds timeout, size_t minPeerStreams) {
  return waitFor(timeout, [&] {
    // Every own stream must be complete, but peer streams only up to a count, so a caller can wait
    // for the number of pushes it expects.
    auto done = [](const auto& s) { return s->result.complete; };
    return std::all_of(streams_.begin(), streams_.end(), done) &&
           std::count_if(peer_.begin(), peer_.end(), done) >=
               static_cast<std::ptrdiff_t>(minPeerStreams);
  });
}

bool ClientConnection::waitFinished(int index, std::chrono::milliseconds timeout) {
  return waitFor(timeout, [&] {
    // at() throws std::out_of_range for a bad index, including the -1 from a refused send.
    const auto& r = streams_.at(index)->result;
    return r.peerFinished || r.aborted || r.complete;
  });
}

bool ClientConnection::waitReceived(int index, uint64_t bytes, std::chrono::milliseconds timeout) {
  return waitFor(timeout,
                 [&] {
                   const auto& r = streams_.at(index)->result;
                   // complete also ends the wait, so the trailing check reports whether enough
                   // bytes actually arrived.
                   return r.received >= bytes || r.complete;
                 }) &&
         result(index).received >= bytes;
}

void ClientConnection::shutdown() {
  // Error code 0; SHUTDOWN_COMPLETE later sets closed_.
  if (handle_) api_->ConnectionShutdown(handle_, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
}

bool ClientConnection::waitClosed(std::chrono::milliseconds timeout) {
  return waitFor(timeout, [this] { return closed_; });
}

ClientConnection::StreamResult ClientConnection::result(int index) const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while events keep arriving.
  return streams_.at(index)->result;
}

std::vector<ClientConnection::StreamResult> ClientConnection::peerStreams() const {
  std::lock_guard lock(mutex_);
  std::vector<StreamResult> out;
  for (const auto& s : peer_) out.push_back(s->result);
  return out;
}

std::string ClientConnection::alpn() const {
  std::lock_guard lock(mutex_);
  return alpn_;
}

bool ClientConnection::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

bool ClientConnection::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

QUIC_STATUS ClientConnection::transportStatus() const {
  std::lock_guard lock(mutex_);
  return transportStatus_;
}

bool ClientConnection::statistics(QUIC_STATISTICS& out) const {
  uint32_t size = sizeof out;
  // Without a handle this gives false without asking the engine.
  return handle_ &&
         QUIC_SUCCEEDED(api_->GetParam(handle_, QUIC_PARAM_CONN_STATISTICS, &size, &out));
}

ClientConnection::Clock::time_point ClientConnection::connectedAt() const {
  std::lock_guard lock(mutex_);
  return connectedAt_;
}

ClientConnection::Clock::time_point ClientConnection::firstByteAt(int index) const {
  std::lock_guard lock(mutex_);
  return streams_.at(index)->firstByteAt;
}

}  // namespace tavo::server
