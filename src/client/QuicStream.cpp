#include "client/QuicStream.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace quicclient::client {

// A heap copy of the bytes of one send and the descriptor that points at it;
// its address is the send's context.
struct QuicStream::SendBuffer {
  QUIC_BUFFER descriptor{};
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t generation = 0;

  SendBuffer(const uint8_t* data, uint32_t length, uint64_t handleGeneration)
      : bytes(new uint8_t[length > 0 ? length : 1]), generation(handleGeneration) {
    if (length > 0) std::memcpy(bytes.get(), data, length);
    descriptor.Length = length;
    descriptor.Buffer = bytes.get();
  }
};

QuicStream::QuicStream(HQUIC connection, const QUIC_API_TABLE* msQuic, CallbackMap callbacks)
    : helpers(std::make_shared<quic::quicutils::Helpers>()),
      connectionHandle(connection),
      msQuic(msQuic),
      callbacks(std::move(callbacks)),
      receiveBuffer(std::make_shared<TavoQuicBuffer>()) {}

QuicStream::QuicStream(HQUIC connection, const QUIC_API_TABLE* msQuic, HQUIC stream,
                       CallbackMap callbacks)
    : QuicStream(connection, msQuic, std::move(callbacks)) {
  streamHandle = stream;
  handleLive = stream != nullptr;
  generation = 1;
}

QuicStream::~QuicStream() {
  close();
  // A handle still live here was never shut down by either side (the
  // connection is gone by now); close it so the engine does not keep it.
  HQUIC handle = nullptr;
  {
    std::lock_guard<std::mutex> guard(handleMutex);
    if (handleLive) handle = streamHandle;
    handleLive = false;
  }
  if (handle != nullptr) msQuic->StreamClose(handle);
  std::lock_guard<std::mutex> guard(sendsMutex);
  outstandingSends.clear();
}

void QuicStream::setLogger(std::shared_ptr<xr::common::util::Logger> newLogger) {
  logger = std::move(newLogger);
}

void QuicStream::setVVMode(bool enabled, DataCallback callback) {
  vvMode = enabled;
  testCallback = std::move(callback);
}

void QuicStream::setName(std::string streamName) { name = std::move(streamName); }

void QuicStream::ownSelfWhileOpen() {
  std::lock_guard<std::mutex> guard(handleMutex);
  selfOwned = true;
  if (handleLive) self = shared_from_this();
}

bool QuicStream::open() {
  std::lock_guard<std::mutex> guard(handleMutex);
  if (opened.load()) return true;
  HQUIC handle = nullptr;
  QUIC_STATUS status = msQuic->StreamOpen(connectionHandle, QUIC_STREAM_OPEN_FLAG_NONE,
                                          streamCallback, this, &handle);
  if (QUIC_FAILED(status)) {
    logError("Failed StreamOpen: %s [ %d ]", helpers->statusName(status), __LINE__);
    return false;
  }
  status = msQuic->StreamStart(handle, QUIC_STREAM_START_FLAG_NONE);
  if (QUIC_FAILED(status)) {
    logError("Failed StreamStart: %s [ %d ]", helpers->statusName(status), __LINE__);
    // Never started, so the engine has no event to deliver for it.
    msQuic->StreamClose(handle);
    return false;
  }
  streamHandle = handle;
  handleLive = true;
  ++generation;
  if (selfOwned) self = shared_from_this();
  opened.store(true);
  return true;
}

