// One bidirectional QUIC stream of a connection: opens and starts it, sends
// copied buffers on it, receives the engine's stream events and hands the
// received bytes to the host's callbacks.
//
// Ownership: always held through std::shared_ptr. Streams opened by name are
// kept by their connection's table; a stream nobody keeps (the stream of an
// unnamed send, or one the server started) holds itself after
// ownSelfWhileOpen() until its handle is closed, so the engine never calls
// into a freed object. Send buffers belong to the engine from StreamSend until
// their SEND_COMPLETE; those still outstanding when the stream dies are freed
// with it.
// Threads: the host's threads call open, send and close; the engine's worker
// calls streamCallback, one event at a time (and may call send or close too,
// from a host callback). The handle is leased while it is in the engine's
// hands (HandleLease), so it is never closed under a caller, and no lock is
// held across an engine call.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "TavoQuicClient.h"
#include "client/HandleLease.h"
#include "client/TavoQuicBuffer.h"
#include "common/util/Logger.h"
#include "quic/engine/QuicApi.h"
#include "quic/quicutils/Helpers.h"

namespace quicclient::client {

using CallbackMap = std::map<std::string, DataCallback>;

class QuicStream : public std::enable_shared_from_this<QuicStream> {
 public:
  // A stream this side opens (named or unnamed) on connection.
  QuicStream(HQUIC connection, const QUIC_API_TABLE* msQuic, CallbackMap callbacks);
  // A stream the peer started (stream is its handle, already live).
  QuicStream(HQUIC connection, const QUIC_API_TABLE* msQuic, HQUIC stream, CallbackMap callbacks);
  // Closes the stream if it is still open, closes a handle still live and
  // frees the send buffers the engine never completed.
  ~QuicStream();

  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;

  void setLogger(std::shared_ptr<xr::common::util::Logger> logger);
  void setVVMode(bool enabled, DataCallback callback);
  void setName(std::string streamName);
  // Sends the engine completes as canceled, and sends freed uncompleted when
  // the handle closes, are added to counter (shared by a connection's
  // streams).
  void countCanceledSendsIn(std::shared_ptr<std::atomic<uint64_t>> counter);
  bool isOpened() const { return opened.load(); }

  // From now on the stream holds a reference to itself whenever its handle is
  // live, dropped once the engine can deliver nothing more for it. For
  // streams that nobody else keeps; call before open()/setCallbackHandler().
  void ownSelfWhileOpen();

  // Opens and starts the stream without sending. True when already open.
  // False (logged) when StreamOpen or StreamStart fails.
  bool open();
  // Opens the stream and starts it by sending the name as its first bytes.
  // True when already open. False for an empty name, or (logged) when
  // StreamOpen or the starting send fails.
  bool open(std::string streamName);
  // Copies length bytes and sends them; the caller may reuse data at once.
  // flags is carried for the caller's information: sends go out with
  // QUIC_SEND_FLAG_NONE so that no send ends the stream. False (logged) when
  // the stream is not open or StreamSend fails; nothing stays allocated then.
  bool send(const uint8_t* data, uint32_t length, QUIC_SEND_FLAGS flags);
  // Registers this object as the handler of a peer-started stream and treats
  // the stream as open for receiving. Call before returning from the
  // PEER_STREAM_STARTED event.
  void setCallbackHandler();
  // Ends this side's sending gracefully and marks the stream not open.
  void shutdown();
  // If open: shutdown, then StreamClose. Otherwise nothing.
  void close();

  // The engine's stream handler; context is the QuicStream. Never throws.
  static QUIC_STATUS QUIC_API streamCallback(HQUIC stream, void* context, QUIC_STREAM_EVENT* event);

 private:
  struct SendBuffer;

  void onEvent(QUIC_STREAM_EVENT* event);
  void onReceive(const QUIC_STREAM_EVENT& event);
  void deliver();
  void invoke(const DataCallback& callback, unsigned char* data, size_t count);
  // Hands buffer to StreamSend on handle, which owns it on success; frees it
  // at once on failure.
  QUIC_STATUS sendBuffer(HQUIC handle, std::unique_ptr<SendBuffer> buffer, QUIC_SEND_FLAGS flags);
  void releaseSendBuffer(void* context);
  // Frees the buffers still outstanding on a handle of that generation; the
  // engine completes none of them once the handle is closed.
  void releaseSendsOf(uint64_t handleGeneration);
  // Takes the self reference while a new handle goes live.
  void holdSelf();
  // Closes a handle that the lease gave back (null: nothing to do), then
  // drops the self reference; the caller still refers to the object.
  void closeHandle(HQUIC handle, uint64_t handleGeneration);
  // Ends a lease, closing the handle when a close waited for it.
  void endLease();
  // Requests the close: done here when no lease is out, otherwise by the
  // last lease to end.
  void closeLeasedHandle();

  template <typename... Args>
  void logError(const char* fmt, const Args&... args) {
    if (logger) logger->error(kLogTag, fmt, args...);
  }
  template <typename... Args>
  void logVerbose(const char* fmt, const Args&... args) {
    if (logger) logger->verbose(kLogTag, fmt, args...);
  }

  static constexpr const char* kLogTag = "QuicStream";

  std::shared_ptr<xr::common::util::Logger> logger;
  std::shared_ptr<quic::quicutils::Helpers> helpers;
  // The current stream handle: live, leased and closed through the lease.
  HandleLease streamHandle;
  HQUIC connectionHandle;
  std::string name;
  const QUIC_API_TABLE* msQuic;
  // Written on the engine's worker and read by the host.
  std::atomic<bool> opened{false};
  bool vvMode = false;
  DataCallback testCallback;
  CallbackMap callbacks;
  std::shared_ptr<TavoQuicBuffer> receiveBuffer;
  // Set before open(); read on the engine's worker.
  std::shared_ptr<std::atomic<uint64_t>> canceledSends;

  // StreamOpen on the connection, then the stream counts as open and keeps
  // itself alive for its events. Null (logged) on failure. Under openMutex.
  HQUIC openHandle();
  // Serialises open() calls of host threads; not held across StreamClose.
  std::mutex openMutex;
  // Guards selfOwned and self.
  std::mutex selfMutex;
  bool selfOwned = false;
  std::shared_ptr<QuicStream> self;

  std::mutex sendsMutex;
  std::unordered_map<void*, std::unique_ptr<SendBuffer>> outstandingSends;
};

}  // namespace quicclient::client
