// One QUIC connection: an ngtcp2_conn with its GnuTLS session, its streams,
// its timer and the delivery of its events.
//
// Ownership (Handle.h): the application's handle holds one reference until
// ConnectionClose (an accepted connection's from its creation, handed over
// with NEW_CONNECTION); the engine holds one until the connection is torn
// down, once the handle is closed and the connection has finished. Tearing
// down closes the stream handles the application left open and drops the
// connection's references on its streams; each stream holds the connection
// until it is freed. The object is freed on its loop.
//
// Threads: every member runs on the owning loop thread. The API layer posts
// calls there (or runs them inline when already on it). Application handlers
// are called from here, one at a time; a handler may call any API function,
// so every entry point only records what is asked and lets processAll() apply
// it once no ngtcp2 call is on the stack. Work asked for by tasks is applied
// by one processing pass after the loop's current batch of tasks.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "EventLoop.h"
#include "Handle.h"
#include "Stream.h"
#include "TlsSession.h"
#include "UdpSocket.h"

namespace tavo::engine {

class Configuration;
class Listener;
class Registration;

class Connection : public Handle {
 public:
  // A client connection, not yet started.
  Connection(Registration* registration, EventLoop* loop);
  // An accepted connection; completes setup through acceptInitial().
  Connection(Registration* registration, Listener* listener, EventLoop* loop);

  EventLoop* loop() const { return loop_; }

  // ---- Application calls, on the loop thread ----------------------------
  // Client start to an already resolved address. Returns QUIC_STATUS_SUCCESS
  // or a failure when the socket, ngtcp2 or GnuTLS could not be set up.
  QUIC_STATUS start(Configuration* config, const sockaddr_storage& remote, socklen_t remoteLen,
                    const std::string& sni, const std::string& verifyHost);
  void shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, uint64_t errorCode);
  // Silently ends a live connection (SHUTDOWN_COMPLETE with
  // AppCloseInProgress), completing every queued send of its streams as
  // canceled, then delivers nothing more and lets go of itself.
  void closeFromApp();
  QUIC_STATUS setConfiguration(Configuration* config);
  QUIC_STATUS getStatistics(QUIC_STATISTICS* stats);
  QUIC_STATUS getRemoteAddress(QUIC_ADDR* addr);

  // Any thread: queues a stream the application opened, for adoptQueued()
  // to take on the loop (StreamOpen posts one per stream; a close takes them
  // too, so a close that runs ahead of them still finds every stream).
  void queueAdoption(Stream* s);
  void adoptQueued();
  void streamStart(Stream* s);
  // Applies the sends queued on s by StreamSend (Stream::queueSend).
  void streamSendQueued(Stream* s);
  void streamShutdown(Stream* s, QUIC_STREAM_SHUTDOWN_FLAGS flags, uint64_t code);
  void streamClose(Stream* s);

  // Caller-thread view of whether the connection can still take work.
  std::atomic<bool> finished{false};
  std::atomic<bool> started{false};

  // ---- Listener side ----------------------------------------------------
  // Sets up the server side from the client's first Initial. False when the
  // packet or setup is refused; the caller then deletes the object.
  bool acceptInitial(const uint8_t* data, size_t len, const sockaddr_storage& local,
                     socklen_t localLen, const sockaddr* from, socklen_t fromLen);
  // Feeds one datagram; the listener calls processAll() after its batch.
  void onDatagram(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromLen);
  void processAll();

 private:
  ~Connection() override;
  void destroy() override;
  friend class Listener;

  class Watch : public EventLoop::IoHandler {
   public:
    Watch(Connection* c, bool timer) : conn_(c), timer_(timer) {}
    void onIo(int, uint32_t events) override;

   private:
    Connection* conn_;
    bool timer_;
  };

