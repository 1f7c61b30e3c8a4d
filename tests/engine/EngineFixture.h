// The engine tests' fixture: an open engine and registration, the test
// listener, and recorders of a client connection's and stream's events, with
// helpers that connect or open a stream in one line.
//
// Threads: the recorders are written on engine loops and read by the test
// thread under their mutex.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QuicApi.h"
#include "TestCerts.h"
#include "TestServer.h"

namespace tavo::test {

// A bound UDP socket on loopback that never answers: a handshake towards it
// stays open (no ICMP error either) until the connection is ended.
class SilentPeer {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port, then reads it back with
  // getsockname. If socket, bind or getsockname fails, port_ stays 0, which tests check before
  // they use the port.
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  // Closes the socket only when it was opened, so a failed constructor leaves nothing to close.
  ~SilentPeer() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A function-local static, built on the first call and then shared by every test in the process;
// C++ makes its first construction safe when several threads call this at once.
inline const TestCerts& certs() {
  static TestCerts c;
  return c;
}

// Records a client connection's events for the test thread.
struct ClientConn {
  // Set by connect() so that the callback can call ConnectionClose itself when
  // closeInShutdownComplete is set.
  const QUIC_API_TABLE* api = nullptr;
  // Nulled by the callback or by a test once the connection is closed; TearDown closes only a
  // non-null handle, so each connection is closed once.
  HQUIC handle = nullptr;
  // Guards every field below; cv is notified after each event so that waitFor can recheck its
  // predicate.
  std::mutex m;
  std::condition_variable cv;
  bool connected = false;
  bool transportShutdown = false;
  bool peerShutdown = false;
  uint64_t peerErrorCode = 0;
  bool completePeerAcknowledged = false;
  bool complete = false;
  bool completeAppCloseInProgress = false;
  // When true, the callback closes the connection from inside its own SHUTDOWN_COMPLETE event.
  bool closeInShutdownComplete = false;
  QUIC_STATUS transportStatus = 0;
  std::string alpn;
  // Called without m held, so the hook may call the API or lock this recorder without deadlocking
  // on m.
  std::function<void(QUIC_CONNECTION_EVENT*)> onPeerStream;
  // Set to 0 when sending is disabled, so 0 means no datagram may be sent.
  uint16_t datagramMax = 0;
  bool datagramStateSeen = false;
  std::vector<std::string> datagramsReceived;
  // Each DATAGRAM_SEND_STATE_CHANGED: the send's context and its new state.
  std::vector<std::pair<uintptr_t, QUIC_DATAGRAM_SEND_STATE>> datagramStates;
  // Flags any event that reaches the callback after SHUTDOWN_COMPLETE has been recorded.
  bool eventAfterComplete = false;
  bool resumed = false;         // CONNECTED.SessionResumed
  std::vector<uint8_t> ticket;  // the latest RESUMPTION_TICKET_RECEIVED

  // Records each event under m, except the PEER_STREAM_STARTED hook, which runs unlocked. It
  // notifies waiters after every event and always returns success.
  static QUIC_STATUS QUIC_API callback(HQUIC h, void* ctx, QUIC_CONNECTION_EVENT* ev) {
    auto* self = static_cast<ClientConn*>(ctx);
    std::unique_lock<std::mutex> lock(self->m);
    if (self->complete) self->eventAfterComplete = true;
    switch (ev->Type) {
      case QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED:
        self->datagramStateSeen = true;
        self->datagramMax =
            ev->DATAGRAM_STATE_CHANGED.SendEnabled ? ev->DATAGRAM_STATE_CHANGED.MaxSendLength : 0;
        break;
      case QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED:
        // Copies the datagram's bytes into an owned string, so the recording stays readable after
        // the event returns.
        self->datagramsReceived.emplace_back(
            reinterpret_cast<const char*>(ev->DATAGRAM_RECEIVED.Buffer->Buffer),
            ev->DATAGRAM_RECEIVED.Buffer->Length);
        break;
      case QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED:
        self->datagramStates.emplace_back(
            reinterpret_cast<uintptr_t>(ev->DATAGRAM_SEND_STATE_CHANGED.ClientContext),
            ev->DATAGRAM_SEND_STATE_CHANGED.State);
        break;
      case QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED:
        // Replaces any earlier ticket, so only the most recent one is kept.
        self->ticket.assign(ev->RESUMPTION_TICKET_RECEIVED.ResumptionTicket,
                            ev->RESUMPTION_TICKET_RECEIVED.ResumptionTicket +
                                ev->RESUMPTION_TICKET_RECEIVED.ResumptionTicketLength);
        break;
      case QUIC_CONNECTION_EVENT_CONNECTED:
        self->connected = true;
        self->resumed = ev->CONNECTED.SessionResumed != 0;
        self->alpn.assign(reinterpret_cast<const char*>(ev->CONNECTED.NegotiatedAlpn),
                          ev->CONNECTED.NegotiatedAlpnLength);
        break;
      case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
        self->transportShutdown = true;
        self->transportStatus = ev->SHUTDOWN_INITIATED_BY_TRANSPORT.Status;
        break;
      case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
        self->peerShutdown = true;
        self->peerErrorCode = ev->SHUTDOWN_INITIATED_BY_PEER.ErrorCode;
        break;
      case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED:
        if (self->onPeerStream) {
          // The lock is released around the hook and taken again before break, because the code
          // after the switch needs m for the notify.
          lock.unlock();
          self->onPeerStream(ev);
          lock.lock();
        }
        break;
      case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
        self->complete = true;
        self->completeAppCloseInProgress = ev->SHUTDOWN_COMPLETE.AppCloseInProgress;
        self->completePeerAcknowledged = ev->SHUTDOWN_COMPLETE.PeerAcknowledgedShutdown;
        // Skips the close when AppCloseInProgress is set, because the application is already
        // closing the connection. Nulling handle keeps TearDown from closing it a second time.
        if (self->closeInShutdownComplete && !ev->SHUTDOWN_COMPLETE.AppCloseInProgress) {
          self->api->ConnectionClose(h);
          self->handle = nullptr;
        }
        break;
      default:
        break;
    }
    self->cv.notify_all();
    return QUIC_STATUS_SUCCESS;
  }

