#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "connection/tcp/RequestCreator.h"
#include "connection/tcp/TcpConnector.h"
#include "support/ScriptedTcpServer.h"

namespace {

using quicclient::connection::tcp::RequestCreator;
using quicclient::connection::tcp::TcpConnector;
using quicclient::quic::quicutils::ByteVector;
using quicclient::quic::quicutils::SharedBytes;
using tavo::test::packet;
using tavo::test::Script;
using tavo::test::ScriptedTcpServer;

const std::string kRequest("rqcl\0\0\0\0\0\0\0\0", 12);
const std::string kBefore = "earlier content";

struct Outcome {
  bool ok;
  std::string reply;
  std::string printed;
};

Outcome run(TcpConnector& connector, const SharedBytes& request) {
  Outcome out{false, kBefore, {}};
  testing::internal::CaptureStdout();
  out.ok = connector.request(request, out.reply);
  out.printed = testing::internal::GetCapturedStdout();
  return out;
}

Outcome query(uint16_t port, uint32_t timeoutMs = 0) {
  TcpConnector connector("127.0.0.1", port);
  connector.setTimeout(timeoutMs);
  return run(connector, RequestCreator().createContentInfoRequest());
}

TEST(TcpConnector, ReadsExactlyOneFramedReply) {
  const std::string big(10000, 'x');
  struct Case {
    const char* name;
    Script script;
    std::string expected;
  };
  const Case cases[] = {
      {"normal", Script().expect(12).send(packet("rscl", "hello")), packet("rscl", "hello")},
      {"one byte pieces", Script().expect(12).send(packet("rscl", "hello"), 1),
       packet("rscl", "hello")},
      {"header only", Script().expect(12).send(packet("rply", "")), packet("rply", "")},
      {"body above one receive", Script().expect(12).send(packet("rsdf", big), 3000),
       packet("rsdf", big)},
      {"extra bytes after the reply",
       Script().expect(12).send(packet("rscl", "hello") + "and more"), packet("rscl", "hello")},
      {"unknown tag is still a reply", Script().expect(12).send(packet("zzzz", "x")),
       packet("zzzz", "x")},
  };
  for (const auto& c : cases) {
    ScriptedTcpServer server(c.script);
    const Outcome out = query(server.port());
    EXPECT_TRUE(out.ok) << c.name << ": " << out.printed;
    EXPECT_EQ(out.reply, c.expected) << c.name;
    EXPECT_EQ(out.printed, "") << c.name;
    EXPECT_EQ(server.received(), std::vector<std::string>{kRequest}) << c.name;
  }
}

TEST(TcpConnector, FailsAndKeepsTheReplyWhenThePeerBreaksOff) {
  struct Case {
    const char* name;
    Script script;
    std::string printed;
  };
  const Case cases[] = {
      {"close before any byte", Script().expect(12), "connection closed after 0 reply bytes\n"},
      {"close inside the header", Script().expect(12).send("rscl\x05"),
       "connection closed after 5 reply bytes\n"},
      {"close mid-body", Script().expect(12).send(packet("rscl", 9, 0, "hel")),
       "connection closed after 15 reply bytes\n"},
      {"announced size above the limit",
       Script().expect(12).send(packet("rscl", 16 * 1024 * 1024 + 1, 0, "abc")),
       "reply body size 16777217 exceeds the limit of 16777216 bytes\n"},
      {"announced size of 2^32 - 1", Script().expect(12).send(packet("rscl", UINT32_MAX, 0, "")),
       "reply body size 4294967295 exceeds the limit of 16777216 bytes\n"},
  };
  for (const auto& c : cases) {
    ScriptedTcpServer server(c.script);
    const Outcome out = query(server.port());
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.reply, kBefore) << c.name;
    EXPECT_EQ(out.printed, c.printed) << c.name;
  }
}

TEST(TcpConnector, RaisedLimitAcceptsALargerBody) {
  const std::string body(2000, 'q');
  ScriptedTcpServer server(Script().expect(12).send(packet("rscl", body)));
  TcpConnector connector("127.0.0.1", server.port());
  connector.setMaxBodySize(1999);
  EXPECT_FALSE(run(connector, RequestCreator().createContentInfoRequest()).ok);
  connector.setMaxBodySize(2000);
  const Outcome out = run(connector, RequestCreator().createContentInfoRequest());
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.reply, packet("rscl", body));
}

TEST(TcpConnector, ReportsResolutionAndConnectionFailures) {
  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
    std::string printed;
  };
  const Case cases[] = {
      // A name the resolver refuses locally: no query leaves the machine.
      {"unresolvable", "bad host", 80,
       "getaddrinfo failed with error: " + std::to_string(EAI_NONAME) + "\n"},
      {"nobody listening", "127.0.0.1", tavo::test::closedLoopbackPort(),
       "Unable to connect to server!\n"},
  };
  for (const auto& c : cases) {
    TcpConnector connector(c.host, c.port);
    const Outcome out = run(connector, RequestCreator().createContentInfoRequest());
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.reply, kBefore) << c.name;
    EXPECT_EQ(out.printed, c.printed) << c.name;
  }
}

