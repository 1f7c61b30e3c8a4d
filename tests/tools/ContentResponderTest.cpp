#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ContentResponder.h"

using tavo::server::ContentResponder;

namespace {

std::vector<uint8_t> packet(const char* tag, uint32_t serviceId, const std::string& body) {
  std::vector<uint8_t> p(tag, tag + 4);
  const uint32_t fields[2] = {static_cast<uint32_t>(body.size()), serviceId};
  for (uint32_t v : fields)
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

// Sends request over a fresh connection (the sending side stays open, as the
// library's connector does) and returns everything read until the server
// closes, or until two seconds pass.
std::vector<uint8_t> exchange(uint16_t port, const std::vector<uint8_t>& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::vector<uint8_t> reply;
  uint8_t buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.insert(reply.end(), buf, buf + n);
  }
  close(fd);
  return reply;
}

class ContentResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(responder_.start("127.0.0.1", 0, error)) << error;
    ASSERT_NE(responder_.port(), 0);
  }
  ContentResponder responder_{"TavoQuic reference server, test"};
};

TEST_F(ContentResponderTest, AnswersTheTwelveByteRequestWithATextNamingTheServer) {
  const std::vector<uint8_t> request = {0x72, 0x71, 0x63, 0x6C, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> reply = exchange(responder_.port(), request);
  const std::string text = "TavoQuic reference server, test";
  ASSERT_EQ(reply.size(), 16 + text.size());
  EXPECT_EQ(std::string(reply.begin(), reply.begin() + 4), "rscl");
  EXPECT_EQ(le32(reply, 4), 4 + text.size());  // body size
  EXPECT_EQ(le32(reply, 8), 0u);               // service id of the request
  EXPECT_EQ(le32(reply, 12), text.size());     // text length
  EXPECT_EQ(std::string(reply.begin() + 16, reply.end()), text);
}

TEST_F(ContentResponderTest, KeepsTheServiceIdAndReadsPastARequestBody) {
  const std::vector<uint8_t> reply =
      exchange(responder_.port(), packet("rqcl", 0xA1B2C3D4, std::string(5000, 'x')));
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(std::string(reply.begin(), reply.begin() + 4), "rscl");
  EXPECT_EQ(le32(reply, 8), 0xA1B2C3D4u);
}

TEST_F(ContentResponderTest, ClosesWithoutReplyOnOtherTagsAndServesTheNextClient) {
  EXPECT_TRUE(exchange(responder_.port(), packet("RQCL", 0, "")).empty());
  EXPECT_TRUE(exchange(responder_.port(), packet("rqsl", 0, "")).empty());
  // A body size beyond what a request may carry is not waited for.
  EXPECT_TRUE(exchange(responder_.port(), packet("rqcl", 0, "")).size() > 12);
  std::vector<uint8_t> huge = packet("rqcl", 0, "");
  huge[7] = 0x7f;
  EXPECT_TRUE(exchange(responder_.port(), huge).empty());
  EXPECT_FALSE(exchange(responder_.port(), packet("rqcl", 3, "")).empty());
}

TEST_F(ContentResponderTest, ReportsABusyPortByName) {
  ContentResponder second("other");
  std::string error;
  EXPECT_FALSE(second.start("127.0.0.1", responder_.port(), error));
  EXPECT_NE(error.find("already in use"), std::string::npos) << error;
  EXPECT_FALSE(second.start("not-an-address", 0, error));
  EXPECT_NE(error.find("not an IP address"), std::string::npos) << error;
}

}  // namespace
