#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "TavoQuicClient.h"
#include "support/ScriptedTcpServer.h"
#include "support/TempDir.h"
#include "support/UnderTsan.h"

// Every array block of this test program starts out as 0xA5 bytes rather
// than whatever the heap had, so a test sees whether the library wrote each
// byte it hands out (the NUL after an answer above all). ThreadSanitizer's
// runtime defines these operators itself, so its build goes without.
#if !defined(TAVO_TEST_UNDER_TSAN)
void* operator new[](std::size_t size) {
  void* block = std::malloc(size > 0 ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  std::memset(block, 0xA5, size);
  return block;
}
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
#endif

namespace {

using quicclient::client::TavoQuicClient;
using tavo::test::le32;
using tavo::test::packet;
using tavo::test::Script;
using tavo::test::ScriptedTcpServer;

const std::string kRequest("rqcl\0\0\0\0\0\0\0\0", 12);

// A client as a host makes it, without initialize(): the query needs none.
std::unique_ptr<TavoQuicClient> bareClient() {
  return std::make_unique<TavoQuicClient>("unused-log-dir", "info", false, 0);
}

Script answering(const std::string& reply) { return Script().expect(12).send(reply); }

char* const kUntouched = reinterpret_cast<char*>(0x1);

TEST(ContentQuery, BothOverloadsReturnTheTextAfterTheLengthBytes) {
  struct Case {
    const char* name;
    std::string reply;
    std::string answer;
  };
  const Case cases[] = {
      {"text body", packet("rscl", 9, 0, le32(5) + "hello"), "hello"},
      {"length bytes are not read", packet("rscl", le32(0) + "hello"), "hello"},
      {"another known tag", packet("rply", le32(5) + "hello"), "hello"},
      {"nothing after the length", packet("rscl", le32(0)), ""},
      {"nul bytes inside", packet("rsps", le32(3) + std::string("a\0b", 3)),
       std::string("a\0b", 3)},
      {"in one byte pieces", packet("rscl", le32(2) + "hi"), "hi"},
  };
  for (const auto& c : cases) {
    const size_t piece = std::string(c.name) == "in one byte pieces" ? 1 : 0;
    ScriptedTcpServer server(Script().expect(12).send(c.reply, piece));
    auto client = bareClient();
    testing::internal::CaptureStdout();
    const char* first = client->getContentInfos("127.0.0.1", server.port());
    char* out = kUntouched;
    const char* second = client->getContentInfos("127.0.0.1", server.port(), &out);
    const std::string printed = testing::internal::GetCapturedStdout();

    const std::string lengthLine = "received string length: " + std::to_string(c.reply.size());
    EXPECT_EQ(printed, lengthLine + lengthLine) << c.name;
    EXPECT_EQ(std::string(first), c.answer.substr(0, std::strlen(first))) << c.name;
    EXPECT_EQ(std::strlen(first), std::strlen(c.answer.c_str())) << c.name;
    ASSERT_EQ(second, out) << c.name;
    // The block came from new[], which fills it with 0xA5 in this program
    // (and AddressSanitizer's heap with its own pattern).
    EXPECT_EQ(std::string(out, c.answer.size() + 1), c.answer + '\0') << c.name;
    delete[] out;
    EXPECT_EQ(server.received(), std::vector<std::string>(2, kRequest)) << c.name;
  }
}

TEST(ContentQuery, AnswersEmptyAndStoresNothingWithoutAnAnswer) {
  struct Case {
    const char* name;
    Script script;
    std::string printed;
  };
  const Case cases[] = {
      {"unknown tag", answering(packet("abcd", le32(5) + "hello")), "received string length: 21"},
      {"body shorter than the length bytes", answering(packet("rscl", "abc")),
       "received string length: 15"},
      {"header only", answering(packet("rscl", "")), "received string length: 12"},
      {"closes without answering", Script().expect(12), "connection closed after 0 reply bytes\n"},
      {"closes mid-body", answering(packet("rscl", 9, 0, le32(5) + "he")),
       "connection closed after 18 reply bytes\n"},
      {"announces too much", answering(packet("rscl", 0x7FFFFFFF, 0, "x")),
       "reply body size 2147483647 exceeds the limit of 16777216 bytes\n"},
  };
  for (const auto& c : cases) {
    ScriptedTcpServer server(c.script);
    auto client = bareClient();
    char* out = kUntouched;
    testing::internal::CaptureStdout();
    EXPECT_STREQ(client->getContentInfos("127.0.0.1", server.port(), &out), "") << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.name;
    EXPECT_EQ(out, kUntouched) << c.name;
  }
}

TEST(ContentQuery, UnreachableServerGivesEmptyTextAndALine) {
  auto client = bareClient();
  char* out = kUntouched;
  testing::internal::CaptureStdout();
  EXPECT_STREQ(client->getContentInfos("127.0.0.1", tavo::test::closedLoopbackPort()), "");
  EXPECT_STREQ(client->getContentInfos("127.0.0.1", tavo::test::closedLoopbackPort(), &out), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unable to connect to server!\nUnable to connect to server!\n");
  EXPECT_EQ(out, kUntouched);
}

TEST(ClientTcpTimeOut, EndsEachKindOfExchangeThatGetsNoAnswer) {
  tavo::test::TempDir logs;
  TavoQuicClient client(logs.path().c_str(), "error", false, 0);
  ASSERT_TRUE(client.initialize());
  client.setTcpTimeout(150);
  const struct {
    const char* name;
    std::function<const char*(uint16_t)> call;
  } cases[] = {
      {"getContentInfos", [&](uint16_t port) { return client.getContentInfos("127.0.0.1", port); }},
      {"httpGet", [&](uint16_t port) { return client.httpGet("127.0.0.1", "/", port, "?q"); }},
      {"httpPost",
       [&](uint16_t port) { return client.httpPost("127.0.0.1", "/", port, "body", "text"); }},
  };
  for (const auto& c : cases) {
    // Declared before the server: should the call not time out, the
    // server's end releases it and only then is it waited for.
    std::future<std::string> answer;
    ScriptedTcpServer server(Script().expect(1).hold());
    testing::internal::CaptureStdout();
    answer = std::async(std::launch::async, [&] { return std::string(c.call(server.port())); });
    const bool ended = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << c.name << " waited past its time-out";
    EXPECT_EQ(answer.get(), "") << c.name;
    EXPECT_EQ(printed, "recv timed out after 150 ms\n") << c.name;
  }
}

TEST(ContentQuery, AnswerStaysReadableWhileOtherThreadsQuery) {
  ScriptedTcpServer one(answering(packet("rscl", le32(3) + "one")));
  ScriptedTcpServer two(answering(packet("rscl", le32(3) + "two")));
  auto client = bareClient();
  testing::internal::CaptureStdout();
  const char* mine = client->getContentInfos("127.0.0.1", one.port());
  std::vector<std::thread> threads;
  std::vector<int> wrong(2, 0);
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const uint16_t port = t == 0 ? one.port() : two.port();
        const char* answer = client->getContentInfos("127.0.0.1", port);
        if (std::string(answer) != (t == 0 ? "one" : "two")) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(wrong, std::vector<int>(2, 0));
  EXPECT_STREQ(mine, "one");
}

TEST(ClientHttp, GetAndPostSendTheirExactRequestsAndReturnTheBody) {
  tavo::test::TempDir logs;
  TavoQuicClient client(logs.path().c_str(), "error", false, 0);
  ASSERT_TRUE(client.initialize());
  const std::string reply =
      packet("rply", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody-and-more");
  const std::string get = "GET /path?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string body = "{\"a\":\"bcdef\"}";  // 13 bytes
  const std::string post =
      "POST /path HTTP/1.1\r\nContent-Type: Application/json\r\nHost: 127.0.0.1\r\n"
      "Accept-Encoding: gzip, deflate, br\r\nContent-Length: 13\r\n\r\n" +
      body;
  {
    ScriptedTcpServer server(Script().expect(get.size()).send(reply));
    EXPECT_STREQ(client.httpGet("127.0.0.1", "/path", server.port(), "?q=1"), "body");
    EXPECT_EQ(server.received(), std::vector<std::string>{get});
  }
  {
    ScriptedTcpServer server(Script().expect(post.size()).send(reply));
    EXPECT_STREQ(client.httpPost("127.0.0.1", "/path", server.port(), body.c_str(), "JSON"),
                 "body");
    EXPECT_EQ(server.received(), std::vector<std::string>{post});
  }
  {
    ScriptedTcpServer server(Script().expect(1).send(reply));
    EXPECT_STREQ(client.httpStub("127.0.0.1", "/path", server.port()), "TOBEIMPLEMENTED");
    EXPECT_EQ(server.connectionCount(), 0u);
  }
}

// A NUL-terminated text of `blocks` times 2 MiB of 'x' that costs 2 MiB of
// memory: one block mapped again and again, then a zero page.
class RepeatedText {
 public:
  explicit RepeatedText(size_t blocks) : size((blocks * kBlock) + kPage) {
    void* area = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return;
    base = static_cast<char*>(area);
    const int fd = memfd_create("repeated-text", MFD_CLOEXEC);
    bool ok = fd >= 0 && ftruncate(fd, kBlock) == 0;
    void* block = ok ? mmap(nullptr, kBlock, PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (block != MAP_FAILED) {
      std::memset(block, 'x', kBlock);
      munmap(block, kBlock);
    }
    for (size_t i = 0; ok && i < blocks; ++i) {
      ok = mmap(base + i * kBlock, kBlock, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
    }
    ok = ok && mmap(base + blocks * kBlock, kPage, PROT_READ,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
    if (fd >= 0) close(fd);
    length = ok ? blocks * kBlock : 0;
  }
  ~RepeatedText() {
    if (base) munmap(base, size);
  }
  const char* text() const { return base; }

  static constexpr size_t kBlock = 2 << 20;
  static constexpr size_t kPage = 4096;
  size_t size;
  size_t length = 0;
  char* base = nullptr;
};

TEST(ClientHttp, APostBodyLongerThan32BitsIsRefusedWithoutConnecting) {
  tavo::test::TempDir logs;
  TavoQuicClient client(logs.path().c_str(), "error", false, 0);
  ASSERT_TRUE(client.initialize());
  const RepeatedText body(2049);  // 4 GiB + 2 MiB
  ASSERT_EQ(body.length, (uint64_t{4} << 30) + (2 << 20));
  ScriptedTcpServer server(Script().expect(1).send(packet("rply", "HTTP/1.1 200 OK\r\n\r\nx")));
  testing::internal::CaptureStdout();
  EXPECT_STREQ(client.httpPost("127.0.0.1", "/", server.port(), body.text(), "text"), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "HTTP request refused: a body of 4297064448 bytes is longer than 4294967295 bytes\n");
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(ClientHttp, MembersBeforeInitializeAnswerEmptyWithoutConnecting) {
  ScriptedTcpServer server(Script().expect(1).send(packet("rply", "HTTP/1.1 200 OK\r\n\r\nx")));
  auto client = bareClient();
  EXPECT_STREQ(client->httpGet("127.0.0.1", "/", server.port(), ""), "");
  EXPECT_STREQ(client->httpPost("127.0.0.1", "/", server.port(), "b", "xml"), "");
  EXPECT_EQ(server.connectionCount(), 0u);
}

}  // namespace