  // Waits under m for up to ms milliseconds, 10 s by default, and returns the predicate's last
  // value, so false means a timeout. The predicate runs with m held.
  bool waitFor(const std::function<bool()>& pred, int ms = 10000) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
};

// Records one stream's events: bytes received, completions, shutdowns.
struct ClientStream {
  const QUIC_API_TABLE* api = nullptr;
  HQUIC handle = nullptr;
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint8_t> received;
  uint64_t receivedCount = 0;
  // When false, only receivedCount grows; received stays empty.
  bool keepBytes = true;
  bool peerSendShutdown = false;
  bool peerSendAborted = false;
  bool peerReceiveAborted = false;
  bool shutdownComplete = false;
  int sendComplete = 0;
  int sendCanceled = 0;
  std::vector<void*> completedContexts;
  // What RECEIVE returns; the bytes are recorded at their offset, so bytes
  // delivered again (after a partial completion) land where they were.
  QUIC_STATUS receiveResult = QUIC_STATUS_SUCCESS;
  // Counts RECEIVE events; receiveOffsets keeps each event's starting offset in arrival order.
  int receiveEvents = 0;
  std::vector<uint64_t> receiveOffsets;
  // Close-from-handler cases.
  int closeOn = -1;  // a QUIC_STREAM_EVENT_TYPE, or -1 for none
  // Makes sure StreamClose is called at most once, even when the chosen event type is delivered
  // again.
  bool closedInHandler = false;
  bool closeReturned = false;  // StreamClose (called in a handler) has returned
  // Counts events that arrive after closeReturned is set; the tests expect this to stay 0.
  int eventsAfterClose = 0;
  // Runs before m is taken, so the hook may call the API, including closes that re-enter this
  // callback.
  std::function<void(ClientStream*, QUIC_STREAM_EVENT*)> extra;