bool QuicStream::open(std::string streamName) {
  if (streamName.empty()) {
    // The name is what announces the stream; without one the peer could not
    // tell the stream apart.
    logError("Refusing to open a stream without a name [ %d ]", __LINE__);
    return false;
  }
  std::lock_guard<std::mutex> guard(handleMutex);
  if (opened.load()) return true;
  std::printf("Opening a new stream as [%s]", streamName.c_str());
  HQUIC handle = nullptr;
  QUIC_STATUS status = msQuic->StreamOpen(connectionHandle, QUIC_STREAM_OPEN_FLAG_NONE,
                                          streamCallback, this, &handle);
  if (QUIC_FAILED(status)) {
    logError("Failed StreamOpen: %s [ %d ]", helpers->statusName(status), __LINE__);
    return false;
  }
  streamHandle = handle;
  handleLive = true;
  ++generation;
  status =
      sendBuffer(std::make_unique<SendBuffer>(reinterpret_cast<const uint8_t*>(streamName.data()),
                                              static_cast<uint32_t>(streamName.size()), generation),
                 QUIC_SEND_FLAG_START);
  if (QUIC_FAILED(status)) {
    logError("Failed StreamStart: %s [ %d ]", helpers->statusName(status), __LINE__);
    handleLive = false;
    msQuic->StreamClose(handle);
    return false;
  }
  logVerbose("Stream status: %s [ %d ]", helpers->statusName(status), __LINE__);
  if (selfOwned) self = shared_from_this();
  opened.store(true);
  return true;
}

bool QuicStream::send(const uint8_t* data, uint32_t length, QUIC_SEND_FLAGS /*flags*/) {
  if (!opened.load()) {
    logError("Stream not opened yet");
    return false;
  }
  auto buffer = std::make_unique<SendBuffer>(data, length, 0);
  logVerbose("Sending out data... %u [ %d ]", length, __LINE__);
  std::lock_guard<std::mutex> guard(handleMutex);
  // The worker may have closed the stream since the check above.
  if (!handleLive || !opened.load()) {
    logError("Stream not opened yet");
    return false;
  }
  buffer->generation = generation;
  // Sends never carry FIN: the stream stays usable for later sends and only
  // close() ends this side.
  const QUIC_STATUS status = sendBuffer(std::move(buffer), QUIC_SEND_FLAG_NONE);
  if (QUIC_FAILED(status)) {
    logError("Failed to send stream... (%s)[ %d ]", helpers->statusName(status), __LINE__);
    return false;
  }
  return true;
}

QUIC_STATUS QuicStream::sendBuffer(std::unique_ptr<SendBuffer> buffer, QUIC_SEND_FLAGS flags) {
  SendBuffer* raw = buffer.get();
  {
    // Registered before the call: SEND_COMPLETE may arrive before it returns.
    std::lock_guard<std::mutex> guard(sendsMutex);
    outstandingSends.emplace(raw, std::move(buffer));
  }
  const QUIC_STATUS status = msQuic->StreamSend(streamHandle, &raw->descriptor, 1, flags, raw);
  // A send the engine refused is never completed: free it now.
  if (QUIC_FAILED(status)) releaseSendBuffer(raw);
  return status;
}

void QuicStream::releaseSendBuffer(void* context) {
  std::unique_ptr<SendBuffer> done;
  std::lock_guard<std::mutex> guard(sendsMutex);
  auto it = outstandingSends.find(context);
  if (it == outstandingSends.end()) return;
  done = std::move(it->second);
  outstandingSends.erase(it);
}

void QuicStream::releaseSendsOf(uint64_t handleGeneration) {
  std::vector<std::unique_ptr<SendBuffer>> done;
  std::lock_guard<std::mutex> guard(sendsMutex);
  for (auto it = outstandingSends.begin(); it != outstandingSends.end();) {
    if (it->second->generation == handleGeneration) {
      done.push_back(std::move(it->second));
      it = outstandingSends.erase(it);
    } else {
      ++it;
    }
  }
}

void QuicStream::setCallbackHandler() {
  std::lock_guard<std::mutex> guard(handleMutex);
  if (!handleLive) return;
  msQuic->SetCallbackHandler(streamHandle, reinterpret_cast<void*>(&QuicStream::streamCallback),
                             this);
  // The peer's stream is live from its first byte: deliver what it sends.
  opened.store(true);
}

