#include <gtest/gtest.h>

#include <string>

#include "connection/tcp/PacketReader.h"
#include "support/ScriptedTcpServer.h"

namespace {

using quicclient::connection::tcp::PacketReader;
using State = PacketReader::State;
using tavo::test::packet;

// Hands stream to the reader the way a receive loop does: never more than
// wanted() and never more than chunk bytes per call. Returns the bytes taken.
size_t feed(PacketReader& reader, const std::string& stream, size_t chunk) {
  size_t at = 0;
  while (at < stream.size() && reader.wanted() > 0) {
    const size_t n = std::min({chunk, reader.wanted(), stream.size() - at});
    EXPECT_EQ(reader.consume(reinterpret_cast<const uint8_t*>(stream.data() + at), n), n);
    at += n;
  }
  return at;
}

TEST(PacketReader, FramesOnePacketWhateverTheChunkingAndLeavesTheRest) {
  const std::string big(5000, 'b');
  struct Case {
    const char* name;
    std::string reply;
    std::string extra;
    size_t chunk;
  };
  const Case cases[] = {
      {"whole", packet("rscl", "hello"), "", 4096},
      {"one byte pieces", packet("rscl", "hello"), "", 1},
      {"odd pieces", packet("rply", big), "", 7},
      {"header only", packet("rscl", ""), "", 4096},
      {"trailing bytes", packet("rscl", "hello"), "EXTRA-BYTES", 4096},
      {"trailing bytes, 3 byte pieces", packet("rscl", "hi"), "zz", 3},
      {"body larger than a receive", packet("rsdf", big), "tail", 4096},
  };
  for (const auto& c : cases) {
    PacketReader reader;
    const size_t taken = feed(reader, c.reply + c.extra, c.chunk);
    EXPECT_EQ(taken, c.reply.size()) << c.name;
    EXPECT_EQ(reader.state(), State::Complete) << c.name;
    EXPECT_EQ(reader.wanted(), 0u) << c.name;
    EXPECT_EQ(reader.takePacket(), c.reply) << c.name;
  }
}

TEST(PacketReader, AsksForOneHeaderFieldAtATimeThenTheExactBodyRest) {
  PacketReader reader;
  const std::string reply = packet("rscl", 10, 0, "0123456789");
  EXPECT_EQ(reader.wanted(), 4u);
  reader.consume(reinterpret_cast<const uint8_t*>(reply.data()), 1);
  EXPECT_EQ(reader.wanted(), 3u);  // the rest of a field that came in part
  reader.consume(reinterpret_cast<const uint8_t*>(reply.data() + 1), 100);
  EXPECT_EQ(reader.received(), 4u);  // never more than was asked for
  feed(reader, reply.substr(4, 8), 8);
  EXPECT_EQ(reader.state(), State::Body);
  EXPECT_EQ(reader.bodySize(), 10u);
  EXPECT_EQ(reader.wanted(), 10u);
  feed(reader, reply.substr(12, 6), 6);
  EXPECT_EQ(reader.wanted(), 4u);
}

TEST(PacketReader, IncompleteStreamIsNotComplete) {
  for (size_t cut : {size_t{0}, size_t{5}, size_t{12}, size_t{16}}) {
    PacketReader reader;
    feed(reader, packet("rscl", "hello").substr(0, cut), 1);
    EXPECT_NE(reader.state(), State::Complete) << cut;
    EXPECT_GT(reader.wanted(), 0u) << cut;
  }
}

TEST(PacketReader, StopsAtAnAnnouncedSizeAboveTheLimit) {
  struct Case {
    uint32_t limit;
    uint32_t announced;
    State expected;
  };
  const Case cases[] = {
      {PacketReader::kDefaultMaxBodySize, PacketReader::kDefaultMaxBodySize + 1, State::TooLarge},
      {PacketReader::kDefaultMaxBodySize, UINT32_MAX, State::TooLarge},
      {PacketReader::kDefaultMaxBodySize, UINT32_MAX - 11, State::TooLarge},
      {100, 100, State::Body},
      {100, 101, State::TooLarge},
      // A raised limit still keeps 12 + size within 32 bits.
      {UINT32_MAX, UINT32_MAX, State::TooLarge},
      {UINT32_MAX, 1000, State::Body},
  };
  for (const auto& c : cases) {
    PacketReader reader(c.limit);
    EXPECT_LE(reader.maxBodySize(), PacketReader::kMaxBodySizeLimit);
    feed(reader, packet("rscl", c.announced, 0, "") + "more", 4096);
    EXPECT_EQ(reader.state(), c.expected) << c.announced;
    if (c.expected == State::TooLarge) {
      EXPECT_EQ(reader.wanted(), 0u);
      EXPECT_EQ(reader.received(), 12u);
    }
  }
}

}  // namespace
