// Frames one content-channel packet out of a byte stream: the 12-byte header,
// then exactly as many body bytes as the header announces. It does no I/O;
// the caller receives at most wanted() bytes at a time and hands them to
// consume(), so nothing past the end of the packet is ever asked for or kept.
//
// A body size above the limit stops the reader before anything is allocated
// for the body; the limit is kept at or below 2^32 - 13, so 12 + body size
// always fits 32 bits. One reader serves one packet on one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quicclient::connection::tcp {

class PacketReader {
 public:
  static constexpr size_t kHeaderSize = 12;
  static constexpr uint32_t kDefaultMaxBodySize = 16u * 1024u * 1024u;
  static constexpr uint32_t kMaxBodySizeLimit = UINT32_MAX - kHeaderSize;

  enum class State {
    Header,    // the 12 header bytes are not all in yet
    Body,      // the header is in; body bytes are missing
    Complete,  // header and the whole announced body are in
    TooLarge,  // the announced body size is above the limit; nothing more is read
  };

  // maxBodySize is clamped to kMaxBodySizeLimit.
  explicit PacketReader(uint32_t maxBodySize = kDefaultMaxBodySize);

  // How many bytes the next receive may ask for: the rest of the current
  // 4-byte header field, then the rest of the body; 0 once Complete or
  // TooLarge.
  size_t wanted() const;
  // Takes at most wanted() bytes from data and returns how many it took.
  size_t consume(const uint8_t* data, size_t length);

  State state() const { return current; }
  // The announced body size; meaningful from State::Body on.
  uint32_t bodySize() const { return announced; }
  uint32_t maxBodySize() const { return limit; }
  // Bytes taken so far, header included.
  size_t received() const { return taken; }
  // Bytes of the whole packet, header included; meaningful from State::Body on.
  size_t packetSize() const { return kHeaderSize + announced; }

  // The whole packet, header included, as a text; the reader keeps nothing.
  // Only a Complete reader has a whole packet; any other hands out what it
  // has.
  std::string takePacket();

 private:
  void finishHeader();

  uint32_t limit;
  State current = State::Header;
  std::array<uint8_t, kHeaderSize> header{};
  uint32_t announced = 0;
  size_t taken = 0;
  std::string packet;
};

}  // namespace quicclient::connection::tcp