void QuicStream::shutdown() {
  std::lock_guard<std::mutex> guard(handleMutex);
  opened.store(false);
  if (handleLive) msQuic->StreamShutdown(streamHandle, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
}

void QuicStream::close() {
  if (!opened.load()) return;
  std::shared_ptr<QuicStream> released;
  uint64_t closedGeneration = 0;
  HQUIC handle = nullptr;
  {
    std::lock_guard<std::mutex> guard(handleMutex);
    if (!opened.load() || !handleLive) return;
    opened.store(false);
    msQuic->StreamShutdown(streamHandle, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
    handle = takeHandleLocked(closedGeneration, released);
  }
  // Not under handleMutex: from a host thread StreamClose waits for the
  // worker, which may need the mutex to finish an event of this stream.
  closeTakenHandle(handle, closedGeneration);
}

HQUIC QuicStream::takeHandleLocked(uint64_t& handleGeneration,
                                   std::shared_ptr<QuicStream>& released) {
  released = std::move(self);
  if (!handleLive) return nullptr;
  handleLive = false;
  opened.store(false);
  handleGeneration = generation;
  return streamHandle;
}

void QuicStream::closeTakenHandle(HQUIC handle, uint64_t handleGeneration) {
  if (handle == nullptr) return;
  msQuic->StreamClose(handle);
  releaseSendsOf(handleGeneration);
}

QUIC_STATUS QUIC_API QuicStream::streamCallback(HQUIC /*stream*/, void* context,
                                                QUIC_STREAM_EVENT* event) {
  // Holds the stream for the whole event: the event may drop the stream's
  // last other reference (its own, when the handle closes).
  std::shared_ptr<QuicStream> stream = static_cast<QuicStream*>(context)->weak_from_this().lock();
  if (!stream || event == nullptr) return QUIC_STATUS_SUCCESS;
  try {
    stream->onEvent(event);
  } catch (...) {
    // Nothing may unwind into the engine (an allocation failure while
    // appending is the one way here).
  }
  return QUIC_STATUS_SUCCESS;
}

void QuicStream::onEvent(QUIC_STREAM_EVENT* event) {
  switch (event->Type) {
    case QUIC_STREAM_EVENT_RECEIVE:
      onReceive(*event);
      break;
    case QUIC_STREAM_EVENT_SEND_COMPLETE:
      releaseSendBuffer(event->SEND_COMPLETE.ClientContext);
      break;
    case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
      deliver();
      receiveBuffer->clear();
      close();
      break;
    case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
      std::printf("PEER_SEND_ABORTED\n");
      break;
    case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
      onShutdownComplete(event->SHUTDOWN_COMPLETE.AppCloseInProgress);
      break;
    default:
      break;
  }
}

void QuicStream::onReceive(const QUIC_STREAM_EVENT& event) {
  for (uint32_t i = 0; i < event.RECEIVE.BufferCount; ++i) {
    const QUIC_BUFFER& part = event.RECEIVE.Buffers[i];
    if (!receiveBuffer->append(part.Buffer, part.Length)) {
      // Past 4 GiB the count would wrap; drop the rest of this event rather
      // than deliver bytes out of order.
      uint64_t dropped = 0;
      for (uint32_t j = i; j < event.RECEIVE.BufferCount; ++j) {
        dropped += event.RECEIVE.Buffers[j].Length;
      }
      logError("Receive buffer full, dropped %llu bytes [ %d ]",
               static_cast<unsigned long long>(dropped), __LINE__);
      break;
    }
  }
  if (!vvMode) deliver();
}

void QuicStream::onShutdownComplete(bool appCloseInProgress) {
  // The last event of the handle. A handle neither side closed yet is closed
  // here so that the engine can release it.
  std::shared_ptr<QuicStream> released;
  uint64_t closedGeneration = 0;
  HQUIC handle = nullptr;
  {
    std::lock_guard<std::mutex> guard(handleMutex);
    handle = takeHandleLocked(closedGeneration, released);
  }
  // With AppCloseInProgress the host's own StreamClose is under way and has
  // taken the handle already; it must not be closed twice.
  if (!appCloseInProgress) closeTakenHandle(handle, closedGeneration);
}

void QuicStream::deliver() {
  if (!opened.load()) return;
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
    logError("Callback of stream [%s] threw: %s [ %d ]", name.c_str(), e.what(), __LINE__);
  } catch (...) {
    logError("Callback of stream [%s] threw [ %d ]", name.c_str(), __LINE__);
  }
}

}  // namespace quicclient::client