TEST(TcpConnector, TimesOutAServerThatNeverAnswers) {
  ScriptedTcpServer server(Script().expect(12).hold());
  const Outcome out = query(server.port(), 150);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.reply, kBefore);
  EXPECT_EQ(out.printed, "recv timed out after 150 ms\n");
}

TEST(TcpConnector, TimesOutASendThatTheServerNeverReads) {
  ScriptedTcpServer server(Script().pause(400));
  TcpConnector connector("127.0.0.1", server.port());
  connector.setTimeout(150);
  const Outcome out = run(connector, std::make_shared<ByteVector>(32 * 1024 * 1024, 's'));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.printed, "send timed out after 150 ms\n");
}

// A loopback listener whose one-place accept queue is already taken: a
// further connection attempt gets no answer to its SYN.
class FullListener {
 public:
  FullListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bind(listener, reinterpret_cast<sockaddr*>(&address), size);
    listen(listener, 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), size);
  }
  ~FullListener() {
    close(filler);
    close(listener);
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int filler = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
};

TEST(TcpConnector, TimesOutAConnectThatGetsNoAnswer) {
  FullListener full;
  const Outcome out = query(full.port, 150);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.reply, kBefore);
  EXPECT_EQ(out.printed, "connect timed out after 150 ms\nUnable to connect to server!\n");
}

TcpConnector::Address loopbackAddress(uint16_t port) {
  TcpConnector::Address address;
  address.family = AF_INET;
  address.protocol = IPPROTO_TCP;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(&address.storage, &in, sizeof in);
  address.length = sizeof in;
  return address;
}

uint16_t peerPort(int socket) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return 0;
  return ntohs(peer.sin_port);
}

TEST(TcpConnector, TriesTheAddressesInOrderUntilOneAccepts) {
  ScriptedTcpServer server(Script().expect(1));
  const uint16_t open = server.port();
  const uint16_t refused = tavo::test::closedLoopbackPort();
  struct Case {
    const char* name;
    std::vector<uint16_t> ports;
    uint16_t connectedTo;  // 0: none accepts
  };
  const Case cases[] = {
      {"the first refuses, the second accepts", {refused, open}, open},
      {"two refuse, the third accepts", {refused, refused, open}, open},
      {"the first accepts", {open, refused}, open},
      {"all refuse", {refused, refused}, 0},
      {"no address", {}, 0},
  };
  TcpConnector connector("unused", 1);
  connector.setTimeout(2000);
  for (const auto& c : cases) {
    std::vector<TcpConnector::Address> addresses;
    for (uint16_t port : c.ports) addresses.push_back(loopbackAddress(port));
    testing::internal::CaptureStdout();
    const int socket = connector.connectFirst(addresses);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.connectedTo != 0) {
      ASSERT_GE(socket, 0) << c.name;
      EXPECT_EQ(peerPort(socket), c.connectedTo) << c.name;
      EXPECT_EQ(printed, "") << c.name;
      close(socket);
    } else {
      EXPECT_EQ(socket, -1) << c.name;
      EXPECT_EQ(printed, "Unable to connect to server!\n") << c.name;
    }
  }
}

TEST(TcpConnector, TextFormStopsAtTheFirstNulAndVectorFormSendsEveryByte) {
  const std::string reply = packet("rscl", "ok");
  {
    ScriptedTcpServer server(Script().expect(2).send(reply));
    TcpConnector connector("127.0.0.1", server.port());
    std::string got;
    EXPECT_TRUE(connector.request(std::string("ab\0cd", 5), got));
    EXPECT_EQ(got, reply);
    EXPECT_EQ(server.received(), std::vector<std::string>{"ab"});
  }
  {
    const std::string withNul("ab\0cd", 5);
    ScriptedTcpServer server(Script().expect(5).send(reply));
    TcpConnector connector("127.0.0.1", server.port());
    std::string got;
    EXPECT_TRUE(
        connector.request(std::make_shared<ByteVector>(withNul.begin(), withNul.end()), got));
    EXPECT_EQ(server.received(), std::vector<std::string>{withNul});
  }
  TcpConnector unused("127.0.0.1", tavo::test::closedLoopbackPort());
  std::string got = kBefore;
  EXPECT_FALSE(unused.request(std::make_shared<ByteVector>(), got));
  EXPECT_FALSE(unused.request(SharedBytes(), got));
  EXPECT_EQ(got, kBefore);
}

TEST(TcpConnector, SendsALargeRequestWhole) {
  // Far more than the socket buffers hold, so the send has to be continued.
  std::string large(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  ScriptedTcpServer server(Script().expect(large.size()).send(packet("rscl", "done")));
  TcpConnector connector("127.0.0.1", server.port());
  const Outcome out = run(connector, std::make_shared<ByteVector>(large.begin(), large.end()));
  EXPECT_TRUE(out.ok) << out.printed;
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == large) << "received " << received[0].size() << " bytes";
}

TEST(TcpConnector, PeerResetDuringSendFailsTheExchange) {
  ScriptedTcpServer server(Script().expect(1024).abort());
  TcpConnector connector("127.0.0.1", server.port());
  const ByteVector large(16 * 1024 * 1024, 'r');
  const Outcome out = run(connector, std::make_shared<ByteVector>(large));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.printed.rfind("send failed with error: ", 0), 0u) << out.printed;
}

}  // namespace