  // Dispatches the extra hook, records the event under m, and returns receiveResult for RECEIVE
  // events and success for all others. When the event type matches closeOn, it closes the stream
  // after dropping the lock.
  static QUIC_STATUS QUIC_API callback(HQUIC h, void* ctx, QUIC_STREAM_EVENT* ev) {
    auto* self = static_cast<ClientStream*>(ctx);
    if (self->extra) self->extra(self, ev);
    std::unique_lock<std::mutex> lock(self->m);
    if (self->closeReturned) self->eventsAfterClose++;
    QUIC_STATUS result = QUIC_STATUS_SUCCESS;
    switch (ev->Type) {
      case QUIC_STREAM_EVENT_RECEIVE: {
        ++self->receiveEvents;
        result = self->receiveResult;
        self->receiveOffsets.push_back(ev->RECEIVE.AbsoluteOffset);
        uint64_t at = ev->RECEIVE.AbsoluteOffset;
        for (uint32_t i = 0; i < ev->RECEIVE.BufferCount; ++i) {
          const QUIC_BUFFER& b = ev->RECEIVE.Buffers[i];
          if (self->keepBytes) {
            // Grows received to end at this buffer's last byte. For example, 4 bytes at offset 10
            // on an empty vector resize it to 14, with bytes 0 to 9 zero until they arrive.
            if (self->received.size() < at + b.Length) self->received.resize(at + b.Length);
            std::copy(b.Buffer, b.Buffer + b.Length, self->received.begin() + long(at));
          }
          at += b.Length;
          // Counts every delivered byte, so bytes delivered again are counted again even though
          // received holds them only once.
          self->receivedCount += b.Length;
        }
        break;
      }
      case QUIC_STREAM_EVENT_SEND_COMPLETE:
        self->sendComplete++;
        if (ev->SEND_COMPLETE.Canceled) self->sendCanceled++;
        self->completedContexts.push_back(ev->SEND_COMPLETE.ClientContext);
        break;
      case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
        self->peerSendShutdown = true;
        break;
      case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
        self->peerSendAborted = true;
        break;
      case QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED:
        self->peerReceiveAborted = true;
        break;
      case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
        self->shutdownComplete = true;
        break;
      default:
        break;
    }
    // The event type is compared as an int because closeOn uses -1 for none.
    const bool close = int(ev->Type) == self->closeOn && !self->closedInHandler;
    if (close) self->closedInHandler = true;
    self->cv.notify_all();
    // The lock must be released first: StreamClose re-enters this callback, which locks m.
    lock.unlock();
    // StreamClose delivers the stream's last event into this handler again.
    if (close) {
      self->api->StreamClose(h);
      lock.lock();
      self->closeReturned = true;
    }
    return result;
  }

