/*
 * Gives readable names for QUIC status codes and for connection and stream event numbers, converts
 * message types to and from their four-letter tags, and offers small string, hex, port and
 * byte-vector conversions. Every name lookup returns an entry of the texts array that the
 * constructor fills, reached through fixed positions: kNotDefined, kFirstStreamEvent and
 * kConnectionEventText. Those positions and the order of texts must change together, or a lookup
 * hands out the wrong name. The byte helpers work on shared vectors and put the low byte of a
 * four-byte value first.
 */
#include "quic/quicutils/Helpers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace quicclient::quic::quicutils {

namespace {

// Positions in Helpers::texts of the names that the lookups hand out.
constexpr int kNotDefined = 16;
// Stream event names sit together from here: type t is at position 17 + t, so type 2 gives
// position 19, QUIC_STREAM_EVENT_SEND_COMPLETE.
constexpr int kFirstStreamEvent = 17;
// Nine stream events fill positions 17 to 25; type 9 or more falls back to NOT_DEFINED.
constexpr int kStreamEventCount = 9;

// Connection event number -> position of its name. The names are held in a
// different order from the numbers (RESUMED and RESUMPTION_TICKET_RECEIVED
// sit early), so the mapping is explicit.
constexpr std::array<int, 16> kConnectionEventText = {0,  1,  2,  3,  6,  7, 8, 9,
                                                      10, 11, 12, 13, 14, 4, 5, 15};

// Message type -> its tag. "delf" is held among the texts but belongs to no type.
constexpr std::array<std::pair<int32_t, const char*>, 16> kTags = {{
    {RQSL, "rqsl"},
    {RQFL, "rqfl"},
    {CRSV, "crsv"},
    {DLSV, "dlsv"},
    {DLDF, "dldf"},
    {ULDF, "uldf"},
    {UPDT, "updt"},
    {RPLY, "rply"},
    {RQCL, "rqcl"},
    {RSPS, "rsps"},
    {RSSL, "rssl"},
    {RSDF, "rsdf"},
    {RSFL, "rsfl"},
    {RSCL, "rscl"},
    {VID, "vid_"},
    {IMU, "imu_"},
}};

}  // namespace

// This order is the index space of kNotDefined, kFirstStreamEvent and kConnectionEventText. The
// last entry, "none", is what typeToTag returns for an unknown type, so it must stay last.
Helpers::Helpers()
    : texts{"QUIC_CONNECTION_EVENT_CONNECTED",
            "QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT",
            "QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER",
            "QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE",
            "QUIC_CONNECTION_EVENT_RESUMED",
            "QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED",
            "QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED",
            "QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED",
            "QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED",
            "QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE",
            "QUIC_CONNECTION_EVENT_PEER_NEEDS_STREAMS",
            "QUIC_CONNECTION_EVENT_IDEAL_PROCESSOR_CHANGED",
            "QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED",
            "QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED",
            "QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED",
            "QUIC_CONNECTION_EVENT_PEER_CERTIFICATE_RECEIVED",
            "NOT_DEFINED",
            "QUIC_STREAM_EVENT_START_COMPLETE",
            "QUIC_STREAM_EVENT_RECEIVE",
            "QUIC_STREAM_EVENT_SEND_COMPLETE",
            "QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN",
            "QUIC_STREAM_EVENT_PEER_SEND_ABORTED",
            "QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED",
            "QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE",
            "QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE",
            "QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE",
            "crsv",
            "dlsv",
            "delf",
            "uldf",
            "dldf",
            "rqfl",
            "rqsl",
            "rqcl",
            "rsdf",
            "rssl",
            "rsfl",
            "rscl",
            "updt",
            "rply",
            "rsps",
            "vid_",
            "imu_",
            "none"} {}

// Any code not listed gives "UNKNOWN".
const char* Helpers::statusName(QUIC_STATUS status) const {
  switch (status) {
    case QUIC_STATUS_SUCCESS:
      return "SUCCESS";
    case QUIC_STATUS_PENDING:
      return "PENDING";
    case QUIC_STATUS_NOT_SUPPORTED:
      return "NOT_SUPPORTED";
    case QUIC_STATUS_ABORTED:
      return "ABORTED";
    case QUIC_STATUS_OUT_OF_MEMORY:
      return "OUT_OF_MEMORY";
    case QUIC_STATUS_INVALID_PARAMETER:
      return "INVALID_PARAMETER";
    case QUIC_STATUS_BUFFER_TOO_SMALL:
      return "BUFFER_TOO_SMALL";
    case QUIC_STATUS_NOT_FOUND:
      return "NOT_FOUND";
    case QUIC_STATUS_CONNECTION_REFUSED:
      return "CONNECTION_REFUSED";
    case QUIC_STATUS_UNREACHABLE:
      return "UNREACHABLE";
    case QUIC_STATUS_INVALID_STATE:
      return "INVALID_STATE";
    case QUIC_STATUS_ADDRESS_IN_USE:
      return "ADDRESS_IN_USE";
    case QUIC_STATUS_HANDSHAKE_FAILURE:
      return "HANDSHAKE_FAILURE";
    case QUIC_STATUS_VER_NEG_ERROR:
      return "VER_NEG_ERROR";
    case QUIC_STATUS_INTERNAL_ERROR:
      return "INTERNAL_ERROR";
    case QUIC_STATUS_PROTOCOL_ERROR:
      return "PROTOCOL_ERROR";
    case QUIC_STATUS_CONNECTION_IDLE:
      return "CONNECTION_IDLE";
    case QUIC_STATUS_CONNECTION_TIMEOUT:
      return "CONNECTION_TIMEOUT";
    default:
      return "UNKNOWN";
  }
}

