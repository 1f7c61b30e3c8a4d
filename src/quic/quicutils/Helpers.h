// Stateless utilities shared across the library: names of engine status codes
// and events, message-tag conversion, little-endian byte conversion and small
// text utilities.
//
// Every operation is const and touches no shared state, so one instance may
// serve any number of threads; several objects keep an instance of their own.
// The byte-vector operations change the vectors they are given: whoever shares
// a vector between threads serialises those calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quic/engine/QuicApi.h"
#include "quic/quicutils/MessageType.h"

namespace quicclient::quic::quicutils {

using ByteVector = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<ByteVector>;

class Helpers {
 public:
  Helpers();

  // Name of a status code ("SUCCESS", "PENDING", ...), "UNKNOWN" for any code
  // without one. The text is static; the caller does not free it.
  const char* statusName(QUIC_STATUS status) const;
  // Names of connection and stream event numbers; "NOT_DEFINED" outside the
  // known range.
  std::string connectionEventName(int32_t type) const;
  std::string streamEventName(int32_t type) const;

  // Decodes pairs of hex digits from hex into out. Returns the number of bytes
  // written, or 0 (writing nothing) when they would exceed capacity. A last
  // unpaired digit is ignored; a character that is no hex digit counts as 0.
  uint32_t hexToBytes(const char* hex, uint32_t capacity, uint8_t* out) const;
  uint8_t hexDigitValue(char c) const;

  // ASCII lower-casing; bytes above 0x7F are copied unchanged.
  std::string toLower(const std::string& text) const;
  // The pieces between occurrences of delimiter, the last piece being what
  // follows the last one (possibly empty). An empty delimiter splits nothing:
  // the result is the whole text.
  std::vector<std::string> split(const std::string& text, const std::string& delimiter) const;
  // Decimal text to port: values outside 0..65535 give 0. Throws
  // std::invalid_argument when the text does not start with a number and
  // std::out_of_range when the number does not fit an int, as std::stoi does.
  uint16_t toPort(const std::string& text) const;

  // Message type <-> four-character tag. Unknown types give "none"; unknown
  // tags (also "none" and "delf") give NONE (-1).
  std::string typeToTag(int32_t type) const;
  int32_t tagToType(const std::string& tag) const;

  // Little-endian conversions. bytesToUint32 reads at most the first four
  // bytes; a shorter vector yields the value of the bytes present (missing
  // high bytes count as zero) and never reads past its end.
  SharedBytes uint32ToBytes(uint32_t value) const;
  SharedBytes stringToBytes(const std::string& text) const;
  uint32_t bytesToUint32(const SharedBytes& bytes) const;
  std::string bytesToString(const SharedBytes& bytes) const;
  // Appends the first count bytes of from to to, then erases them from from.
  // A count beyond from's size moves what is there; a negative count moves
  // nothing.
  void moveBytes(int32_t count, const SharedBytes& from, const SharedBytes& to) const;

 private:
  std::vector<std::string> texts;
};

}  // namespace quicclient::quic::quicutils
