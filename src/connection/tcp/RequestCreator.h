// Builds content-channel packets: a 12-byte header (four tag characters, then
// the body size and the service id as little-endian 32-bit numbers) and text
// bodies (a little-endian 32-bit length, then the text's bytes).
//
// Stateless apart from its own Helpers, so any thread may use any instance.
// The vectors it is given are changed in place: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "quic/quicutils/Helpers.h"

namespace quicclient::connection::tcp {

class RequestCreator {
 public:
  RequestCreator() = default;

  // A new vector with the 12-byte content-information request: tag "rqcl",
  // body size 0, service id 0, no body.
  quic::quicutils::SharedBytes createContentInfoRequest() const;

  // Appends a header to packet. A type without a tag writes "none"; size is
  // written as given, not derived from the vector.
  void appendHeader(const quic::quicutils::SharedBytes& packet, quic::quicutils::MessageType type,
                    uint32_t size, uint32_t serviceId) const;
  // Appends length (as given, whatever the text's size) and then the text.
  void appendString(const quic::quicutils::SharedBytes& packet, const std::string& text,
                    uint32_t length) const;

 private:
  quic::quicutils::Helpers helpers;
};

}  // namespace quicclient::connection::tcp
