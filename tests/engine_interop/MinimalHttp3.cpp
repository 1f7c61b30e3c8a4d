/*
 * Encodes and decodes the small part of HTTP/3 that MinimalHttp3 needs. The writers append QUIC
 * variable-length integers and QPACK prefixed integers to byte vectors and build the stream
 * prefaces and a HEADERS frame that names its fields by static-table index. parseResponse walks
 * frames with a Reader, hands each HEADERS payload to parseFieldSection to pick out :status, and
 * concatenates the DATA payloads. Reader checks every read against the end of its buffer and
 * returns false instead of running past it, and the parsers turn that into nullopt.
 */
#include "MinimalHttp3.h"

namespace tavo::test {
namespace {

constexpr uint64_t kFrameData = 0x00;
constexpr uint64_t kFrameHeaders = 0x01;
constexpr uint64_t kFrameSettings = 0x04;
// Announced as 0 in SETTINGS, so the peer may not insert into a dynamic table.
constexpr uint64_t kSettingQpackMaxTableCapacity = 0x01;
constexpr uint64_t kSettingQpackBlockedStreams = 0x07;

// QPACK static table entries used here (RFC 9204, Appendix A).
constexpr uint64_t kStaticAuthority = 0;  // ":authority" ""
constexpr uint64_t kStaticPath = 1;       // ":path" "/"
constexpr uint64_t kStaticMethodGet = 17;
constexpr uint64_t kStaticSchemeHttps = 23;

// Maps the static-table indices whose name is :status to their codes; for example, index 25 gives
// 200. Any other index gives 0.
int staticStatus(uint64_t index) {
  switch (index) {
    case 24:
      return 103;
    case 25:
      return 200;
    case 26:
      return 304;
    case 27:
      return 404;
    case 28:
      return 503;
    case 63:
      return 100;
    case 64:
      return 204;
    case 65:
      return 206;
    case 66:
      return 302;
    case 67:
      return 400;
    case 68:
      return 403;
    case 69:
      return 421;
    case 70:
      return 425;
    case 71:
      return 500;
    default:
      return 0;
  }
}

// An index counts as the :status name exactly when staticStatus knows it.
bool isStatusName(uint64_t index) { return staticStatus(index) != 0; }

class Reader {
 public:
  // Holds only pointers into the caller's bytes. Passing a Reader by value gives a sub-reader that
  // advances on its own.
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool done() const { return p_ == end_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* pos() const { return p_; }
  bool skip(size_t n) {
    if (left() < n) return false;
    p_ += n;
    return true;
  }
  bool peek(uint8_t& b) const {
    if (done()) return false;
    b = *p_;
    return true;
  }
  // The top two bits of the first byte give the length 1, 2, 4 or 8. For 0x40 0x40: len is 2, v
  // starts at 0x40 & 0x3f = 0, then (0 << 8) | 0x40 = 64.
  bool varint(uint64_t& v) {
    if (done()) return false;
    const size_t len = size_t{1} << (*p_ >> 6);
    if (left() < len) return false;
    v = *p_++ & 0x3f;
    for (size_t i = 1; i < len; ++i) v = (v << 8) | *p_++;
    return true;
  }
  // RFC 7541 5.1 integer with an N-bit prefix in the current byte.
  bool prefixInt(int bits, uint64_t& v) {
    if (done()) return false;
    // For example, bits 5 with 0x1f 0x9a 0x0a: max is 31 and v = 31. 0x9a adds 26 to make 57 and
    // has its continuation bit set. 0x0a adds 10 << 7 = 1280 to make 1337 and stops.
    const uint64_t max = (uint64_t{1} << bits) - 1;
    v = *p_++ & max;
    if (v < max) return true;
    // At most nine continuation bytes (shifts 0 to 56) are taken; a longer run returns false.
    for (int shift = 0; shift < 62; shift += 7) {
      if (done()) return false;
      const uint8_t b = *p_++;
      v += uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // A string literal whose length has an N-bit prefix; Huffman strings are
  // skipped and reported through huffman.
  bool string(int bits, std::string& out, bool& huffman) {
    if (done()) return false;
    // The Huffman flag is the bit just above the length prefix.
    huffman = (*p_ >> bits) & 1;
    uint64_t len;
    if (!prefixInt(bits, len) || left() < len) return false;
    // A Huffman value is consumed but returned empty, because it is not decoded here.
    out.assign(reinterpret_cast<const char*>(p_), huffman ? 0 : len);
    p_ += len;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Returns false on a malformed section or a dynamic-table reference.
bool parseFieldSection(Reader r, int& status) {
  uint64_t requiredInsertCount, deltaBase;
  // Required Insert Count has an 8-bit prefix; Delta Base has a 7-bit prefix after its sign bit.
  if (!r.prefixInt(8, requiredInsertCount) || !r.prefixInt(7, deltaBase)) return false;
  // A nonzero Required Insert Count means the section depends on dynamic-table entries.
  if (requiredInsertCount != 0) return false;
  while (!r.done()) {
    uint8_t b;
    // Cannot fail here, because the loop guard ensures at least one byte is left.
    r.peek(b);
    std::string value;
    bool huffman = false;
    uint64_t index;
    if (b & 0x80) {  // indexed field line
      // 0x40 is the static-table bit, so an indexed line into the dynamic table is rejected.
      // Indexed lines that are not :status are accepted and ignored.
      if (!(b & 0x40) || !r.prefixInt(6, index)) return false;
      if (staticStatus(index)) status = staticStatus(index);
    } else if (b & 0x40) {  // literal with name reference
      // 0x10 marks a static name reference. The name index has a 4-bit prefix and the value length
      // a 7-bit prefix.
      if (!(b & 0x10) || !r.prefixInt(4, index) || !r.string(7, value, huffman)) return false;
      // A written-out status such as "404" is parsed as a number; a Huffman-coded value leaves
      // status unchanged.
      if (isStatusName(index) && !huffman && !value.empty()) status = std::stoi(value);
    } else if (b & 0x20) {  // literal with literal name
      std::string name;
      bool nameHuffman;
      // Both strings are read only to step past them, so a :status sent with a literal name is not
      // picked up.
      if (!r.string(3, name, nameHuffman) || !r.string(7, value, huffman)) return false;
    } else {
      // Reached for first bytes with 0x80, 0x40 and 0x20 all clear.
      return false;  // post-base forms need the dynamic table
    }
  }
  return true;
}

}  // namespace

// Writes the shortest form that fits; the top two bits of the first byte mark the length. For
// example, 16384 is written as 00 00 40 00, and OR-ing 0x80 into the first byte gives 80 00 40 00.
void MinimalHttp3::putVarint(Bytes& out, uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (uint64_t{1} << 30)) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    out[out.size() - 4] |= 0x80;
  } else {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    out[out.size() - 8] |= 0xc0;
  }
}

// For example, prefix 5 and value 1337: 31 fills the prefix, leaving 1306. 1306 & 0x7f = 26 goes
// out as 0x9a with the continuation bit, then 1306 >> 7 = 10 goes out as 0x0a.
void MinimalHttp3::putPrefixInt(Bytes& out, uint8_t firstByteBits, int prefixBits, uint64_t v) {
  const uint64_t max = (uint64_t{1} << prefixBits) - 1;
  if (v < max) {
    out.push_back(static_cast<uint8_t>(firstByteBits | v));
    return;
  }
  out.push_back(static_cast<uint8_t>(firstByteBits | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// The SETTINGS payload gives a QPACK table capacity of 0 and 0 blocked streams.
MinimalHttp3::Bytes MinimalHttp3::controlStream() {
  Bytes settings;
  putVarint(settings, kSettingQpackMaxTableCapacity);
  putVarint(settings, 0);
  putVarint(settings, kSettingQpackBlockedStreams);
  putVarint(settings, 0);
  Bytes out;
  // The stream type must be the first varint on the stream.
  putVarint(out, 0x00);  // control stream
  putVarint(out, kFrameSettings);
  putVarint(out, settings.size());
  out.insert(out.end(), settings.begin(), settings.end());
  return out;
}

MinimalHttp3::Bytes MinimalHttp3::qpackEncoderStream() { return {0x02}; }

MinimalHttp3::Bytes MinimalHttp3::qpackDecoderStream() { return {0x03}; }

MinimalHttp3::Bytes MinimalHttp3::getRequest(const std::string& authority,
                                             const std::string& path) {
  Bytes fields{0x00, 0x00};                         // Required Insert Count 0, Delta Base 0
  // 0xc0 is an indexed line (0x80) with the static bit (0x40) and a 6-bit index, so 17 becomes
  // 0xd1.
  putPrefixInt(fields, 0xc0, 6, kStaticMethodGet);  // indexed, static
  putPrefixInt(fields, 0xc0, 6, kStaticSchemeHttps);
  auto literal = [&fields](uint64_t nameIndex, const std::string& value) {
    // 0x50 is a literal with a name reference (0x40) and the static bit (0x10); the 0x20 bit stays
    // clear. The value length follows with a 7-bit prefix and its Huffman bit clear.
    putPrefixInt(fields, 0x50, 4, nameIndex);  // literal, static name, not Huffman
    putPrefixInt(fields, 0x00, 7, value.size());
    fields.insert(fields.end(), value.begin(), value.end());
  };
  literal(kStaticAuthority, authority);
  // "/" is the static entry's own value, so a single indexed byte, 0xc1, stands for the whole
  // :path field.
  if (path == "/") {
    putPrefixInt(fields, 0xc0, 6, kStaticPath);
  } else {
    literal(kStaticPath, path);
  }
  Bytes out;
  putVarint(out, kFrameHeaders);
  // The frame length covers only the field section, not the type and length varints.
  putVarint(out, fields.size());
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

std::optional<MinimalHttp3::Response> MinimalHttp3::parseResponse(const Bytes& stream) {
  Response response;
  Reader r(stream.data(), stream.size());
  while (!r.done()) {
    uint64_t type, length;
    // The length is checked against the bytes left, so the skip below cannot fail.
    if (!r.varint(type) || !r.varint(length) || r.left() < length) return std::nullopt;
    const uint8_t* payload = r.pos();
    r.skip(length);
    if (type == kFrameHeaders) {
      // Each HEADERS frame may set status again, so a :status in a later frame replaces an earlier
      // one.
      if (!parseFieldSection(Reader(payload, length), response.status)) return std::nullopt;
    } else if (type == kFrameData) {
      response.body.insert(response.body.end(), payload, payload + length);
    }  // other frame types carry nothing we need
  }
  return response;
}

}  // namespace tavo::test
