// One bidirectional QUIC stream of a connection: opens and starts it, queues
// the host's messages and hands them to the engine a budget at a time,
// receives the engine's stream events and hands the received bytes to the
// host's callbacks.
//
// Three kinds: a stream opened by name (its name first on the wire, then the
// host's messages in order, through a queue of its own); the stream of an
// unnamed send (it takes the oldest message of its connection's shared queue
// once the peer has accepted the stream, and ends its side after it); and a
// stream the server started (receive only).
//
// Ownership: always held through std::shared_ptr. Streams opened by name are
// kept by their connection's table; a stream nobody keeps (the stream of an
// unnamed send, or one the server started) holds itself after
// ownSelfWhileOpen() until its handle is closed, so the engine never calls
// into a freed object. Messages belong to the queue, and those in the
// engine's hands stay there until their SEND_COMPLETE; those still
// outstanding when the handle closes are freed then.
// Threads (the whole contract, with the lock order, is src/client/THREADING.md):
// the host's threads call open, send and close; the connection's engine
// worker calls streamCallback, one event at a time (and may call send or
// close too, from a host callback). send may block its caller while the
// queue is full under the Wait policy, never inside a callback. The handle
// is leased while it is in the engine's hands (HandleLease), so it is never
// closed under a caller; openMutex is the one lock held across engine calls
// (the open's, none of which waits for a worker).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "TavoQuicClient.h"
#include "client/ConnectionLifecycle.h"
#include "client/HandleLease.h"
#include "client/SendQueue.h"
#include "client/StreamSettings.h"
#include "client/TaggedLog.h"
#include "client/TavoQuicBuffer.h"
#include "client/WorkTurn.h"
#include "common/util/Logger.h"
#include "quic/engine/QuicApi.h"
#include "quic/quicutils/Helpers.h"

namespace quicclient::client {

using CallbackMap = std::map<std::string, DataCallback>;

class QuicStream : public std::enable_shared_from_this<QuicStream> {
 public:
  static constexpr const char* kLogTag = "QuicStream";

  // What the stream is for, fixed before it opens (see the top of this file).
  enum class Kind : uint8_t { Named, OneMessage, PeerStarted };

  // The application error code of the STOP_SENDING that ends a receive past
  // its limit.
  static constexpr QUIC_UINT62 kReceiveLimitErrorCode = 0x52;

  // A stream this side opens (named or unnamed) on connection.
  QuicStream(HQUIC connection, const QUIC_API_TABLE* msQuic, CallbackMap callbacks);
  // A stream the peer started (stream is its handle, already live).
  QuicStream(HQUIC connection, const QUIC_API_TABLE* msQuic, HQUIC stream, CallbackMap callbacks);
  // Closes the stream if it is still open, closes a handle still live and
  // frees the messages the engine never completed.
  ~QuicStream();

  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;

  void setLogger(std::shared_ptr<xr::common::util::Logger> logger);
  void setVVMode(bool enabled, DataCallback callback);
  void setName(std::string streamName);
  // The host's choices (queue limit, priority, receive limit); without them
  // the defaults apply. Before open().
  void setSettings(std::shared_ptr<const StreamSettings> settings);
  // Sends the engine completes as canceled, messages canceled while waiting
  // and sends freed uncompleted when the handle closes are added to counter
  // (shared by a connection's streams).
  void countCanceledSendsIn(std::shared_ptr<std::atomic<uint64_t>> counter);
  // While keep says so (keepsSends: its connection dropped and the client
  // will reconnect), the stream's end keeps its messages instead of canceling
  // them: the queue is held, and the host's messages the engine returns
  // canceled or never completed are kept to be sent again (SendQueue).
  void keepSendsWhile(std::shared_ptr<const std::atomic<ConnectionLifecycle>> keep);
  // Moves a stream whose handle is closed to another connection, with that
  // connection's counter and keep flag; open(name) then opens it there. Waits
  // (briefly) for a close still under way on another thread. False when the
  // stream still has a live handle.
  bool rebind(HQUIC connection, std::shared_ptr<std::atomic<uint64_t>> counter,
              std::shared_ptr<const std::atomic<ConnectionLifecycle>> keep);
  // Its connection dropped while it was open: it holds its messages for the
  // next connection (see keepSendsWhile).
  bool isHeld() const { return ownsQueue() && queue->isHeld(); }
  Kind streamKind() const { return kind; }
  // Makes this the stream of one unnamed send (Kind::OneMessage): it takes its message from
  // queue once the peer accepted it, and then calls accepted (true), or
  // calls accepted (false) when the start failed. Before open().
  void carryOneMessageFrom(std::shared_ptr<SendQueue> queue, std::function<void(bool)> accepted);
  bool isOpened() const { return opened.load(); }
  // The name it was opened with (empty for other kinds); set before open.
  const std::string& streamName() const { return name; }

  // From now on the stream holds a reference to itself whenever its handle is
  // live, dropped once the engine can deliver nothing more for it. For
  // streams that nobody else keeps; call before open()/setCallbackHandler().
  void ownSelfWhileOpen();