  // ngtcp2 callbacks: short adapters onto the members below.
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);
  static int onClientHelloHook(void* self, const TlsSession::ClientHello& hello);
  static int cbHandshakeCompleted(ngtcp2_conn*, void* user);
  static int cbRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                              const uint8_t* data, size_t len, void* user, void* sdata);
  static int cbAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                     void* sdata);
  static int cbStreamOpen(ngtcp2_conn*, int64_t id, void* user);
  static int cbStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user,
                           void* sdata);
  static int cbStreamReset(ngtcp2_conn*, int64_t id, uint64_t finalSize, uint64_t code, void* user,
                           void* sdata);
  static int cbExtendMaxStreams(ngtcp2_conn*, uint64_t max, void* user);
  static int cbExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t max, void* user, void* sdata);
  static void cbRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int cbNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user);
  static int cbRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);

  static ngtcp2_cid randomCid();
  // The path between local_ and remote_; points into this connection.
  ngtcp2_path ownPath();
  void fillCallbacks(ngtcp2_callbacks* cb) const;
  void fillSettings(const Configuration* config, ngtcp2_settings* s) const;
  void fillParams(const Configuration* config, ngtcp2_transport_params* p) const;
  bool registerIo();

  QUIC_STATUS emit(QUIC_CONNECTION_EVENT& ev);
  void streamSend(Stream* s, Stream::Chunk chunk, bool start, bool fin);
  void addToCompletionList(Stream* s);
  int onClientHello(const TlsSession::ClientHello& hello);
  void onHandshakeCompleted();
  void onRecv(Stream* s, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
              size_t len);
  void onStreamOpen(int64_t id);
  void onStreamClose(Stream* s, int64_t id, uint64_t code);
  void endPeerUniStream(Stream* s);
  // The peer's STOP_SENDING: ngtcp2 has reset our side; tell and cancel.
  void peerStoppedSending(Stream* s, uint64_t code);

  void onReadable();
  void onTimer();
  void readPacket(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromLen);
  void kick();
  void applyPending();
  void startStreams();
  void applyAborts();
  void completeSends(Stream* s);
  void cancelSends(Stream* s, bool canceled);
  void writePackets();
  bool flushBatch();
  void armTimer();
  void fail(int liberr);
  void transportShutdown(QUIC_STATUS status, uint64_t code);
  void sendClose(const ngtcp2_connection_close_error& ccerr);
  void appShutdown();
  void completeShutdown(bool peerAcknowledged);
  void finishStream(Stream* s, bool connectionShutdown);
  void releaseTransport();
  void doomStream(Stream* s);
  void reapStreams();
  // Lets go of a stream: delivers its last events if it has not ended yet,
  // closes its handle if the application left it open, marks it Gone and
  // drops the connection's reference.
  void retireStream(Stream* s);
  // Tears the connection down once the handle is closed and it has finished.
  void scheduleDelete();
  void addToSendList(Stream* s);
  static uint64_t now();

  Registration* registration_;
  Listener* listener_ = nullptr;
  EventLoop* loop_;
  Configuration* config_ = nullptr;
  bool isServer_;

  ngtcp2_conn* conn_ = nullptr;
  TlsSession tls_;
  std::unique_ptr<UdpSocket> ownSocket_;  // client only
  UdpSocket* socket_ = nullptr;           // the listener's, for an accepted connection
  int timerFd_ = -1;
  Watch socketWatch_{this, false};
  Watch timerWatch_{this, true};
  bool ioRegistered_ = false;
  bool wantWritable_ = false;

  sockaddr_storage local_{};
  socklen_t localLen_ = 0;
  sockaddr_storage remote_{};
  socklen_t remoteLen_ = 0;
  ngtcp2_cid originalDcid_{};
  std::vector<std::string> cids_;  // ids routed to us by the listener

  // Send batch: up to kMaxBatch packets of one size (GSO), kept when the
  // socket is full until it drains.
  std::unique_ptr<uint8_t[]> txBuf_;
  size_t txLen_ = 0;
  size_t txSeg_ = 0;
  size_t txCount_ = 0;
  bool txBlocked_ = false;

  std::mutex adoptMutex_;
  std::vector<Stream*> toAdopt_;  // under adoptMutex_; each holds a reference
  std::unordered_map<int64_t, Stream*> streamsById_;
  std::vector<Stream*> allStreams_;
  std::deque<Stream*> startQueue_;
  std::deque<Stream*> sendList_;
  std::vector<Stream*> completionList_;
  std::vector<Stream*> abortList_;
  std::vector<Stream*> doomed_;

  bool busy_ = false;
  bool passQueued_ = false;  // a processing pass waits in the loop's afterTasks()
  int ngDepth_ = 0;          // > 0 while ngtcp2 is on the stack (its callbacks run)
  bool again_ = false;
  bool handshakeDone_ = false;
  bool completed_ = false;  // SHUTDOWN_COMPLETE reached
  bool appClosed_ = false;
  bool appCloseInProgress_ = false;
  bool refused_ = false;
  bool newConnectionDelivered_ = false;
  bool shutdownRequested_ = false;
  bool shutdownSilent_ = false;
  uint64_t shutdownCode_ = 0;
  bool deleteScheduled_ = false;

  std::chrono::steady_clock::time_point startTime_;
  uint64_t handshakeTimeUs_ = 0;
  uint64_t sentBytes_ = 0, sentPackets_ = 0, recvBytes_ = 0, recvPackets_ = 0;
  uint64_t droppedPackets_ = 0;
  std::string negotiatedAlpn_;
};

}  // namespace tavo::engine
