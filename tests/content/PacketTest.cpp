#include <gtest/gtest.h>

#include <string>

#include "connection/tcp/RequestCreator.h"
#include "connection/tcp/TcpDecapsulator.h"
#include "support/ScriptedTcpServer.h"

namespace {

using quicclient::connection::tcp::RequestCreator;
using quicclient::connection::tcp::TcpDecapsulator;
using quicclient::quic::quicutils::ByteVector;
using quicclient::quic::quicutils::MessageType;
using quicclient::quic::quicutils::SharedBytes;
using tavo::test::packet;

SharedBytes bytes(const std::string& text) {
  return std::make_shared<ByteVector>(text.begin(), text.end());
}

std::string text(const SharedBytes& v) { return std::string(v->begin(), v->end()); }

TEST(RequestCreator, ContentInfoRequestIsTheTwelveRqclBytes) {
  const ByteVector expected = {0x72, 0x71, 0x63, 0x6C, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*RequestCreator().createContentInfoRequest(), expected);
}

TEST(RequestCreator, AppendsHeadersAndTextBodiesLittleEndian) {
  struct Case {
    int32_t type;
    uint32_t size;
    uint32_t serviceId;
    std::string expected;
  };
  const Case cases[] = {
      {4, 5, 1, std::string("none\x05\0\0\0\x01\0\0\0", 12)},
      {24, 0x01020304, 0xA0B0C0D0, std::string("rscl\x04\x03\x02\x01\xD0\xC0\xB0\xA0", 12)},
      {30, 0, 0, std::string("vid_\0\0\0\0\0\0\0\0", 12)},
  };
  const RequestCreator creator;
  for (const auto& c : cases) {
    auto packetBytes = bytes("xy");
    creator.appendHeader(packetBytes, static_cast<MessageType>(c.type), c.size, c.serviceId);
    EXPECT_EQ(text(packetBytes), "xy" + c.expected) << c.type;
  }

  auto body = bytes("");
  creator.appendString(body, "ab", 2);
  EXPECT_EQ(text(body), std::string("\x02\0\0\0ab", 6));
  // The length is written as given, not measured.
  creator.appendString(body, "c", 9);
  EXPECT_EQ(text(body), std::string("\x02\0\0\0ab\x09\0\0\0c", 11));
}

TEST(TcpDecapsulator, DecodesHeaderFieldsAndKeepsTheBodyAsGiven) {
  const TcpDecapsulator decoder;
  auto input = bytes(packet("rscl", 5, 7, std::string("\x01\0\0\0a", 5)));
  auto container = decoder.decapsulate(input);
  ASSERT_TRUE(container);
  const auto& header = container->getHeader();
  EXPECT_EQ(header->getId(), "rscl");
  EXPECT_EQ(header->getType(), quicclient::quic::quicutils::RSCL);
  EXPECT_EQ(header->getSize(), 5u);
  EXPECT_EQ(header->getServiceId(), 7u);
  EXPECT_EQ(text(container->getData()), std::string("\x01\0\0\0a", 5));
  // The body is the caller's vector, now without its header, not a copy.
  EXPECT_EQ(container->getData(), input);

  // The announced size is not checked against the bytes present.
  auto shortBody = decoder.decapsulate(bytes(packet("rply", 100, 0, "abc")));
  ASSERT_TRUE(shortBody);
  EXPECT_EQ(shortBody->getHeader()->getSize(), 100u);
  EXPECT_EQ(text(shortBody->getData()), "abc");

  auto headerOnly = decoder.decapsulate(bytes(packet("imu_", 0, 3, "")));
  ASSERT_TRUE(headerOnly);
  EXPECT_EQ(headerOnly->getHeader()->getType(), quicclient::quic::quicutils::IMU);
  EXPECT_TRUE(headerOnly->getData()->empty());
}

TEST(TcpDecapsulator, RejectsTagsOutsideTheTable) {
  const TcpDecapsulator decoder;
  for (const std::string& tag : {std::string("RSCL"), std::string("none"), std::string("delf"),
                                 std::string(4, '\0'), std::string("rsc ")}) {
    auto input = bytes(packet(tag, 1, 0, "x"));
    EXPECT_FALSE(decoder.decapsulate(input)) << tag;
    // The header bytes are gone even though they named no type.
    EXPECT_EQ(text(input), "x");
  }
}

TEST(TcpDecapsulator, ShortInputYieldsNoHeaderAndStaysWhole) {
  const TcpDecapsulator decoder;
  for (size_t length = 0; length < 12; ++length) {
    auto input = bytes(packet("rscl", 0, 0, "").substr(0, length));
    EXPECT_FALSE(decoder.parseHeader(input)) << length;
    EXPECT_EQ(input->size(), length);
  }
  EXPECT_FALSE(decoder.parseHeader(nullptr));
}

TEST(TcpDecapsulator, TextFormPrintsTheLengthWithoutNewlineAndKeepsNulBytes) {
  const TcpDecapsulator decoder;
  const std::string input = packet("rssl", 3, 0, std::string("a\0b", 3));
  testing::internal::CaptureStdout();
  auto container = decoder.decapsulate(input);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "received string length: 15");
  ASSERT_TRUE(container);
  EXPECT_EQ(text(container->getData()), std::string("a\0b", 3));
}

}  // namespace
