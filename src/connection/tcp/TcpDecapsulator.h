// Decodes a received content-channel packet into a PacketContainer: splits
// off the 12-byte header, checks the tag against the message-type table and
// keeps what follows as the body.
//
// The decoder never compares the announced size with the bytes present: the
// body is whatever follows the header (the reader keeps it to the announced
// size). It changes no state of its own, so one instance may decode on many
// threads at once; a vector given to it is changed in place and belongs to
// the calling thread meanwhile.
#pragma once

#include <memory>
#include <string>

#include "data/PacketContainer.h"
#include "data/PacketHeader.h"
#include "quic/quicutils/Helpers.h"

namespace quicclient::connection::tcp {

class TcpDecapsulator {
 public:
  TcpDecapsulator() = default;

  // Prints "received string length: %d" (no newline) with the text's byte
  // count, then decodes a copy of its bytes, NUL bytes included. Null when
  // the packet has no valid header.
  std::shared_ptr<data::PacketContainer> decapsulate(const std::string& packet) const;
  // Decodes packet in place: on success the vector, without its first 12
  // bytes, becomes the container's body (shared, not copied). Null when the
  // packet has no valid header.
  std::shared_ptr<data::PacketContainer> decapsulate(
      const quic::quicutils::SharedBytes& packet) const;
  // Takes the first 12 bytes off packet and decodes them. Null when the tag
  // is not in the message-type table (the 12 bytes are gone all the same),
  // and null without touching the vector when it holds fewer than 12 bytes.
  std::shared_ptr<data::PacketHeader> parseHeader(const quic::quicutils::SharedBytes& packet) const;
  // A new container holding header and, as its body, body itself.
  std::shared_ptr<data::PacketContainer> makeContainer(std::shared_ptr<data::PacketHeader> header,
                                                       quic::quicutils::SharedBytes body) const;

 private:
  quic::quicutils::Helpers helpers;
};

}  // namespace quicclient::connection::tcp