  bool waitFor(const std::function<bool()>& pred, int ms = 10000) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
};

// Every field is optional; a zero or false value leaves the engine's setting untouched.
struct ClientOptions {
  std::vector<std::string> alpns{"h3-29", "hq-29", "h3", "h2", "player"};
  bool validate = false;
  bool caFile = false;
  uint32_t keepAliveMs = 0;
  // The number of bidirectional streams the peer may open; 0 leaves the default.
  uint16_t peerBidi = 0;
  uint64_t idleTimeoutMs = 0;  // 0: the engine's default
  bool datagrams = false;      // offer DATAGRAM frames
  // Runs between ConnectionOpen and ConnectionStart (a ticket to set,
  // streams to start and send on before the handshake).
  std::function<void(ClientConn&)> beforeStart;
};

class EngineTest : public ::testing::Test {
 protected:
  // ASSERT_EQ returns from SetUp on failure, so later steps never run without an API table.
  void SetUp() override {
    ASSERT_EQ(MsQuicOpenVersion(QUIC_API_VERSION_2, reinterpret_cast<const void**>(&api_)),
              QUIC_STATUS_SUCCESS);
    QUIC_REGISTRATION_CONFIG rc{"engine-test", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
    ASSERT_EQ(api_->RegistrationOpen(&rc, &reg_), QUIC_STATUS_SUCCESS);
  }

  // Closes connections first, then configurations, then the server, the registration and finally
  // the API table. Streams in streams_ are not closed here.
  void TearDown() override {
    for (auto& c : conns_) {
      if (c->handle) api_->ConnectionClose(c->handle);
    }
    for (auto& c : configs_) api_->ConfigurationClose(c);
    server_.reset();
    api_->RegistrationClose(reg_);
    MsQuicClose(api_);
  }

  // Supplies the shared test certificate when no certificate file is set. The default onAccepted
  // overwrites accepted_, so an unread earlier connection is lost.
  TestServer& startServer(TestServer::Options o = {}) {
    if (o.certFile.empty()) {
      o.certFile = certs().serverCert;
      o.keyFile = certs().serverKey;
    }
    if (!o.onAccepted) o.onAccepted = [this](HQUIC h) { accepted_.store(h); };
    server_ = std::make_unique<TestServer>(std::move(o));
    EXPECT_TRUE(server_->ok());
    return *server_;
  }

  // Sets only the settings whose options are nonzero and flags each one in IsSet. The
  // configuration is kept in configs_ for TearDown to close.
  HQUIC clientConfig(const ClientOptions& o) {
    std::vector<std::string> names = o.alpns;
    std::vector<QUIC_BUFFER> alpns = alpnBuffers(names);
    QUIC_SETTINGS s{};
    if (o.keepAliveMs) {
      s.IsSet.KeepAliveIntervalMs = 1;
      s.KeepAliveIntervalMs = o.keepAliveMs;
    }
    if (o.peerBidi) {
      s.IsSet.PeerBidiStreamCount = 1;
      s.PeerBidiStreamCount = o.peerBidi;
    }
    if (o.idleTimeoutMs) {
      s.IsSet.IdleTimeoutMs = 1;
      s.IdleTimeoutMs = o.idleTimeoutMs;
    }
    if (o.datagrams) {
      s.IsSet.DatagramReceiveEnabled = 1;
      s.DatagramReceiveEnabled = 1;
    }
    HQUIC cfg = nullptr;
    EXPECT_EQ(api_->ConfigurationOpen(reg_, alpns.data(), static_cast<uint32_t>(alpns.size()), &s,
                                      sizeof(s), nullptr, &cfg),
              QUIC_STATUS_SUCCESS);
    QUIC_CREDENTIAL_CONFIG cred{};
    cred.Type = QUIC_CREDENTIAL_TYPE_NONE;
    cred.Flags = QUIC_CREDENTIAL_FLAG_CLIENT;
    // Without validate, certificate checks are turned off; caFile adds the shared CA file on top.
    if (!o.validate)
      cred.Flags = static_cast<QUIC_CREDENTIAL_FLAGS>(
          cred.Flags | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION);
    if (o.caFile) {
      cred.Flags = static_cast<QUIC_CREDENTIAL_FLAGS>(cred.Flags |
                                                      QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE);
      // The string belongs to the process-wide static TestCerts, so the pointer stays valid.
      cred.CaCertificateFile = certs().caCert.c_str();
    }
    EXPECT_EQ(api_->ConfigurationLoadCredential(cfg, &cred), QUIC_STATUS_SUCCESS);
    configs_.push_back(cfg);
    return cfg;
  }

  // The recorder lives in a unique_ptr, so the returned reference stays valid as conns_ grows.
  // expect lets a test require a failing status from ConnectionStart.
  ClientConn& connect(const ClientOptions& o = ClientOptions(), const char* host = "127.0.0.1",
                      uint16_t port = 0, QUIC_STATUS expect = QUIC_STATUS_SUCCESS) {
    HQUIC cfg = clientConfig(o);
    conns_.push_back(std::make_unique<ClientConn>());
    ClientConn& c = *conns_.back();
    c.api = api_;
    EXPECT_EQ(api_->ConnectionOpen(reg_, ClientConn::callback, &c, &c.handle), QUIC_STATUS_SUCCESS);
    if (o.beforeStart) o.beforeStart(c);
    // A port of 0 means the running server's port, or 0 when there is no server; for example,
    // connect(o, host, 4433) ignores the server.
    uint16_t p = port ? port : (server_ ? server_->port() : 0);
    EXPECT_EQ(api_->ConnectionStart(c.handle, cfg, QUIC_ADDRESS_FAMILY_UNSPEC, host, p), expect);
    return c;
  }

  // Also stops waiting on complete, so a failed handshake ends the wait at once instead of after
  // 10 s; the second check then reports the failure.
  ClientConn& connected(const ClientOptions& o = ClientOptions(), const char* host = "127.0.0.1") {
    ClientConn& c = connect(o, host);
    EXPECT_TRUE(c.waitFor([&] { return c.connected || c.complete; }));
    EXPECT_TRUE(c.connected);
    return c;
  }

  // The server's handle of the connection it accepted since the last call;
  // null when none came within ten seconds. Open until that connection's
  // SHUTDOWN_COMPLETE.
  HQUIC acceptedConnection() {
    // Polls once a millisecond for up to 10000 tries. The exchange clears the slot, so the next
    // call waits for a newer connection.
    for (int i = 0; i < 10000 && accepted_.load() == nullptr; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return accepted_.exchange(nullptr);
  }

  // Opens a stream with the recorder as its context.
  ClientStream& openStream(ClientConn& c) {
    // The recorder stays owned by the fixture; the stream handle is left to the test to close.
    streams_.push_back(std::make_unique<ClientStream>());
    ClientStream& s = *streams_.back();
    s.api = api_;
    EXPECT_EQ(api_->StreamOpen(c.handle, QUIC_STREAM_OPEN_FLAG_NONE, ClientStream::callback, &s,
                               &s.handle),
              QUIC_STATUS_SUCCESS);
    return s;
  }

  // The buffer points into v, so v must outlive every send that uses it; the size is narrowed to
  // 32 bits.
  static QUIC_BUFFER buffer(std::vector<uint8_t>& v) {
    return {static_cast<uint32_t>(v.size()), v.data()};
  }

  const QUIC_API_TABLE* api_ = nullptr;
  HQUIC reg_ = nullptr;
  std::unique_ptr<TestServer> server_;
  // Atomic because the server's loop writes it while the test thread polls and clears it.
  std::atomic<HQUIC> accepted_{nullptr};
  std::vector<HQUIC> configs_;
  std::vector<std::unique_ptr<ClientConn>> conns_;
  std::vector<std::unique_ptr<ClientStream>> streams_;
};

// Copies the string's characters, with no terminating zero.
inline std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace tavo::test
