#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/Http11.h"
#include "support/ScriptedTcpServer.h"

namespace {

using quicclient::client::Http11;
using quicclient::client::HttpResponse;
using tavo::test::packet;
using tavo::test::Script;
using tavo::test::ScriptedTcpServer;

// The server's reply as the connector reads it: a 12-byte frame, then HTTP.
std::string framed(const std::string& http) { return packet("rply", http); }

TEST(Http11, ReducesContentTypesToTheirKind) {
  const std::pair<const char*, int> cases[] = {
      {"xml", Http11::kXml},   {"XML", Http11::kXml},    {"json", Http11::kJson},
      {"JSON", Http11::kJson}, {"Text", Http11::kText},  {"application/json", Http11::kOther},
      {"", Http11::kOther},    {"none", Http11::kOther}, {" json", Http11::kOther},
  };
  const Http11 http;
  for (const auto& [type, kind] : cases) EXPECT_EQ(http.getContentType(type), kind) << type;
}

TEST(Http11, BuildsRequestHeadsByteForByte) {
  struct Case {
    const char* name;
    std::string body;
    bool isGet;
    int kind;
    std::string expected;
  };
  const Case cases[] = {
      {"get with query", "?a=1&b=2", true, Http11::kJson,
       "GET /p/q?a=1&b=2 HTTP/1.1\r\nHost: example.test\r\n\r\n"},
      {"get without query", "", true, Http11::kXml,
       "GET /p/q HTTP/1.1\r\nHost: example.test\r\n\r\n"},
      {"post json", "{\"k\":\"v\"}", false, Http11::kJson,
       "POST /p/q HTTP/1.1\r\nContent-Type: Application/json\r\nHost: example.test\r\n"
       "Accept-Encoding: gzip, deflate, br\r\nContent-Length: 9\r\n\r\n"},
      {"post text", "hi", false, Http11::kText,
       "POST /p/q HTTP/1.1\r\nContent-Type: text/plain\r\nHost: example.test\r\n"
       "Accept-Encoding: gzip, deflate, br\r\nContent-Length: 2\r\n\r\n"},
      {"post other", "", false, Http11::kOther,
       "POST /p/q HTTP/1.1\r\nContent-Type: Application/xml\r\nHost: example.test\r\n"
       "Accept-Encoding: gzip, deflate, br\r\nContent-Length: 0\r\n\r\n"},
  };
  const Http11 http;
  for (const auto& c : cases) {
    EXPECT_EQ(http.makeHeader("example.test", "/p/q", c.body, c.isGet, c.kind), c.expected)
        << c.name;
  }
}

TEST(Http11, ParsesHeaderFieldsAndCutsTheBody) {
  const std::string status = framed("HTTP/1.1 200 OK\r\n");
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
    std::optional<uint64_t> contentLength;
  };
  const Case cases[] = {
      {"cut to content-length", status + "Content-Length: 5\r\n\r\nhello world", "hello", 5},
      {"name in mixed case", status + "content-LENGTH: 5\r\n\r\nhello world", "hello", 5},
      {"no blank after the colon", status + "Content-Length:5\r\n\r\nhello world", "hello world",
       std::nullopt},
      {"body shorter than announced", status + "Content-Length: 50\r\n\r\nhello", "hello", 50},
      {"length above 65535", status + "Content-Length: 70000\r\n\r\nhello", "hello", 70000},
      {"length 65536", status + "Content-Length: 65536\r\n\r\nhello", "hello", 65536},
      {"negative length", status + "Content-Length: -1\r\n\r\nhello", "hello", std::nullopt},
      {"digits then letters", status + "Content-Length: 3xyz\r\n\r\nhello", "hel", 3},
      {"leading blank", status + "Content-Length:  4\r\n\r\nhello", "hell", 4},
      {"length that is no number", status + "Content-Length: many\r\n\r\nhello", "hello",
       std::nullopt},
      {"length beyond an int", status + "Content-Length: 99999999999\r\n\r\nhello", "hello",
       99999999999},
      {"length beyond 64 bits", status + "Content-Length: 99999999999999999999\r\n\r\nhello",
       "hello", std::nullopt},
      {"no content-length", status + "Server: s\r\n\r\nhello", "hello", std::nullopt},
      {"blank line inside the body", status + "Content-Length: 20\r\n\r\nab\r\n\r\ncd",
       "ab\r\n\r\ncd", 20},
      {"blank line inside the body, cut to length",
       status + "Content-Length: 6\r\n\r\nab\r\n\r\ncd", "ab\r\n\r\n", 6},
      {"chunked",
       status + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\n\r\n",
       "hello world", std::nullopt},
      {"chunked in capitals, hex sizes, trailer",
       status + "transfer-encoding: gzip, "
                "CHUNKED\r\n\r\nA\r\n0123456789\r\nb\r\nabc\r\n\r\nefgh\r\n0\r\nX: y\r\n\r\n",
       "0123456789abc\r\n\r\nefgh", std::nullopt},
      {"chunked wins over content-length",
       status + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "abc", 2},
      {"chunked cut short", status + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", "",
       std::nullopt},
      {"chunked without its last chunk", status + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n",
       "", std::nullopt},
      {"chunk size that is no number",
       status + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhi\r\n0\r\n\r\n", "", std::nullopt},
      {"chunk without its line end", status + "Transfer-Encoding: chunked\r\n\r\n2\r\nhiX0\r\n\r\n",
       "", std::nullopt},
      {"chunk size past the reply",
       status + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nhi\r\n0\r\n\r\n", "",
       std::nullopt},
      {"no blank line at all", status + "Content-Length: 5\r\nServer: s", "", 5},
      {"empty reply", "", "", std::nullopt},
  };
  const Http11 http;
  for (const auto& c : cases) {
    HttpResponse res;
    testing::internal::CaptureStdout();
    ASSERT_NO_THROW(res = http.parseResponse(c.reply)) << c.name;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(res.contentLength, c.contentLength) << c.name;
  }
}

TEST(Http11, KeepsTheFirstOfRepeatedFieldsAndValuesAsSent) {
  const Http11 http;
  const HttpResponse res = http.parseResponse(
      framed("HTTP/1.1 200 OK\r\nServer: first\r\nSERVER: second\r\nDate: Sun, 13 Dec 2026\r\n"
             "Content-Type:  text/html \r\nX-Odd: a: b\r\n\r\nbody"));
  EXPECT_EQ(res.server, "first");
  EXPECT_EQ(res.date, "Sun, 13 Dec 2026");
  EXPECT_EQ(res.contentType, " text/html ");
  EXPECT_EQ(res.body, "body");

  std::map<std::string, std::string> fields;
  http.parseHeaderFields("Status line\r\nX-Odd: a: b\r\nName: v\r\n", fields);
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"name", "v"}}));
}

