#include "connection/tcp/PacketReader.h"

#include <algorithm>
#include <utility>

namespace quicclient::connection::tcp {

namespace {

constexpr size_t kFieldSize = 4;
constexpr size_t kSizeOffset = 4;

}  // namespace

PacketReader::PacketReader(uint32_t maxBodySize)
    : limit(std::min(maxBodySize, kMaxBodySizeLimit)) {}

size_t PacketReader::wanted() const {
  switch (current) {
    case State::Header:
      return kFieldSize - taken % kFieldSize;
    case State::Body:
      return packetSize() - taken;
    default:
      return 0;
  }
}

size_t PacketReader::consume(const uint8_t* data, size_t length) {
  const size_t n = std::min(length, wanted());
  if (n == 0) return 0;
  if (current == State::Header) {
    std::copy(data, data + n, header.begin() + static_cast<ptrdiff_t>(taken));
    taken += n;
    if (taken == kHeaderSize) finishHeader();
  } else {
    packet.append(reinterpret_cast<const char*>(data), n);
    taken += n;
    if (taken == packetSize()) current = State::Complete;
  }
  return n;
}

void PacketReader::finishHeader() {
  announced = static_cast<uint32_t>(header[kSizeOffset]) |
              static_cast<uint32_t>(header[kSizeOffset + 1]) << 8 |
              static_cast<uint32_t>(header[kSizeOffset + 2]) << 16 |
              static_cast<uint32_t>(header[kSizeOffset + 3]) << 24;
  if (announced > limit) {
    current = State::TooLarge;
    return;
  }
  // The limit bounds this allocation, whatever the peer announces.
  packet.reserve(packetSize());
  packet.assign(reinterpret_cast<const char*>(header.data()), kHeaderSize);
  current = announced == 0 ? State::Complete : State::Body;
}

std::string PacketReader::takePacket() {
  if (current == State::Header || current == State::TooLarge) {
    return std::string(reinterpret_cast<const char*>(header.data()), std::min(taken, kHeaderSize));
  }
  return std::exchange(packet, std::string());
}

}  // namespace quicclient::connection::tcp
