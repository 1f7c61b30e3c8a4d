/*
 * Checks MinimalHttp3's encoders against fixed byte sequences and its parser against response
 * streams built by hand.
 */
#include <gtest/gtest.h>

#include "MinimalHttp3.h"

using tavo::test::MinimalHttp3;
using Bytes = MinimalHttp3::Bytes;

namespace {

// The values sit on each side of the 1-, 2- and 4-byte limits, and the last ones need the 4- and
// 8-byte forms.
TEST(MinimalHttp3, EncodesVarintsAtEveryLengthBoundary) {
  const struct {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},  // RFC 9000 A.1
      {151288809941952652ULL, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
  };
  for (const auto& c : cases) {
    Bytes out;
    MinimalHttp3::putVarint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
  }
}

TEST(MinimalHttp3, EncodesPrefixIntegersLikeRfc7541) {
  Bytes a, b, c;
  MinimalHttp3::putPrefixInt(a, 0x00, 5, 10);
  MinimalHttp3::putPrefixInt(b, 0x00, 5, 1337);
  MinimalHttp3::putPrefixInt(c, 0x00, 8, 42);
  EXPECT_EQ(a, (Bytes{0x0a}));
  // 1337 needs two continuation bytes after a full 5-bit prefix of 0x1f.
  EXPECT_EQ(b, (Bytes{0x1f, 0x9a, 0x0a}));  // RFC 7541 C.1.2
  EXPECT_EQ(c, (Bytes{0x2a}));
}

TEST(MinimalHttp3, BuildsStreamPrefacesAndAStaticOnlyGetRequest) {
  // Stream type 0, then SETTINGS (0x04) with a 4-byte payload: two pairs of setting and value.
  EXPECT_EQ(MinimalHttp3::controlStream(), (Bytes{0x00, 0x04, 0x04, 0x01, 0x00, 0x07, 0x00}));
  EXPECT_EQ(MinimalHttp3::qpackEncoderStream(), Bytes{0x02});
  EXPECT_EQ(MinimalHttp3::qpackDecoderStream(), Bytes{0x03});
  // 22 = 2 prefix bytes + 2 indexed bytes + (2 + 9) for the authority + (2 + 5) for the path. 0xd7
  // is 0xc0 | 23, and 0x51 is 0x50 | 1.
  const Bytes expected = {0x01, 0x16,  // HEADERS, 22 bytes
                          0x00, 0x00,  // no dynamic table
                          0xd1, 0xd7,  // :method GET, :scheme https
                          0x50, 0x09, 'l',  'o',  'c', 'a', 'l', 'h', 'o',
                          's',  't',  0x51, 0x05, '/', 'f', 'i', 'l', 'e'};
  ASSERT_EQ(expected.size(), 2u + 0x16);
  EXPECT_EQ(MinimalHttp3::getRequest("localhost", "/file"), expected);
  const Bytes root = MinimalHttp3::getRequest("h", "/");
  // 0xc1 is 0xc0 | 1, the indexed form that getRequest uses when the path is exactly "/".
  EXPECT_EQ(root.back(), 0xc1);  // :path "/" from the static table
}

TEST(MinimalHttp3, ParsesStatusAndConcatenatesDataFrames) {
  // The unknown frame type is skipped, and the empty DATA frame adds nothing to the body.
  const Bytes stream = {
      0x01, 0x0a, 0x00, 0x00, 0xd9,              // HEADERS: :status 200
      0x5f, 0x1d, 0x84, 0x01, 0x02, 0x03, 0x04,  // content-type, Huffman value
      0x21, 0x00,                                // unknown frame type 0x21
      0x00, 0x03, 'a',  'b',  'c',               // DATA
      0x00, 0x00,                                // empty DATA
      0x00, 0x02, 'd',  'e',                     // DATA
  };
  auto r = MinimalHttp3::parseResponse(stream);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "abcde");

  // :status as a literal with a static name reference ("404" written out).
  auto literal =
      MinimalHttp3::parseResponse({0x01, 0x08, 0x00, 0x00, 0x5f, 0x09, 0x03, '4', '0', '4'});
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->status, 404);
}

TEST(MinimalHttp3, RejectsTruncatedFramesAndDynamicTableReferences) {
  // The DATA frame claims 5 bytes but only 2 follow.
  EXPECT_FALSE(MinimalHttp3::parseResponse({0x00, 0x05, 'a', 'b'}));
  // A nonzero Required Insert Count is rejected before any field line is read.
  EXPECT_FALSE(MinimalHttp3::parseResponse({0x01, 0x03, 0x02, 0x00, 0x80}));  // RIC 2
  EXPECT_FALSE(MinimalHttp3::parseResponse({0x01, 0x03, 0x00, 0x00, 0x81}));  // dynamic index
  // 0x10 has bits 0x80, 0x40 and 0x20 clear, so it falls to the rejected forms.
  EXPECT_FALSE(MinimalHttp3::parseResponse({0x01, 0x03, 0x00, 0x00, 0x10}));  // post-base
  // 0x40 announces a 2-byte varint, but only one byte is present.
  EXPECT_FALSE(MinimalHttp3::parseResponse({0x40}));                          // truncated varint
}

}  // namespace