TEST(Http11, SendsTheRequestAndReturnsTheBody) {
  const std::string reply = framed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokay");
  const std::string get = "GET /info?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string body = "<a>1</a>";
  const std::string post =
      "POST /up HTTP/1.1\r\nContent-Type: Application/xml\r\nHost: 127.0.0.1\r\n"
      "Accept-Encoding: gzip, deflate, br\r\nContent-Length: 8\r\n\r\n" +
      body;
  const Http11 http;
  {
    ScriptedTcpServer server(Script().expect(get.size()).send(reply));
    EXPECT_EQ(http.sendRequest("127.0.0.1", "/info", server.port(), "?x=1", true, "none"), "ok");
    EXPECT_EQ(server.received(), std::vector<std::string>{get});
  }
  {
    ScriptedTcpServer server(Script().expect(post.size()).send(reply));
    EXPECT_EQ(http.sendRequest("127.0.0.1", "/up", server.port(), body, false, "xml"), "ok");
    EXPECT_EQ(server.received(), std::vector<std::string>{post});
  }
}

// Replies as a server sends them, through the client's members: long and
// chunked bodies whole, and the time-out bounding the whole call however
// the server trickles.
TEST(Http11, ReturnsWholeBodiesFromAServerAndBoundsTheWholeCall) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string big = std::string(70000, 'b');
  std::string withBlankLines;
  for (int i = 0; withBlankLines.size() < 100; ++i) withBlankLines += "line\r\n\r\n";
  withBlankLines.resize(100);
  const std::string trickled = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  Script slow;
  slow.expect(1);
  // 50 ms a byte: 2.6 s in all, each wait far below the time-out.
  for (char byte : packet("rply", trickled)) slow.send(std::string(1, byte)).pause(50);
  struct Case {
    const char* name;
    Script script;
    uint32_t timeoutMs;
    std::string body;
    std::string printed;
  };
  const Case cases[] = {
      {"content-length 70,000",
       Script().expect(1).send(framed(status + "Content-Length: 70000\r\n\r\n" + big)), 0, big, ""},
      {"a body holding blank lines",
       Script().expect(1).send(framed(status + "Content-Length: 100\r\n\r\n" + withBlankLines)), 0,
       withBlankLines, ""},
      {"chunked",
       Script().expect(1).send(framed(status + "Transfer-Encoding: chunked\r\n\r\n" +
                                      "4\r\nwhol\r\n1\r\ne\r\n0\r\n\r\n"),
                               7),
       0, "whole", ""},
      {"a byte every 50 ms", slow, 1000, "", "recv timed out after 1000 ms\n"},
  };
  const Http11 http;
  for (const auto& c : cases) {
    ScriptedTcpServer server(c.script);
    testing::internal::CaptureStdout();
    const std::string body =
        http.sendRequest("127.0.0.1", "/", server.port(), "", true, "none", c.timeoutMs);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.name;
    EXPECT_EQ(body.size(), c.body.size()) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
  }
}