  // Opens and starts the stream without sending (the stream of an unnamed
  // send). True when already open. False (logged) when StreamOpen or
  // StreamStart fails.
  bool open();
  // Opens the stream and starts it by sending the name as its first bytes.
  // True when already open. False for an empty name, or (logged) when
  // StreamOpen or the starting send fails.
  bool open(std::string streamName);
  // Copies length bytes into the stream's queue and hands what the engine's
  // budget allows to the engine; the caller may reuse data at once. While
  // the stream is held (isHeld) the message is queued and waits for the
  // stream to open on the next connection. flags is
  // carried for the caller's information: messages go out with
  // QUIC_SEND_FLAG_NONE so that no send ends the stream. When the queue is
  // full the policy decides: Wait blocks the calling thread until the
  // message fits (refused instead on an engine thread), Refuse refuses,
  // DropOldest drops the oldest waiting messages. False (logged at ERR) when
  // the stream is not open or closes while the caller waits, when the
  // message is refused, or when StreamSend refuses it right here.
  bool send(const uint8_t* data, uint32_t length, QUIC_SEND_FLAGS flags);
  // Admits a message to queue under its policy, logging (when logger is not
  // null) a refusal at ERR and drops at WARN under label, the stream's name.
  // True when the message was queued. Blocks under Wait, except on a thread
  // inside an engine callback.
  static bool admit(SendQueue& queue, std::unique_ptr<SendQueue::Message> message,
                    const std::string& label, xr::common::util::Logger* logger);
  // Registers this object as the handler of a peer-started stream and treats
  // the stream as open for receiving. Call before returning from the
  // PEER_STREAM_STARTED event.
  void setCallbackHandler();
  // Ends this side's sending gracefully and marks the stream not open.
  void shutdown();
  // If open: shutdown, then StreamClose. Otherwise nothing. Messages still
  // waiting in the queue are canceled.
  void close();
  // The connection is over: waiting messages are canceled and senders
  // waiting for room return false. Drops not yet logged are logged now.
  void endSends();
  // With sends kept across a drop, holds the queue now (see endSends).
  void holdIfKept();
  // Takes the queue limit, policy and priority the settings now hold.
  void applySettings();

  // The stream's counters (its own queue's; a stream of an unnamed send
  // shares its connection's).
  StreamCounters counters() const;

  // The engine's stream handler; context is the QuicStream. Never throws.
  static QUIC_STATUS QUIC_API streamCallback(HQUIC stream, void* context, QUIC_STREAM_EVENT* event);

 private:
  friend class LeaseScope<QuicStream>;
  using Lease = LeaseScope<QuicStream>;
  // The stream's place in receiving: whether what it receives is still taken.
  enum class Receiving { Open, Aborted };

  void onEvent(QUIC_STREAM_EVENT* event);
  void onReceive(const QUIC_STREAM_EVENT& event);
  void onSendComplete(void* context, bool canceled);
  void onStartComplete(const QUIC_STREAM_EVENT& event);
  // Ends receiving: STOP_SENDING to the peer, the buffer freed, nothing
  // delivered from now on. Logged at ERR with the size reached and why (the
  // limit, or no memory).
  void abortReceive(uint64_t size, bool noMemory);
  void deliver();
  // Hands what the stream holds to the host's callback, open or not.
  void deliverHeld();
  void invoke(const DataCallback& callback, unsigned char* data, size_t count);
  // Hands waiting messages to the engine while its budget allows; one
  // thread at a time. True when the message with sequence mine was refused
  // by StreamSend on this call.
  bool pump(uint64_t mine = 0);
  // One message to the engine. False when there was none to send;
  // engineRefused when StreamSend refused it.
  bool sendNext(bool& mineRefused, uint64_t mine, bool& engineRefused);
  // The stream of an unnamed send, accepted by the peer: its one message
  // with FIN (a bare FIN when the message is gone).
  void sendOneMessage();
  void applyPriority(HQUIC handle);
  void countCanceled(uint64_t count);
  // Whether the stream's end now keeps its messages (keepSendsWhile).
  bool keepingSends();
  // The name for log lines: the stream name, or what kind of stream it is.
  std::string label() const;
  // Frees what was in flight on a handle of that generation; the engine
  // completes none of it once the handle is closed.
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
  // Whether the queue is this stream's own (a named stream's) rather than
  // the connection's shared queue of unnamed sends.
  bool ownsQueue() const { return kind != Kind::OneMessage; }
  TaggedLog log() const { return TaggedLog(logger.get(), kLogTag); }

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
  // Touched only by the engine's worker, inside streamCallback.
  Receiving receiving = Receiving::Open;
  // Set before open() and by rebind(); read on any thread under bindMutex.
  std::mutex bindMutex;
  std::shared_ptr<std::atomic<uint64_t>> canceledSends;
  std::shared_ptr<const std::atomic<ConnectionLifecycle>> keepSends;
  std::shared_ptr<const StreamSettings> settings;

  // A named stream's own queue, or the connection's queue of unnamed sends.
  std::shared_ptr<SendQueue> queue;
  // Named for a stream this side opens, until carryOneMessageFrom();
  // PeerStarted for an adopted one.
  Kind kind = Kind::Named;
  // The stream of an unnamed send calls it once its start is settled.
  std::function<void(bool)> oneMessage;
  // One thread at a time hands the queue's messages to the engine, in order.
  WorkTurn pumpTurn;

  // StreamOpen on the connection, then the stream counts as open and keeps
  // itself alive for its events. Null (logged) on failure. Under openMutex.
  HQUIC openHandle();
  // Serialises open() calls of host threads and rebind() (connectionHandle);
  // not held across StreamClose.
  std::mutex openMutex;
  // Guards selfOwned and self.
  std::mutex selfMutex;
  bool selfOwned = false;
  std::shared_ptr<QuicStream> self;
};

}  // namespace quicclient::client
