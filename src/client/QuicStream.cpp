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
  streamHandle.open(stream);
}

QuicStream::~QuicStream() {
  close();
  // A handle still live here was never shut down by either side (its
  // connection is gone by now); close it so the engine can release it.
  uint64_t generation = 0;
  if (HQUIC handle = streamHandle.requestClose(&generation)) msQuic->StreamClose(handle);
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

void QuicStream::countCanceledSendsIn(std::shared_ptr<std::atomic<uint64_t>> counter) {
  canceledSends = std::move(counter);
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

void QuicStream::closeHandle(HQUIC handle, uint64_t handleGeneration) {
  if (handle == nullptr) return;
  opened.store(false);
  msQuic->StreamClose(handle);
  releaseSendsOf(handleGeneration);
  std::shared_ptr<QuicStream> released;
  std::lock_guard<std::mutex> guard(selfMutex);
  released.swap(self);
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
    logError("Failed StreamOpen: %s [ %d ]", helpers->statusName(QUIC_STATUS_INVALID_STATE),
             __LINE__);
    return nullptr;
  }
  HQUIC handle = nullptr;
  QUIC_STATUS status = msQuic->StreamOpen(connectionHandle, QUIC_STREAM_OPEN_FLAG_NONE,
                                          streamCallback, this, &handle);
  if (QUIC_FAILED(status)) {
    logError("Failed StreamOpen: %s [ %d ]", helpers->statusName(status), __LINE__);
    return nullptr;
  }
  // Held before the start: from then on events may come, the last of them
  // dropping the reference.
  holdSelf();
  streamHandle.open(handle);
  // Open before the start: the peer's first reply must not find it closed.
  opened.store(true);
  return handle;
}

bool QuicStream::open() {
  std::unique_lock<std::mutex> guard(openMutex);
  if (opened.load()) return true;
  HQUIC handle = openHandle();
  if (handle == nullptr) return false;
  QUIC_STATUS status = msQuic->StreamStart(handle, QUIC_STREAM_START_FLAG_NONE);
  if (QUIC_FAILED(status)) {
    logError("Failed StreamStart: %s [ %d ]", helpers->statusName(status), __LINE__);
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
    logError("Refusing to open a stream without a name [ %d ]", __LINE__);
    return false;
  }
  std::unique_lock<std::mutex> guard(openMutex);
  if (opened.load()) return true;
  std::printf("Opening a new stream as [%s]", streamName.c_str());
  HQUIC handle = openHandle();
  if (handle == nullptr) return false;
  uint64_t generation = 0;
  streamHandle.acquire(&generation);
  const QUIC_STATUS status =
      sendBuffer(handle,
                 std::make_unique<SendBuffer>(reinterpret_cast<const uint8_t*>(streamName.data()),
                                              static_cast<uint32_t>(streamName.size()), generation),
                 QUIC_SEND_FLAG_START);
  if (QUIC_FAILED(status)) {
    logError("Failed StreamStart: %s [ %d ]", helpers->statusName(status), __LINE__);
    guard.unlock();
    opened.store(false);
    streamHandle.requestClose();
    endLease();
    return false;
  }
  endLease();
  logVerbose("Stream status: %s [ %d ]", helpers->statusName(status), __LINE__);
  return true;
}

bool QuicStream::send(const uint8_t* data, uint32_t length, QUIC_SEND_FLAGS /*flags*/) {
  if (!opened.load()) {
    logError("Stream not opened yet");
    return false;
  }
  auto buffer = std::make_unique<SendBuffer>(data, length, 0);
  logVerbose("Sending out data... %u [ %d ]", length, __LINE__);
  uint64_t generation = 0;
  HQUIC handle = streamHandle.acquire(&generation);
  if (handle == nullptr) {
    // Closed by the peer's end since the check above.
    logError("Stream not opened yet");
    return false;
  }
  buffer->generation = generation;
  // Sends never carry FIN: the stream stays usable for later sends and only
  // close() ends this side.
  const QUIC_STATUS status = sendBuffer(handle, std::move(buffer), QUIC_SEND_FLAG_NONE);
  endLease();
  if (QUIC_FAILED(status)) {
    logError("Failed to send stream... (%s)[ %d ]", helpers->statusName(status), __LINE__);
    return false;
  }
  return true;
}

QUIC_STATUS QuicStream::sendBuffer(HQUIC handle, std::unique_ptr<SendBuffer> buffer,
                                   QUIC_SEND_FLAGS flags) {
  SendBuffer* raw = buffer.get();
  {
    // Registered before the call: SEND_COMPLETE may arrive before it returns.
    std::lock_guard<std::mutex> guard(sendsMutex);
    outstandingSends.emplace(raw, std::move(buffer));
  }
  const QUIC_STATUS status = msQuic->StreamSend(handle, &raw->descriptor, 1, flags, raw);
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
  if (canceledSends && !done.empty()) canceledSends->fetch_add(done.size());
}

void QuicStream::setCallbackHandler() {
  HQUIC handle = streamHandle.acquire();
  if (handle == nullptr) return;
  msQuic->SetCallbackHandler(handle, reinterpret_cast<void*>(&QuicStream::streamCallback), this);
  // The peer's stream is live from its first byte: deliver what it sends.
  opened.store(true);
  endLease();
}

void QuicStream::shutdown() {
  opened.store(false);
  HQUIC handle = streamHandle.acquire();
  if (handle == nullptr) return;
  msQuic->StreamShutdown(handle, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
  endLease();
}

void QuicStream::close() {
  if (!opened.load()) return;
  HQUIC handle = streamHandle.acquire();
  if (handle == nullptr) return;
  opened.store(false);
  msQuic->StreamShutdown(handle, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
  // Closed by the last lease: here, unless another thread is still passing
  // the handle to the engine.
  streamHandle.requestClose();
  endLease();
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
      if (event->SEND_COMPLETE.Canceled && canceledSends) canceledSends->fetch_add(1);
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
      // The handle's last event. With AppCloseInProgress the host's own
      // StreamClose is under way; otherwise the handle is closed here (or by
      // the last lease) so that the engine can release it.
      opened.store(false);
      if (!event->SHUTDOWN_COMPLETE.AppCloseInProgress) closeLeasedHandle();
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