std::string Helpers::connectionEventName(int32_t type) const {
  // Negative or too-large numbers would index past kConnectionEventText, so they get NOT_DEFINED
  // instead.
  if (type < 0 || type >= static_cast<int32_t>(kConnectionEventText.size())) {
    return texts[kNotDefined];
  }
  // Goes through the mapping: type 13 maps to position 4, QUIC_CONNECTION_EVENT_RESUMED, and type
  // 4 maps to position 6, LOCAL_ADDRESS_CHANGED.
  return texts[kConnectionEventText[type]];
}

std::string Helpers::streamEventName(int32_t type) const {
  if (type < 0 || type >= kStreamEventCount) return texts[kNotDefined];
  return texts[kFirstStreamEvent + type];
}

// Decodes two characters per byte from the front of hex. With an odd length the last character is
// ignored, and a character that is not a hex digit counts as 0. Returns the byte count, or 0
// without writing when out is too small; an empty string also gives 0. Example: "0aF" gives n = 1
// and out[0] = 0x0a.
uint32_t Helpers::hexToBytes(const char* hex, uint32_t capacity, uint8_t* out) const {
  const uint32_t n = static_cast<uint32_t>(std::strlen(hex) / 2);
  if (n > capacity) return 0;
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>(hexDigitValue(hex[2 * i]) * 16 + hexDigitValue(hex[2 * i + 1]));
  }
  return n;
}

// Accepts both letter cases; any other character maps to 0 rather than failing.
uint8_t Helpers::hexDigitValue(char c) const {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

// Only ASCII A to Z change; every other byte, non-ASCII included, is copied as it is, with no
// locale involved.
std::string Helpers::toLower(const std::string& text) const {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::vector<std::string> Helpers::split(const std::string& text,
                                        const std::string& delimiter) const {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    // An empty delimiter is found everywhere; splitting at it would never end.
    pieces.push_back(text);
    return pieces;
  }
  // Each match ends a piece and the search resumes after it, so adjacent delimiters yield empty
  // pieces: "a,,b" split at "," gives "a", "" and "b".
  size_t start = 0;
  for (size_t at = text.find(delimiter); at != std::string::npos;
       at = text.find(delimiter, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + delimiter.size();
  }
  // The tail after the last match is always added, so a text without the delimiter comes back
  // whole and a trailing delimiter adds an empty last piece.
  pieces.push_back(text.substr(start));
  return pieces;
}

uint16_t Helpers::toPort(const std::string& text) const {
  // std::stoi skips leading whitespace and stops at the first non-digit, so "443x" gives 443. It
  // throws std::invalid_argument when no number starts the text and std::out_of_range beyond int,
  // and both reach the caller.
  const int value = std::stoi(text, nullptr, 10);
  // Values outside the port range map to 0 rather than being truncated: "70000" gives 0.
  if (value < 0 || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

// Linear search of the sixteen pairs; the first pair whose type matches wins.
std::string Helpers::typeToTag(int32_t type) const {
  for (const auto& [value, tag] : kTags) {
    if (value == type) return tag;
  }
  return texts.back();  // "none"
}

// The match is exact and case-sensitive, so "RQSL" gives NONE, and so does "delf", which has no
// pair.
int32_t Helpers::tagToType(const std::string& tag) const {
  for (const auto& [value, text] : kTags) {
    if (tag == text) return value;
  }
  return NONE;
}

SharedBytes Helpers::uint32ToBytes(uint32_t value) const {
  // Least significant byte first: 0x01020304 becomes 04 03 02 01, the order bytesToUint32 reads
  // back.
  return std::make_shared<ByteVector>(
      ByteVector{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                 static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

SharedBytes Helpers::stringToBytes(const std::string& text) const {
  return std::make_shared<ByteVector>(text.begin(), text.end());
}

uint32_t Helpers::bytesToUint32(const SharedBytes& bytes) const {
  uint32_t value = 0;
  // At most four bytes are read, low byte first. A shorter vector leaves the high bytes zero, so
  // {0x34, 0x12} gives 0x1234 and an empty one gives 0.
  const size_t n = std::min<size_t>(bytes->size(), 4);
  for (size_t i = 0; i < n; ++i) value |= static_cast<uint32_t>((*bytes)[i]) << (8 * i);
  return value;
}

// Bytes are copied unchanged, embedded zero bytes included.
std::string Helpers::bytesToString(const SharedBytes& bytes) const {
  return std::string(bytes->begin(), bytes->end());
}

void Helpers::moveBytes(int32_t count, const SharedBytes& from, const SharedBytes& to) const {
  if (count <= 0) return;
  // count is clamped to what from holds: moving 5 from a 3-byte vector moves 3 and leaves it
  // empty.
  const auto n = static_cast<ptrdiff_t>(std::min<size_t>(static_cast<size_t>(count), from->size()));
  // from and to may be the same vector; copy out before erasing.
  ByteVector moved(from->begin(), from->begin() + n);
  from->erase(from->begin(), from->begin() + n);
  // The moved bytes keep their order after what to already holds; when from and to are the same
  // vector, its first n bytes end up at its end.
  to->insert(to->end(), moved.begin(), moved.end());
}

}  // namespace quicclient::quic::quicutils
