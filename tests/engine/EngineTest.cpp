// The engine's client against the test listener on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "QuicApi.h"

using namespace tavo::test;

namespace {

TEST(EngineOpen, OnlyVersionTwoIsOffered) {
  const void* api = nullptr;
  EXPECT_EQ(MsQuicOpenVersion(1, &api), QUIC_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(api, nullptr);
  EXPECT_EQ(MsQuicOpenVersion(QUIC_API_VERSION_2, nullptr), QUIC_STATUS_INVALID_PARAMETER);
  ASSERT_EQ(MsQuicOpenVersion(QUIC_API_VERSION_2, &api), QUIC_STATUS_SUCCESS);
  MsQuicClose(api);
  MsQuicClose(nullptr);
}

// Each call hands the engine one bad argument: a null registration, a null callback, a
// registration where StreamOpen needs a connection, and an ALPN list whose only entry has zero
// length. Every one must return INVALID_PARAMETER instead of acting on it.
TEST_F(EngineTest, MisuseIsRefusedNotFollowed) {
  HQUIC h = nullptr;
  EXPECT_EQ(api_->ConnectionOpen(nullptr, ClientConn::callback, nullptr, &h),
            QUIC_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(api_->ConnectionOpen(reg_, nullptr, nullptr, &h), QUIC_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(api_->StreamOpen(reg_, QUIC_STREAM_OPEN_FLAG_NONE, ClientStream::callback, nullptr, &h),
            QUIC_STATUS_INVALID_PARAMETER);
  QUIC_BUFFER empty{0, nullptr};
  HQUIC cfg;
  EXPECT_EQ(api_->ConfigurationOpen(reg_, &empty, 1, nullptr, 0, nullptr, &cfg),
            QUIC_STATUS_INVALID_PARAMETER);
  // A stream that was never started takes no plain send.
  startServer();
  ClientConn& c = connected();
  ClientStream& s = openStream(c);
  auto data = bytesOf("x");
  QUIC_BUFFER b = buffer(data);
  EXPECT_EQ(api_->StreamSend(s.handle, &b, 1, QUIC_SEND_FLAG_NONE, nullptr),
            QUIC_STATUS_INVALID_STATE);
  // After StreamClose the same handle value is passed again. The expected answer is
  // INVALID_PARAMETER, because the handle no longer names a stream, rather than the INVALID_STATE
  // that the unstarted but open stream gave above.
  api_->StreamClose(s.handle);
  EXPECT_EQ(api_->StreamSend(s.handle, &b, 1, QUIC_SEND_FLAG_START, nullptr),
            QUIC_STATUS_INVALID_PARAMETER);
}

// Accepts every listener event and does nothing, so the two listeners below need no context and no
// state.
QUIC_STATUS QUIC_API ignoreListenerEvent(HQUIC, void*, QUIC_LISTENER_EVENT*) {
  return QUIC_STATUS_SUCCESS;
}

// Counts the open descriptors among 0..4095 by asking fcntl for each one's flags; a descriptor
// that is not open makes F_GETFD return -1. Descriptors at 4096 or above are not counted, so only
// a difference between two calls is meaningful.
size_t openDescriptors() {
  size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

// A start that fails (the port is taken) keeps no socket, however often the
// listener tries again, and a later start on a free port still works.
TEST_F(EngineTest, AListenerStartThatFailsKeepsNoSocket) {
  // The holder starts with a null address, which binds a port the engine picks; that address is
  // then read back and used as the one already taken for the second listener.
  HQUIC holder = nullptr, listener = nullptr;
  ASSERT_EQ(api_->ListenerOpen(reg_, ignoreListenerEvent, nullptr, &holder), QUIC_STATUS_SUCCESS);
  ASSERT_EQ(api_->ListenerOpen(reg_, ignoreListenerEvent, nullptr, &listener), QUIC_STATUS_SUCCESS);
  auto alpn = bytesOf("tavo");
  QUIC_BUFFER alpnBuffer = buffer(alpn);
  ASSERT_EQ(api_->ListenerStart(holder, &alpnBuffer, 1, nullptr), QUIC_STATUS_SUCCESS);
  QUIC_ADDR taken{};
  uint32_t length = sizeof(taken);
  ASSERT_EQ(api_->GetParam(holder, QUIC_PARAM_LISTENER_LOCAL_ADDRESS, &length, &taken),
            QUIC_STATUS_SUCCESS);

  // The baseline is taken after the holder started, so the holder's socket is in every count.
  // Three refused starts must leave the count at the baseline, and the one successful start must
  // raise it by exactly one.
  const size_t before = openDescriptors();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(api_->ListenerStart(listener, &alpnBuffer, 1, &taken), QUIC_STATUS_ADDRESS_IN_USE);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(api_->ListenerStart(listener, &alpnBuffer, 1, nullptr), QUIC_STATUS_SUCCESS);
  EXPECT_EQ(openDescriptors(), before + 1);
  api_->ListenerClose(listener);
  api_->ListenerClose(holder);
}

// The server lists cg, player, kinect in that order, and the first client shares only player with
// it. The second client offers player before cg but gets cg, because cg comes first in the
// server's list: the server's order decides, not the client's.
TEST_F(EngineTest, HandshakeChoosesTheServersPreferredAlpnAmongOffered) {
  TestServer::Options o;
  o.alpns = {"cg", "player", "kinect"};
  startServer(o);
  ClientOptions co;
  co.alpns = {"h3-29", "hq-29", "h3", "h2", "player"};
  ClientConn& c = connected(co, "localhost");
  EXPECT_EQ(c.alpn, "player");
  // The server's counters change on the engine's threads, so the test waits on them instead of
  // reading them once.
  EXPECT_TRUE(server_->waitFor([&] { return server_->connected.load() == 1; }));
  EXPECT_EQ(server_->lastAlpn(), "player");
  // The host name given to connected must reach the server as the connection's server name.
  EXPECT_EQ(server_->lastServerName(), "localhost");

  ClientOptions both;
  both.alpns = {"player", "cg"};
  ClientConn& c2 = connected(both);
  EXPECT_EQ(c2.alpn, "cg");
}

// A client whose ALPNs share nothing with the server's must fail the handshake with
// ALPN_NEG_FAILURE. The server must never count the connection as accepted.
TEST_F(EngineTest, ClientOfferingNoKnownAlpnIsRefused) {
  startServer();
  ClientOptions co;
  co.alpns = {"h3", "h2"};
  // connect is used here rather than connected because the handshake is expected to fail; the test
  // waits for complete itself.
  ClientConn& c = connect(co);
  ASSERT_TRUE(c.waitFor([&] { return c.complete; }));
  EXPECT_FALSE(c.connected);
  EXPECT_TRUE(c.transportShutdown);
  EXPECT_EQ(c.transportStatus, QUIC_STATUS_ALPN_NEG_FAILURE);
  EXPECT_EQ(server_->accepted.load(), 0);
}

// One row of the certificate table. name becomes the test's suffix, validate and caFile set the
// client's checking, host is the name the client connects with, and accepted is the expected
// outcome.
struct CertCase {
  const char* name;
  bool validate;
  bool caFile;
  const char* host;
  int serverCert;  // 0: CA-signed localhost, 1: CA-signed other name, 2: self-signed
  bool accepted;
};

class EngineCertTest : public EngineTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(EngineCertTest, ServerCertificateIsCheckedAsConfigured) {
  const CertCase& cc = GetParam();
  TestServer::Options o;
  // Rows are indexed by serverCert, and each row holds the certificate and its key. For example,
  // serverCert 1 starts the server with the CA-signed certificate issued for another name.
  const std::string* files[3][2] = {{&certs().serverCert, &certs().serverKey},
                                    {&certs().otherNameCert, &certs().otherNameKey},
                                    {&certs().selfSignedCert, &certs().selfSignedKey}};
  o.certFile = *files[cc.serverCert][0];
  o.keyFile = *files[cc.serverCert][1];
  startServer(o);
  ClientOptions co;
  co.validate = cc.validate;
  co.caFile = cc.caFile;
  ClientConn& c = connect(co, cc.host);
  // A rejected connection never sets connected, so the wait also ends on complete. On a mismatch
  // the transport status is printed in hex.
  ASSERT_TRUE(c.waitFor([&] { return c.connected || c.complete; }));
  EXPECT_EQ(c.connected, cc.accepted) << std::hex << c.transportStatus;
  if (!cc.accepted) {
    ASSERT_TRUE(c.waitFor([&] { return c.complete; }));
    EXPECT_TRUE(c.transportShutdown);
    // A rejection may be reported either as a bad certificate or as an untrusted root, so either
    // status passes.
    EXPECT_TRUE(c.transportStatus == QUIC_STATUS_BAD_CERTIFICATE ||
                c.transportStatus == QUIC_STATUS_CERT_UNTRUSTED_ROOT)
        << std::hex << c.transportStatus;
  }
}

// Rows one to three are accepted: no validation at all, or the CA file with the matching
// certificate, reached by name or by 127.0.0.1. The rest are rejected: with validation on and no
// CA file, both the self-signed certificate and the CA-signed one fail. With the CA file, a
// certificate issued for another name still fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineCertTest,
    ::testing::Values(CertCase{"NoValidationAcceptsSelfSigned", false, false, "localhost", 2, true},
                      CertCase{"CaFileTrustsItsServer", true, true, "localhost", 0, true},
                      CertCase{"CaFileTrustsItsServerByIp", true, true, "127.0.0.1", 0, true},
                      CertCase{"UntrustedSelfSignedRejected", true, false, "localhost", 2, false},
                      CertCase{"UnknownCaRejected", true, false, "localhost", 0, false},
                      CertCase{"WrongHostNameRejected", true, true, "localhost", 1, false}),
    [](const ::testing::TestParamInfo<CertCase>& i) { return std::string(i.param.name); });

// Two sends on the echo server, the first starting the stream and the second ending it with FIN.
// Each send must complete exactly once, in order, with its own context pointer handed back. The
// stream id becomes readable only once the stream has started.
TEST_F(EngineTest, EchoStreamRoundTripsWithFinAndCompletesEachSendOnce) {
  startServer();
  ClientConn& c = connected();
  ClientStream& s = openStream(c);
  QUIC_UINT62 id = 99;
  uint32_t idLength = sizeof id;
  EXPECT_EQ(api_->GetParam(s.handle, QUIC_PARAM_STREAM_ID, &idLength, &id),
            QUIC_STATUS_INVALID_STATE);  // not started yet
  auto a = bytesOf("vid_");
  auto b = bytesOf("hello world");
  QUIC_BUFFER ba = buffer(a), bb = buffer(b);
  int ctxA = 0, ctxB = 0;
  EXPECT_TRUE(QUIC_SUCCEEDED(api_->StreamSend(s.handle, &ba, 1, QUIC_SEND_FLAG_START, &ctxA)));
  EXPECT_TRUE(QUIC_SUCCEEDED(api_->StreamSend(s.handle, &bb, 1, QUIC_SEND_FLAG_FIN, &ctxB)));
  ASSERT_TRUE(s.waitFor([&] { return s.shutdownComplete; }));
  EXPECT_EQ(std::string(s.received.begin(), s.received.end()), "vid_hello world");
  EXPECT_TRUE(s.peerSendShutdown);
  EXPECT_EQ(s.sendComplete, 2);
  EXPECT_EQ(s.sendCanceled, 0);
  // Completion order is checked by address: &ctxA must come back before &ctxB.
  EXPECT_EQ(s.completedContexts, (std::vector<void*>{&ctxA, &ctxB}));
  ASSERT_EQ(api_->GetParam(s.handle, QUIC_PARAM_STREAM_ID, &idLength, &id), QUIC_STATUS_SUCCESS);
  EXPECT_EQ(id, 0u);  // the client's first bidirectional stream
  // A send after FIN is refused at once and never completes.
  EXPECT_EQ(api_->StreamSend(s.handle, &ba, 1, QUIC_SEND_FLAG_NONE, nullptr),
            QUIC_STATUS_INVALID_STATE);
  api_->StreamClose(s.handle);
  EXPECT_EQ(s.sendComplete, 2);
}

// Stream priority is accepted only as a 2-byte value set on a stream. The same 0xC000 passed in 4
// bytes is refused, and so is a priority or a receive toggle aimed at a connection handle. After
// those refusals the stream still round-trips its bytes.
TEST_F(EngineTest, APriorityIsTakenOnlyAsAStreamsUint16) {
  startServer();
  ClientConn& c = connected();
  ClientStream& s = openStream(c);
  const uint16_t high = 0xC000;
  const uint32_t wide = 0xC000;
  EXPECT_EQ(api_->SetParam(s.handle, QUIC_PARAM_STREAM_PRIORITY, sizeof high, &high),
            QUIC_STATUS_SUCCESS);
  EXPECT_EQ(api_->SetParam(s.handle, QUIC_PARAM_STREAM_PRIORITY, sizeof wide, &wide),
            QUIC_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(api_->SetParam(c.handle, QUIC_PARAM_STREAM_PRIORITY, sizeof high, &high),
            QUIC_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(api_->StreamReceiveSetEnabled(c.handle, 0), QUIC_STATUS_INVALID_PARAMETER);
  auto a = bytesOf("imu_");
  QUIC_BUFFER ba = buffer(a);
  EXPECT_TRUE(QUIC_SUCCEEDED(
      api_->StreamSend(s.handle, &ba, 1, QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN, nullptr)));
  ASSERT_TRUE(s.waitFor([&] { return s.shutdownComplete; }));
  EXPECT_EQ(std::string(s.received.begin(), s.received.end()), "imu_");
  api_->StreamClose(s.handle);
}

// A RECEIVE left pending holds every later byte (and the FIN) until
// StreamReceiveComplete; a partial completion waits for
// StreamReceiveSetEnabled(TRUE), which delivers again from the first byte
// not consumed; a disabled stream holds its bytes until enabled.
TEST_F(EngineTest, PendingOrDisabledReceivesHoldTheirBytesUntilCompletedOrEnabled) {
  startServer();  // echo
  ClientConn& c = connected();
  ClientStream& s = openStream(c);
  // A negative check over a fixed window: after 150 ms it holds only if no RECEIVE beyond the
  // given count arrived and the FIN was not reported either.
  auto quiet = [&](int events) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::lock_guard<std::mutex> lock(s.m);
    return s.receiveEvents == events && !s.peerSendShutdown;
  };
  s.receiveResult = QUIC_STATUS_PENDING;
  auto first = bytesOf("pending-0123456789");
  auto second = bytesOf("-second");
  auto third = bytesOf("-third");
  QUIC_BUFFER b1 = buffer(first), b2 = buffer(second), b3 = buffer(third);
  ASSERT_TRUE(QUIC_SUCCEEDED(api_->StreamSend(s.handle, &b1, 1, QUIC_SEND_FLAG_START, nullptr)));
  ASSERT_TRUE(s.waitFor([&] { return s.receiveEvents == 1; }));
  ASSERT_TRUE(QUIC_SUCCEEDED(api_->StreamSend(s.handle, &b2, 1, QUIC_SEND_FLAG_NONE, nullptr)));
  EXPECT_TRUE(quiet(1)) << "a RECEIVE came while one was pending";
  {
    std::lock_guard<std::mutex> lock(s.m);
    // Changed under s.m, the lock the other reads of this stream's state take, so the next RECEIVE
    // is consumed in full.
    s.receiveResult = QUIC_STATUS_SUCCESS;
  }
  api_->StreamReceiveComplete(s.handle, 3);
  EXPECT_TRUE(quiet(1)) << "a RECEIVE came after a partial completion";
  EXPECT_EQ(api_->StreamReceiveSetEnabled(s.handle, 1), QUIC_STATUS_SUCCESS);
  const std::string both = "pending-0123456789-second";
  ASSERT_TRUE(s.waitFor([&] { return s.received.size() == both.size(); }));
  {
    std::lock_guard<std::mutex> lock(s.m);
    EXPECT_EQ(std::string(s.received.begin(), s.received.end()), both);
    ASSERT_GE(s.receiveOffsets.size(), 2u);
    EXPECT_EQ(s.receiveOffsets[1], 3u);  // again from the first byte not consumed
  }
  // The event count is taken before receive is disabled, so quiet(events) proves that neither the
  // third send nor its FIN was delivered while disabled.
  int events = 0;
  {
    std::lock_guard<std::mutex> lock(s.m);
    events = s.receiveEvents;
  }
  EXPECT_EQ(api_->StreamReceiveSetEnabled(s.handle, 0), QUIC_STATUS_SUCCESS);
  ASSERT_TRUE(QUIC_SUCCEEDED(api_->StreamSend(s.handle, &b3, 1, QUIC_SEND_FLAG_FIN, nullptr)));
  EXPECT_TRUE(quiet(events)) << "a disabled stream delivered";
  EXPECT_EQ(api_->StreamReceiveSetEnabled(s.handle, 1), QUIC_STATUS_SUCCESS);
  ASSERT_TRUE(s.waitFor([&] { return s.peerSendShutdown; }))
      << std::string(s.received.begin(), s.received.end()) << " " << s.receiveEvents;
  EXPECT_EQ(std::string(s.received.begin(), s.received.end()), both + "-third");
  ASSERT_TRUE(s.waitFor([&] { return s.shutdownComplete; }));
  api_->StreamClose(s.handle);
}

// An abort on the echo server. A code of 2^62 must be refused for a stream, and it is also passed
// to ConnectionShutdown. That call returns nothing, so its check is that the connection still
// carries the valid abort with code 3 that follows.
TEST_F(EngineTest, AbortedStreamReportsResetsAndCancelsPendingSends) {
  startServer();
  ClientConn& c = connected();
  ClientStream& s = openStream(c);
  auto a = bytesOf("abcd");
  QUIC_BUFFER ba = buffer(a);
  EXPECT_TRUE(QUIC_SUCCEEDED(api_->StreamSend(s.handle, &ba, 1, QUIC_SEND_FLAG_START, nullptr)));
  ASSERT_TRUE(s.waitFor([&] { return s.receivedCount == 4; }));
  // Codes past 2^62 - 1 fit no QUIC varint: refused, or ngtcp2 would abort
  // the process framing them.
  constexpr QUIC_UINT62 kTooLarge = QUIC_UINT62{1} << 62;
  EXPECT_EQ(api_->StreamShutdown(s.handle, QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND, kTooLarge),
            QUIC_STATUS_INVALID_PARAMETER);
  api_->ConnectionShutdown(c.handle, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, kTooLarge);
  EXPECT_EQ(api_->StreamShutdown(s.handle, QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND, 3),
            QUIC_STATUS_SUCCESS);
  // The stream must end, the server must see exactly one reset, the client must see the echo
  // side's reset back, and the single "abcd" send must be reported once.
  ASSERT_TRUE(s.waitFor([&] { return s.shutdownComplete; }));
  EXPECT_TRUE(server_->waitFor([&] { return server_->peerSendAborted.load() == 1; }));
  // The echo side answers a reset with both resets.
  EXPECT_TRUE(s.peerSendAborted);
  EXPECT_EQ(s.sendComplete, 1);
  api_->StreamClose(s.handle);
}

// Four sends of the same 8 MiB buffer queue 32 MiB, and the stream is closed at once without a
// shutdown. The counts are read right after StreamClose without waiting, so all four completions
// and SHUTDOWN_COMPLETE must have been delivered before it returned.
TEST_F(EngineTest, CloseWithoutShutdownCancelsQueuedSendsBeforeReturning) {
  startServer();
  ClientConn& c = connected();
  ClientStream& s = openStream(c);
  std::vector<uint8_t> big(8 << 20, 0x5a);
  QUIC_BUFFER b = buffer(big);
  int n = 0;
  for (int i = 0; i < 4; ++i)
    if (QUIC_SUCCEEDED(api_->StreamSend(s.handle, &b, 1, QUIC_SEND_FLAG_START, nullptr))) ++n;
  EXPECT_EQ(n, 4);
  api_->StreamClose(s.handle);
  std::lock_guard<std::mutex> lock(s.m);
  EXPECT_EQ(s.sendComplete, 4);
  EXPECT_TRUE(s.shutdownComplete);
}

// The engine reads the application's buffers until the peer acknowledged
// them, and a close hands them back: a close after a graceful shutdown keeps
// the FIN when every byte is acknowledged, and otherwise resets the stream,
// completing the sends not acknowledged as canceled, each exactly once.
TEST_F(EngineTest, CloseAfterGracefulShutdownKeepsAcknowledgedBytesAndResetsTheRest) {
  TestServer::Options o;
  o.mode = TestServer::Mode::Sink;
  startServer(o);
  ClientConn& c = connected();
  std::vector<uint8_t> chunk(1 << 20, 0x33);
  QUIC_BUFFER b = buffer(chunk);
  constexpr int kSends = 12;

  ClientStream& acked = openStream(c);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(
        QUIC_SUCCEEDED(api_->StreamSend(acked.handle, &b, 1, QUIC_SEND_FLAG_START, nullptr)));
  ASSERT_TRUE(acked.waitFor([&] { return acked.sendComplete == 3; }));
  EXPECT_EQ(api_->StreamShutdown(acked.handle, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0),
            QUIC_STATUS_SUCCESS);
  api_->StreamClose(acked.handle);
  ASSERT_TRUE(server_->waitFor([&] { return server_->streamsFinished.load() == 1; }));
  EXPECT_EQ(server_->sinkTotal.load(), uint64_t(3) << 20);
  EXPECT_EQ(server_->peerSendAborted.load(), 0);

  // The second stream queues 12 MiB and closes right after its graceful shutdown. The server's
  // reset count goes from 0 to 1, so that reset belongs to this stream.
  ClientStream& s = openStream(c);
  for (int i = 0; i < kSends; ++i)
    ASSERT_TRUE(QUIC_SUCCEEDED(api_->StreamSend(s.handle, &b, 1, QUIC_SEND_FLAG_START, nullptr)));
  EXPECT_EQ(api_->StreamShutdown(s.handle, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0),
            QUIC_STATUS_SUCCESS);
  api_->StreamClose(s.handle);
  {
    std::lock_guard<std::mutex> lock(s.m);
    EXPECT_EQ(s.sendComplete, kSends);  // every send told once, before the close returned
    EXPECT_GT(s.sendCanceled, 0);       // 12 MiB are not acknowledged at once
  }
  EXPECT_TRUE(server_->waitFor([&] { return server_->peerSendAborted.load() == 1; }));
}

// In push mode the server opens three bidirectional streams of 200000 bytes each; peerBidi 10 lets
// the client accept them. The connection is built by hand, not through connected, so that
// onPeerStream is in place before ConnectionOpen. The connection sits in conns_ alongside the
// fixture's other connections.
TEST_F(EngineTest, PeerStartedStreamsDeliverTheirBytes) {
  TestServer::Options o;
  o.mode = TestServer::Mode::Push;
  o.pushStreams = 3;
  o.pushBytes = 200000;
  startServer(o);
  std::mutex m;
  std::vector<std::unique_ptr<ClientStream>> pushed;
  std::vector<QUIC_UINT62> peerIds;  // under m
  ClientOptions co;
  co.peerBidi = 10;
  HQUIC cfg = clientConfig(co);
  conns_.push_back(std::make_unique<ClientConn>());
  ClientConn& c = *conns_.back();
  c.api = api_;
  // Runs on the engine's thread for each stream the server starts. It wraps the stream in a
  // ClientStream, records its id under m, and binds the stream's callback to that wrapper before
  // returning.
  c.onPeerStream = [&](QUIC_CONNECTION_EVENT* ev) {
    std::lock_guard<std::mutex> lock(m);
    pushed.push_back(std::make_unique<ClientStream>());
    ClientStream* s = pushed.back().get();
    s->api = api_;
    s->handle = ev->PEER_STREAM_STARTED.Stream;
    QUIC_UINT62 id = 0;
    uint32_t idLength = sizeof id;
    EXPECT_EQ(api_->GetParam(s->handle, QUIC_PARAM_STREAM_ID, &idLength, &id), QUIC_STATUS_SUCCESS);
    peerIds.push_back(id);
    // As the library does: end our side and close when the peer ends its.
    s->closeOn = QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN;
    s->extra = [this](ClientStream* cs, QUIC_STREAM_EVENT* e) {
      if (e->Type == QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN)
        api_->StreamShutdown(cs->handle, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
    };
    api_->SetCallbackHandler(s->handle, reinterpret_cast<void*>(ClientStream::callback), s);
  };
  ASSERT_EQ(api_->ConnectionOpen(reg_, ClientConn::callback, &c, &c.handle), QUIC_STATUS_SUCCESS);
  ASSERT_EQ(api_->ConnectionStart(c.handle, cfg, QUIC_ADDRESS_FAMILY_UNSPEC, "127.0.0.1",
                                  server_->port()),
            QUIC_STATUS_SUCCESS);
  // True once three streams exist and each was closed in its own handler; each stream's state is
  // read under its own lock.
  auto allDone = [&] {
    std::lock_guard<std::mutex> lock(m);
    if (pushed.size() != 3) return false;
    for (auto& s : pushed) {
      std::lock_guard<std::mutex> l2(s->m);
      if (!s->closedInHandler) return false;
    }
    return true;
  };
  // Polls at most 200 × 25 ms, about 5 s, before the assertion.
  for (int i = 0; i < 200 && !allDone(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(allDone());
  EXPECT_TRUE(server_->waitFor([&] { return server_->streamsFinished.load() == 3; }));
  {
    // The server's bidirectional streams, each id once.
    std::lock_guard<std::mutex> lock(m);
    std::sort(peerIds.begin(), peerIds.end());
    // The low two bits of a QUIC stream id mark the initiator and the direction. Server-started
    // bidirectional ids are 4n + 1, so the first three are 1, 5 and 9.
    EXPECT_EQ(peerIds, (std::vector<QUIC_UINT62>{1, 5, 9}));
  }
  for (auto& s : pushed) {
    std::lock_guard<std::mutex> lock(s->m);
    EXPECT_TRUE(s->peerSendShutdown);
    ASSERT_EQ(s->received.size(), o.pushBytes);
    for (size_t k = 0; k < s->received.size(); ++k)
      ASSERT_EQ(s->received[k], TestServer::pattern(k)) << k;
  }
}

// The server allows 100 concurrent client streams, while the client keeps up to 300 open at once.
// Opens and sends past that limit must still succeed and finish as the server frees slots, until
// 20000 streams have ended, within 120 s.
TEST_F(EngineTest, TwentyThousandStreamsCanBeOpenedOverTime) {
  TestServer::Options o;
  o.peerBidiStreamCount = 100;
  startServer(o);
  ClientConn& c = connected();
  constexpr int kTotal = 20000;
  std::atomic<int> done{0};
  struct Ctx {
    std::atomic<int>* done;
    const QUIC_API_TABLE* api;
  } ctx{&done, api_};
  // Closes the stream and counts it as done on its SHUTDOWN_COMPLETE, except when
  // AppCloseInProgress is set; the context is the Ctx on this test's stack.
  auto cb = [](HQUIC s, void* p, QUIC_STREAM_EVENT* ev) -> QUIC_STATUS {
    auto* x = static_cast<Ctx*>(p);
    if (ev->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE &&
        !ev->SHUTDOWN_COMPLETE.AppCloseInProgress) {
      x->api->StreamClose(s);
      x->done->fetch_add(1);
    }
    return QUIC_STATUS_SUCCESS;
  };
  // static, so the one-byte payload outlives this test's frame for every send that still refers to
  // it.
  static uint8_t byte = 'x';
  QUIC_BUFFER b{1, &byte};
  int opened = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (done.load() < kTotal && std::chrono::steady_clock::now() < deadline) {
    // Keep a few hundred in flight: more than the peer's concurrent limit.
    while (opened < kTotal && opened - done.load() < 300) {
      HQUIC s;
      ASSERT_EQ(api_->StreamOpen(c.handle, QUIC_STREAM_OPEN_FLAG_NONE, cb, &ctx, &s),
                QUIC_STATUS_SUCCESS);
      ASSERT_TRUE(QUIC_SUCCEEDED(
          api_->StreamSend(s, &b, 1, QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN, nullptr)));
      ++opened;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(done.load(), kTotal);
  EXPECT_TRUE(server_->waitFor([&] { return server_->streamsFinished.load() == kTotal; }));
}

// The server's idle timeout is 400 ms, and one client sends keep-alives every 100 ms. The quiet
// client must end with CONNECTION_IDLE within 5 s, while the kept-alive one must still be
// connected then.
TEST_F(EngineTest, KeepAliveOutlivesThePeersIdleTimeout) {
  TestServer::Options o;
  o.idleTimeoutMs = 400;
  startServer(o);
  ClientOptions with;
  with.keepAliveMs = 100;
  ClientConn& alive = connected(with);
  ClientConn& idle = connected();
  ASSERT_TRUE(idle.waitFor([&] { return idle.complete; }, 5000));
  EXPECT_TRUE(idle.transportShutdown);
  EXPECT_EQ(idle.transportStatus, QUIC_STATUS_CONNECTION_IDLE);
  // The idle one went after ~400 ms; the kept-alive one is still there.
  std::lock_guard<std::mutex> lock(alive.m);
  EXPECT_FALSE(alive.complete);
  EXPECT_TRUE(alive.connected);
}

// A name that cannot resolve must make the start itself return UNREACHABLE. The handle is closed
// here and cleared, as in the close test below, so nothing later touches it.
TEST_F(EngineTest, UnresolvableNameFailsTheStart) {
  ClientConn& c = connect({}, "no-such-host.invalid", 4433, QUIC_STATUS_UNREACHABLE);
  EXPECT_FALSE(c.connected);
  api_->ConnectionClose(c.handle);
  c.handle = nullptr;
}

TEST_F(EngineTest, PortWithoutServerEndsTheConnection) {
  // Find a free UDP port by binding and releasing it.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays 0 from the zeroing above, so bind takes a port the kernel picks, and
  // getsockname reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  // Nothing listens on that port any more, so the handshake must fail and the connection must end
  // through the transport within 15 s.
  ClientConn& c = connect({}, "127.0.0.1", ntohs(a.sin_port));
  ASSERT_TRUE(c.waitFor([&] { return c.complete; }, 15000));
  EXPECT_FALSE(c.connected);
  EXPECT_TRUE(c.transportShutdown);
}

// StreamClose's counterpart for connections: the handler closes the connection inside
// SHUTDOWN_COMPLETE and clears the handle. Because the application's shutdown came first,
// AppCloseInProgress must be false, and the server must see the connection closed.
TEST_F(EngineTest, ConnectionCloseInsideShutdownComplete) {
  startServer();
  ClientConn& c = connected();
  c.closeInShutdownComplete = true;
  api_->ConnectionShutdown(c.handle, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
  ASSERT_TRUE(c.waitFor([&] { return c.complete && c.handle == nullptr; }));
  EXPECT_FALSE(c.completeAppCloseInProgress);
  EXPECT_TRUE(server_->waitFor([&] { return server_->closedConnections.load() == 1; }));
}

// ConnectionClose on a connection still live, with a stream holding an open send. Nothing waits
// after it: by the time it returns, the connection must report SHUTDOWN_COMPLETE with
// AppCloseInProgress set, and the stream must have ended with its one send reported.
TEST_F(EngineTest, ConnectionCloseOnALiveConnectionTellsAppCloseInProgress) {
  startServer();
  ClientConn& c = connected();
  ClientStream& s = openStream(c);
  auto a = bytesOf("abc");
  QUIC_BUFFER ba = buffer(a);
  ASSERT_TRUE(QUIC_SUCCEEDED(api_->StreamSend(s.handle, &ba, 1, QUIC_SEND_FLAG_START, nullptr)));
  api_->ConnectionClose(c.handle);
  c.handle = nullptr;
  EXPECT_TRUE(c.complete);
  EXPECT_TRUE(c.completeAppCloseInProgress);
  std::lock_guard<std::mutex> lock(s.m);
  EXPECT_TRUE(s.shutdownComplete);
  EXPECT_EQ(s.sendComplete, 1);
}

// Each instance names the stream event inside which the handler calls StreamClose on its own
// stream.
class EngineCloseInHandlerTest : public EngineTest,
                                 public ::testing::WithParamInterface<QUIC_STREAM_EVENT_TYPE> {};

TEST_P(EngineCloseInHandlerTest, StreamCloseInsideAStreamEventEndsItsEvents) {
  startServer();
  ClientConn& c = connected();
  ClientStream& s = openStream(c);
  s.closeOn = GetParam();
  auto a = bytesOf("ping");
  QUIC_BUFFER ba = buffer(a);
  ASSERT_TRUE(QUIC_SUCCEEDED(
      api_->StreamSend(s.handle, &ba, 1, QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN, nullptr)));
  ASSERT_TRUE(s.waitFor([&] { return s.closedInHandler; }));
  // Give the connection time to deliver anything it still might.
  auto b = bytesOf("x");
  // A full round trip on a second stream of the same connection gives the closed stream time to
  // receive anything that would still arrive.
  ClientStream& probe = openStream(c);
  QUIC_BUFFER bb = buffer(b);
  ASSERT_TRUE(QUIC_SUCCEEDED(
      api_->StreamSend(probe.handle, &bb, 1, QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN, nullptr)));
  ASSERT_TRUE(probe.waitFor([&] { return probe.shutdownComplete; }));
  api_->StreamClose(probe.handle);
  std::lock_guard<std::mutex> lock(s.m);
  // StreamClose delivers what is left (pending sends, SHUTDOWN_COMPLETE)
  // before it returns; nothing comes after.
  EXPECT_EQ(s.eventsAfterClose, 0);
  EXPECT_TRUE(s.shutdownComplete);
  EXPECT_EQ(s.sendComplete, 1);
}

// Covers every stream event type this test closes on, from start to SHUTDOWN_COMPLETE.
INSTANTIATE_TEST_SUITE_P(Events, EngineCloseInHandlerTest,
                         ::testing::Values(QUIC_STREAM_EVENT_START_COMPLETE,
                                           QUIC_STREAM_EVENT_RECEIVE,
                                           QUIC_STREAM_EVENT_SEND_COMPLETE,
                                           QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN,
                                           QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE));

// Moves TAVO_BULK_MB MiB through the echo server in 256 KiB sends. Byte i of the stream is i %
// 251, and the last send carries the FIN.
TEST_F(EngineTest, BulkTransferIsByteExactBothWays) {
  startServer();
  ClientConn& c = connected();
  ClientStream& s = openStream(c);
  s.keepBytes = false;
  const uint64_t total = uint64_t(TAVO_BULK_MB) << 20;
  constexpr size_t kChunk = 256 << 10;
  // The pattern is one chunk plus one period long, so a window starting at sent % 251 always fits.
  // For example, at sent = 262144, 262144 % 251 = 100, so the send starts at pattern[100], whose
  // value is (262144 + 0) % 251.
  std::vector<uint8_t> pattern(kChunk + 251);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i % 251);
  // Every received byte is checked against the pattern as it arrives.
  std::atomic<uint64_t> verified{0};
  std::atomic<bool> mismatch{false};
  // With keepBytes off, the bytes are checked here as they arrive, using AbsoluteOffset so each
  // buffer's bytes are compared to (offset + k) % 251.
  s.extra = [&](ClientStream*, QUIC_STREAM_EVENT* ev) {
    if (ev->Type != QUIC_STREAM_EVENT_RECEIVE) return;
    uint64_t off = ev->RECEIVE.AbsoluteOffset;
    for (uint32_t i = 0; i < ev->RECEIVE.BufferCount; ++i) {
      const QUIC_BUFFER& b = ev->RECEIVE.Buffers[i];
      for (uint32_t k = 0; k < b.Length; ++k)
        if (b.Buffer[k] != static_cast<uint8_t>((off + k) % 251)) mismatch = true;
      off += b.Length;
      verified += b.Length;
    }
  };
  uint64_t sent = 0;
  while (sent < total) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, total - sent));
    QUIC_BUFFER b{static_cast<uint32_t>(n), pattern.data() + (sent % 251)};
    bool last = sent + n == total;
    ASSERT_TRUE(QUIC_SUCCEEDED(api_->StreamSend(
        s.handle, &b, 1, last ? QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN : QUIC_SEND_FLAG_START,
        nullptr)));
    sent += n;
    // Bound what is queued: wait for completions to catch up.
    s.waitFor([&] { return uint64_t(s.sendComplete) * kChunk + (16u << 20) >= sent; }, 30000);
  }
  ASSERT_TRUE(s.waitFor([&] { return s.shutdownComplete; }, 120000));
  EXPECT_FALSE(mismatch.load());
  EXPECT_EQ(verified.load(), total);
  EXPECT_TRUE(s.peerSendShutdown);
  EXPECT_EQ(s.sendCanceled, 0);

  QUIC_STATISTICS st{};
  uint32_t len = sizeof(st);
  ASSERT_EQ(api_->GetParam(c.handle, QUIC_PARAM_CONN_STATISTICS, &len, &st), QUIC_STATUS_SUCCESS);
  // The connection's byte totals include framing and headers, so each direction must exceed the
  // payload alone.
  EXPECT_GT(st.Send.TotalBytes, total);
  EXPECT_GT(st.Recv.TotalBytes, total);
  EXPECT_GT(st.Send.TotalPackets, 0u);
  EXPECT_GT(st.HandshakeTimeUs, 0u);
  EXPECT_GT(st.Rtt, 0u);
  // A one-byte buffer must be refused as too small, and len must come back holding the full
  // statistics size.
  len = 1;
  EXPECT_EQ(api_->GetParam(c.handle, QUIC_PARAM_CONN_STATISTICS, &len, &st),
            QUIC_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, sizeof(st));
  api_->StreamClose(s.handle);
}

}  // namespace

namespace {

// Four threads each drive their own stream with 1 MiB in sixteen 64 KiB sends, the last one
// carrying the FIN. Byte k of thread t is (k × 31 + t) mod 256, so a byte landing on the wrong
// stream or at the wrong offset fails the check.
TEST_F(EngineTest, StreamsDrivenFromSeveralThreadsStayByteExact) {
  startServer();
  ClientConn& c = connected();
  constexpr int kThreads = 4;
  constexpr size_t kBytes = 1 << 20;
  constexpr size_t kChunk = 64 << 10;
  std::vector<ClientStream*> streams;
  for (int i = 0; i < kThreads; ++i) streams.push_back(&openStream(c));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> data(kBytes);
      for (size_t k = 0; k < kBytes; ++k) data[k] = static_cast<uint8_t>(k * 31 + t);
      // The buffers go out of scope only after every send has completed.
      for (size_t off = 0; off < kBytes; off += kChunk) {
        QUIC_BUFFER b{static_cast<uint32_t>(kChunk), data.data() + off};
        QUIC_SEND_FLAGS f = off + kChunk == kBytes ? QUIC_SEND_FLAG_START | QUIC_SEND_FLAG_FIN
                                                   : QUIC_SEND_FLAG_START;
        EXPECT_TRUE(QUIC_SUCCEEDED(api_->StreamSend(streams[t]->handle, &b, 1, f, nullptr)));
      }
      // This wait has no explicit timeout, so a missing completion blocks the thread and therefore
      // the join below.
      streams[t]->waitFor([&] { return streams[t]->sendComplete == int(kBytes / kChunk); });
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ClientStream& s = *streams[t];
    ASSERT_TRUE(s.waitFor([&] { return s.shutdownComplete; }, 30000));
    std::lock_guard<std::mutex> lock(s.m);
    ASSERT_EQ(s.received.size(), kBytes);
    for (size_t k = 0; k < kBytes; ++k)
      ASSERT_EQ(s.received[k], static_cast<uint8_t>(k * 31 + t)) << t << " " << k;
    EXPECT_EQ(s.sendCanceled, 0);
  }
  for (auto* s : streams) api_->StreamClose(s->handle);
}

}  // namespace

namespace {

// The server shuts the connection down as soon as it connects. The client must see a peer
// shutdown, not a transport one, with error code 42. Its SHUTDOWN_COMPLETE must report the peer
// acknowledged and no application close in progress.
TEST_F(EngineTest, PeerShutdownIsReportedWithItsErrorCode) {
  TestServer::Options o;
  o.shutdownOnConnect = true;
  startServer(o);
  ClientConn& c = connect();
  ASSERT_TRUE(c.waitFor([&] { return c.complete; }));
  EXPECT_TRUE(c.peerShutdown);
  EXPECT_FALSE(c.transportShutdown);
  EXPECT_EQ(c.peerErrorCode, 42u);
  EXPECT_TRUE(c.completePeerAcknowledged);
  EXPECT_FALSE(c.completeAppCloseInProgress);
  EXPECT_TRUE(server_->waitFor([&] { return server_->closedConnections.load() == 1; }));
}

}  // namespace
