#include <gtest/gtest.h>

#include <stdexcept>

#include "quic/quicutils/Helpers.h"

namespace {

using quicclient::quic::quicutils::ByteVector;
using quicclient::quic::quicutils::Helpers;
using quicclient::quic::quicutils::SharedBytes;

SharedBytes bytes(ByteVector v) { return std::make_shared<ByteVector>(std::move(v)); }

TEST(Helpers, NamesEveryListedStatusAndCallsTheRestUnknown) {
  const Helpers h;
  const std::pair<QUIC_STATUS, const char*> cases[] = {
      {QUIC_STATUS_SUCCESS, "SUCCESS"},
      {QUIC_STATUS_PENDING, "PENDING"},
      {QUIC_STATUS_NOT_SUPPORTED, "NOT_SUPPORTED"},
      {QUIC_STATUS_ABORTED, "ABORTED"},
      {QUIC_STATUS_OUT_OF_MEMORY, "OUT_OF_MEMORY"},
      {QUIC_STATUS_INVALID_PARAMETER, "INVALID_PARAMETER"},
      {QUIC_STATUS_BUFFER_TOO_SMALL, "BUFFER_TOO_SMALL"},
      {QUIC_STATUS_NOT_FOUND, "NOT_FOUND"},
      {QUIC_STATUS_CONNECTION_REFUSED, "CONNECTION_REFUSED"},
      {QUIC_STATUS_UNREACHABLE, "UNREACHABLE"},
      {QUIC_STATUS_INVALID_STATE, "INVALID_STATE"},
      {QUIC_STATUS_ADDRESS_IN_USE, "ADDRESS_IN_USE"},
      {QUIC_STATUS_HANDSHAKE_FAILURE, "HANDSHAKE_FAILURE"},
      {QUIC_STATUS_VER_NEG_ERROR, "VER_NEG_ERROR"},
      {QUIC_STATUS_INTERNAL_ERROR, "INTERNAL_ERROR"},
      {QUIC_STATUS_PROTOCOL_ERROR, "PROTOCOL_ERROR"},
      {QUIC_STATUS_CONNECTION_IDLE, "CONNECTION_IDLE"},
      {QUIC_STATUS_CONNECTION_TIMEOUT, "CONNECTION_TIMEOUT"},
      {QUIC_STATUS_USER_CANCELED, "UNKNOWN"},
      {QUIC_STATUS_ALPN_NEG_FAILURE, "UNKNOWN"},
      {static_cast<QUIC_STATUS>(0x12345678), "UNKNOWN"},
  };
  for (const auto& [status, name] : cases) {
    EXPECT_STREQ(h.statusName(status), name) << std::hex << status;
  }
  // Values as the engine's status codes define them, not just names.
  EXPECT_EQ(static_cast<uint32_t>(QUIC_STATUS_PENDING), 0x000703E5u);
  EXPECT_EQ(static_cast<uint32_t>(QUIC_STATUS_CONNECTION_TIMEOUT), 0x80410006u);
  EXPECT_FALSE(QUIC_FAILED(QUIC_STATUS_PENDING));
  EXPECT_TRUE(QUIC_FAILED(QUIC_STATUS_ABORTED));
}

TEST(Helpers, NamesConnectionEventsByNumberNotByPosition) {
  const Helpers h;
  const std::pair<int32_t, const char*> cases[] = {
      {0, "QUIC_CONNECTION_EVENT_CONNECTED"},
      {1, "QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT"},
      {2, "QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER"},
      {3, "QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE"},
      {4, "QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED"},
      {5, "QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED"},
      {6, "QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED"},
      {7, "QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE"},
      {8, "QUIC_CONNECTION_EVENT_PEER_NEEDS_STREAMS"},
      {9, "QUIC_CONNECTION_EVENT_IDEAL_PROCESSOR_CHANGED"},
      {10, "QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED"},
      {11, "QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED"},
      {12, "QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED"},
      {13, "QUIC_CONNECTION_EVENT_RESUMED"},
      {14, "QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED"},
      {15, "QUIC_CONNECTION_EVENT_PEER_CERTIFICATE_RECEIVED"},
      {16, "NOT_DEFINED"},
      {-1, "NOT_DEFINED"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(h.connectionEventName(type), name) << type;
}

TEST(Helpers, NamesStreamEventsUpToIdealSendBufferSize) {
  const Helpers h;
  const std::pair<int32_t, const char*> cases[] = {
      {0, "QUIC_STREAM_EVENT_START_COMPLETE"},
      {1, "QUIC_STREAM_EVENT_RECEIVE"},
      {2, "QUIC_STREAM_EVENT_SEND_COMPLETE"},
      {3, "QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN"},
      {4, "QUIC_STREAM_EVENT_PEER_SEND_ABORTED"},
      {5, "QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED"},
      {6, "QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE"},
      {7, "QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE"},
      {8, "QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE"},
      {9, "NOT_DEFINED"},
      {-1, "NOT_DEFINED"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(h.streamEventName(type), name) << type;
}

TEST(Helpers, HexToBytesHonoursCapacityAndOddDigits) {
  const Helpers h;
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(h.hexToBytes("0aF", 1, out), 1u);  // the unpaired digit is ignored
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xEE);

  out[0] = 0xEE;
  EXPECT_EQ(h.hexToBytes("0a0b", 1, out), 0u);  // too long: nothing written
  EXPECT_EQ(out[0], 0xEE);

  EXPECT_EQ(h.hexToBytes("g1FfA0", 4, out), 3u);  // a non-hex digit counts as 0
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0xA0);
  EXPECT_EQ(h.hexToBytes("", 0, out), 0u);
}

TEST(Helpers, ToLowerChangesOnlyAsciiCapitals) {
  const Helpers h;
  const std::string original = "DeBuG-\xC4\xD6 Z@[";
  EXPECT_EQ(h.toLower(original), "debug-\xC4\xD6 z@[");
  EXPECT_EQ(original, "DeBuG-\xC4\xD6 Z@[");
}

TEST(Helpers, SplitKeepsEmptyPiecesAndWholeDelimiters) {
  const Helpers h;
  using V = std::vector<std::string>;
  const struct {
    std::string text, delimiter;
    V expected;
  } cases[] = {
      {"a,b,", ",", V{"a", "b", ""}},
      {"", ",", V{""}},
      {"abc", ",", V{"abc"}},
      {"a,,b", ",", V{"a", "", "b"}},
      {"k: v: w", ": ", V{"k", "v", "w"}},
      {"h\r\n\r\nbody\r\n\r\n", "\r\n\r\n", V{"h", "body", ""}},
      {"abc", "", V{"abc"}},  // an empty delimiter must not loop forever
  };
  for (const auto& c : cases) EXPECT_EQ(h.split(c.text, c.delimiter), c.expected) << c.text;
}

TEST(Helpers, ToPortClampsOutOfRangeAndThrowsOnNonNumbers) {
  const Helpers h;
  const std::pair<const char*, uint16_t> cases[] = {
      {"8080", 8080},  {"65535", 65535}, {"65536", 0}, {"-1", 0},
      {"443abc", 443}, {"  12", 12},     {"0", 0},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(h.toPort(text), port) << text;
  EXPECT_THROW(h.toPort(""), std::invalid_argument);
  EXPECT_THROW(h.toPort("abc"), std::invalid_argument);
  EXPECT_THROW(h.toPort("12345678901"), std::out_of_range);
}

TEST(Helpers, EveryTypeRoundTripsThroughItsTag) {
  const Helpers h;
  const std::pair<int32_t, const char*> table[] = {
      {0, "rqsl"},  {1, "rqfl"},  {2, "crsv"},  {3, "dlsv"},  {5, "dldf"},  {6, "uldf"},
      {7, "updt"},  {8, "rply"},  {9, "rqcl"},  {20, "rsps"}, {21, "rssl"}, {22, "rsdf"},
      {23, "rsfl"}, {24, "rscl"}, {30, "vid_"}, {31, "imu_"},
  };
  for (const auto& [type, tag] : table) {
    EXPECT_EQ(h.typeToTag(type), tag);
    EXPECT_EQ(h.tagToType(tag), type);
  }
}

TEST(Helpers, UnknownTypesAndTagsFallBack) {
  const Helpers h;
  for (int32_t type : {4, 10, 19, 25, 29, 32, -1, -2}) EXPECT_EQ(h.typeToTag(type), "none") << type;
  for (const char* tag : {"none", "delf", "RQCL", "rqc", "", "rqcl "}) {
    EXPECT_EQ(h.tagToType(tag), -1) << tag;
  }
}

TEST(Helpers, ConvertsNumbersAndTextsLittleEndian) {
  const Helpers h;
  EXPECT_EQ(*h.uint32ToBytes(1), (ByteVector{1, 0, 0, 0}));
  EXPECT_EQ(*h.uint32ToBytes(258), (ByteVector{2, 1, 0, 0}));
  EXPECT_EQ(*h.uint32ToBytes(0xFFFFFFFFu), (ByteVector{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(h.bytesToUint32(bytes({1, 0, 0, 0, 0xFF})), 1u);
  EXPECT_EQ(h.bytesToUint32(bytes({0x78, 0x56, 0x34, 0x12})), 0x12345678u);
  // Short vectors are read only as far as they go.
  EXPECT_EQ(h.bytesToUint32(bytes({0x34, 0x12})), 0x1234u);
  EXPECT_EQ(h.bytesToUint32(bytes({})), 0u);

  const std::string withNul("a\0b", 3);
  EXPECT_EQ(*h.stringToBytes(withNul), (ByteVector{0x61, 0x00, 0x62}));
  EXPECT_EQ(h.bytesToString(bytes({0x61, 0x00, 0x62})), withNul);
  EXPECT_EQ(h.bytesToString(bytes({})), "");
}

TEST(Helpers, MoveBytesShiftsBetweenSharedVectors) {
  const Helpers h;
  auto from = bytes({1, 2, 3, 4, 5, 6});
  auto to = bytes({9});
  auto alias = from;
  h.moveBytes(4, from, to);
  EXPECT_EQ(*alias, (ByteVector{5, 6}));
  EXPECT_EQ(*to, (ByteVector{9, 1, 2, 3, 4}));

  h.moveBytes(5, from, to);  // more than the source holds: moves what is there
  EXPECT_TRUE(from->empty());
  EXPECT_EQ(*to, (ByteVector{9, 1, 2, 3, 4, 5, 6}));

  h.moveBytes(-3, to, from);
  EXPECT_TRUE(from->empty());
}

}  // namespace
