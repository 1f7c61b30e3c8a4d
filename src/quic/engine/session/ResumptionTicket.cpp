/*
 * encode() writes the magic, version and flags, then the ALPN with a 1-byte length, then the TLS
 * data and transport parameters, each with a 4-byte big-endian length. decode() reads the same
 * order through Reader. It refuses a short or bad header, unknown flag bits, an empty or too long
 * block, trailing bytes, and parameters ngtcp2 cannot decode.
 */
#include "ResumptionTicket.h"

#include <ngtcp2/ngtcp2.h>

#include <cstring>

namespace tavo::engine {
namespace {

constexpr uint8_t kMagic[4] = {'T', 'Q', 'R', 'T'};

void putLength(std::vector<uint8_t>& out, size_t n) {
  // Big-endian, e.g. 300 becomes 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(n >> shift));
}

// Reads the ticket front to back; every take checks the bytes left first.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool take(size_t n, std::span<const uint8_t>* out) {
    // Comparing the remaining count, rather than at_ + n, cannot overflow; at_ never passes the
    // size.
    if (bytes_.size() - at_ < n) return false;
    *out = bytes_.subspan(at_, n);
    at_ += n;
    return true;
  }
  bool takeLength(size_t width, size_t* n) {
    std::span<const uint8_t> raw;
    if (!take(width, &raw)) return false;
    *n = 0;
    for (uint8_t b : raw) *n = (*n << 8) | b;
    return true;
  }
  [[nodiscard]] bool done() const { return at_ == bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

bool takeBlock(Reader& r, size_t width, size_t most, std::vector<uint8_t>* out) {
  size_t n = 0;
  std::span<const uint8_t> raw;
  // The length is checked against most before anything is copied; zero is refused.
  if (!r.takeLength(width, &n) || n == 0 || n > most || !r.take(n, &raw)) return false;
  out->assign(raw.begin(), raw.end());
  return true;
}

}  // namespace

std::vector<uint8_t> ResumptionTicket::encode() const {
  std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
  out.push_back(kVersion);
  out.push_back(earlyData ? kFlagEarlyData : 0);
  out.push_back(uint8_t(alpn.size()));
  out.insert(out.end(), alpn.begin(), alpn.end());
  putLength(out, tlsData.size());
  out.insert(out.end(), tlsData.begin(), tlsData.end());
  putLength(out, transportParams.size());
  out.insert(out.end(), transportParams.begin(), transportParams.end());
  return out;
}

std::optional<ResumptionTicket> ResumptionTicket::decode(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  std::span<const uint8_t> head;
  // Six header bytes: the magic, the version and the flags, whose bits other than early data must
  // be 0.
  if (!r.take(sizeof kMagic + 2, &head) || memcmp(head.data(), kMagic, sizeof kMagic) != 0 ||
      head[sizeof kMagic] != kVersion || (head[sizeof kMagic + 1] & ~kFlagEarlyData) != 0)
    return std::nullopt;
  ResumptionTicket t;
  t.earlyData = (head[sizeof kMagic + 1] & kFlagEarlyData) != 0;
  std::vector<uint8_t> alpn;
  if (!takeBlock(r, 1, 255, &alpn) || !takeBlock(r, 4, kMaxTlsData, &t.tlsData) ||
      !takeBlock(r, 4, kMaxTransportParams, &t.transportParams) || !r.done())
    return std::nullopt;
  t.alpn.assign(alpn.begin(), alpn.end());
  ngtcp2_transport_params params;
  // The decoded parameters are only a check and are discarded; the ticket keeps the raw bytes.
  if (ngtcp2_decode_transport_params(&params, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                     t.transportParams.data(), t.transportParams.size()) != 0)
    return std::nullopt;
  return t;
}

}  // namespace tavo::engine