TEST(Http11, APostBodyGoesOutWholeByItsLengthNulBytesIncluded) {
  const std::string body("a\0b\0\0c", 6);
  const std::string post =
      "POST /up HTTP/1.1\r\nContent-Type: text/plain\r\nHost: 127.0.0.1\r\n"
      "Accept-Encoding: gzip, deflate, br\r\nContent-Length: 6\r\n\r\n" +
      body;
  ScriptedTcpServer server(
      Script().expect(post.size()).send(framed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
  const Http11 http;
  // A request cut at the first NUL would leave the server waiting for the
  // announced bytes; the time-out turns that into a failure, not a hang.
  EXPECT_EQ(http.sendRequest("127.0.0.1", "/up", server.port(), body, false, "text", 3000), "ok");
  EXPECT_EQ(server.received(), std::vector<std::string>{post});
}

TEST(Http11, RefusesControlCharactersBeforeConnecting) {
  ScriptedTcpServer server(Script().expect(1).send(framed("HTTP/1.1 200 OK\r\n\r\nx")));
  struct Case {
    std::string host, path, body;
    bool isGet;
  };
  const Case cases[] = {
      {"127.0.0.1\r\nX-Injected: 1", "/", "", true},
      {"127.0.0.1", "/a\nb", "", true},
      {"127.0.0.1", "/", "?q=1\r\n\r\nGET /other", true},
      {std::string("127.0.0.1\0evil", 14), "/", "", true},
      {"127.0.0.1", std::string("/a\0b", 4), "line\r\n", false},
  };
  const Http11 http;
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const std::string result = http.sendRequest(c.host, c.path, server.port(), c.body, c.isGet, "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "HTTP request refused: host, path or query contains CR, LF or NUL\n");
    EXPECT_EQ(result, "");
  }
  EXPECT_EQ(server.connectionCount(), 0u);

  // A POST body may hold line ends: it is the content, not the head.
  const std::string body = "a\r\nb";
  ScriptedTcpServer poster(Script().expect(1).send(framed("HTTP/1.1 200 OK\r\n\r\nok")));
  EXPECT_EQ(http.sendRequest("127.0.0.1", "/", poster.port(), body, false, "text"), "ok");
  EXPECT_EQ(poster.connectionCount(), 1u);
}

TEST(Http11, FailedExchangeGivesAnEmptyBody) {
  const Http11 http;
  testing::internal::CaptureStdout();
  EXPECT_EQ(http.sendRequest("127.0.0.1", "/", tavo::test::closedLoopbackPort(), "", true, ""), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to connect to server!\n");

  // A plain HTTP reply announces "/1.1" (825 million bytes) in its frame
  // size field: refused at the limit instead of being waited for.
  ScriptedTcpServer server(Script().expect(1).send("HTTP/1.1 200 OK\r\n\r\nbody"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(http.sendRequest("127.0.0.1", "/", server.port(), "", true, ""), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "reply body size 825110831 exceeds the limit of 16777216 bytes\n");
}

}  // namespace
