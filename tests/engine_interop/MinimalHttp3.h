// Just enough HTTP/3 to fetch one file from a standard server over our QUIC
// engine: the client's control stream with SETTINGS, the two QPACK stream
// prefaces, a GET request encoded with QPACK's static table only, and a parser
// for the reply's HEADERS and DATA frames.
//
// The client announces a QPACK dynamic table of capacity 0, so a conforming
// server encodes its reply fields from the static table and literals only.
// Threads: stateless encoding; a ResponseParser is used from one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavo::test {

class MinimalHttp3 {
 public:
  using Bytes = std::vector<uint8_t>;

  // Opening bytes of the client's unidirectional streams.
  static Bytes controlStream();       // type 0x00 + SETTINGS
  static Bytes qpackEncoderStream();  // type 0x02
  static Bytes qpackDecoderStream();  // type 0x03
  // A HEADERS frame for GET https://authority path.
  static Bytes getRequest(const std::string& authority, const std::string& path);

  // QUIC variable-length integers and QPACK prefixed integers.
  static void putVarint(Bytes& out, uint64_t value);
  static void putPrefixInt(Bytes& out, uint8_t firstByteBits, int prefixBits, uint64_t value);

  // Parses a whole response stream: HEADERS (for :status) and DATA frames.
  struct Response {
    int status = 0;  // 0 when no :status was found
    Bytes body;
  };
  // nullopt when the frames or the field section are malformed or use the
  // dynamic table.
  static std::optional<Response> parseResponse(const Bytes& stream);
};

}  // namespace tavo::test
