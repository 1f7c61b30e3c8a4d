// Drives the reply framing state machine with arbitrary streams cut into
// arbitrary pieces: it must take exactly one packet, never more than it asked
// for, and hand back exactly the bytes it took.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connection/tcp/PacketReader.h"

namespace {

using quicclient::connection::tcp::PacketReader;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the piece size, the second a small body limit (so
  // that announced sizes above it are common and allocations stay small).
  const size_t piece = data[0] % 17 + 1;
  const uint32_t limit = static_cast<uint32_t>(data[1]) * 64;
  data += 2;
  size -= 2;
  PacketReader reader(limit);
  size_t at = 0;
  while (at < size && reader.wanted() > 0) {
    const size_t offered = std::min(piece, size - at);
    const size_t wanted = reader.wanted();
    const size_t taken = reader.consume(data + at, offered);
    check(taken == std::min(offered, wanted));
    at += taken;
  }
  check(reader.received() == at);
  switch (reader.state()) {
    case PacketReader::State::Complete: {
      check(at == 12 + static_cast<size_t>(reader.bodySize()));
      check(reader.bodySize() <= limit);
      const std::string packet = reader.takePacket();
      check(packet == std::string(reinterpret_cast<const char*>(data), at));
      break;
    }
    case PacketReader::State::TooLarge:
      check(at == 12 && reader.bodySize() > limit && reader.wanted() == 0);
      break;
    default:
      check(at == size);
      break;
  }
  return 0;
}
