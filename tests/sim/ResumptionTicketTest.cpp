// The resumption ticket's own format, decoded from hostile bytes: a ticket
// from a file that someone else wrote, or one cut short or grown by a fault.
// Each length is checked against its limit before anything is taken, and
// nothing but a whole ticket of this version is accepted.
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ResumptionTicket.h"

namespace tavo::test {
namespace {

using engine::ResumptionTicket;
using Bytes = std::vector<uint8_t>;

// Server transport parameters as a real ticket carries them.
Bytes transportParams() {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = 1 << 20;
  params.initial_max_streams_bidi = 100;
  Bytes out(256);
  const ngtcp2_ssize n = ngtcp2_encode_transport_params(
      out.data(), out.size(), NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, &params);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

// Transport parameters of exactly size bytes: the real ones, then a
// reserved parameter (RFC 9000 18.1, which a decoder skips) that fills the
// rest.
Bytes transportParamsOf(size_t size) {
  Bytes out = transportParams();
  const size_t value = size - out.size() - 3;  // id (1 byte) and length (2)
  out.push_back(0x3a);                         // 31 * 1 + 27
  out.push_back(uint8_t(0x40 | (value >> 8)));
  out.push_back(uint8_t(value));
  out.resize(size, 0x5a);
  return out;
}

ResumptionTicket validTicket(size_t tlsBytes = 300) {
  ResumptionTicket t;
  t.alpn = "kinect";
  t.earlyData = true;
  t.tlsData.assign(tlsBytes, 0xab);
  t.transportParams = transportParams();
  return t;
}

void putLength(Bytes& out, size_t at, uint32_t n) {
  for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(n >> (24 - 8 * i));
}

// Offsets in an encoded ticket: magic (4), version, flags, ALPN length and
// ALPN, TLS length (4) and data, parameters length (4) and parameters.
struct Layout {
  size_t alpnLength = 6;
  size_t tlsLength;
  size_t paramsLength;
  explicit Layout(const ResumptionTicket& t)
      : tlsLength(7 + t.alpn.size()), paramsLength(tlsLength + 4 + t.tlsData.size()) {}
};

TEST(ResumptionTicket, AWholeTicketEncodesBackToTheSameBytes) {
  for (const bool early : {false, true}) {
    ResumptionTicket t = validTicket();
    t.earlyData = early;
    const Bytes bytes = t.encode();
    const auto back = ResumptionTicket::decode(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->alpn, t.alpn);
    EXPECT_EQ(back->earlyData, early);
    EXPECT_EQ(back->tlsData, t.tlsData);
    EXPECT_EQ(back->transportParams, t.transportParams);
    EXPECT_EQ(back->encode(), bytes);
  }
  // Each part at its limit is still a ticket; one byte more, with every
  // byte there, is not.
  for (const size_t more : {0, 1}) {
    ResumptionTicket tls = validTicket(ResumptionTicket::kMaxTlsData + more);
    EXPECT_EQ(ResumptionTicket::decode(tls.encode()).has_value(), more == 0) << "TLS +" << more;
    ResumptionTicket params = validTicket();
    params.transportParams = transportParamsOf(ResumptionTicket::kMaxTransportParams + more);
    EXPECT_EQ(ResumptionTicket::decode(params.encode()).has_value(), more == 0)
        << "parameters +" << more;
  }
}

TEST(ResumptionTicket, EveryTruncationIsRefused) {
  const Bytes whole = validTicket().encode();
  for (size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(ResumptionTicket::decode(Bytes(whole.begin(), whole.begin() + long(n))))
        << "cut to " << n << " of " << whole.size() << " bytes";
  }
}

struct Hostile {
  const char* name;
  std::function<void(Bytes&, const Layout&)> change;
};

TEST(ResumptionTicket, HostileLengthsAndHeadersAreRefused) {
  const ResumptionTicket t = validTicket();
  const Layout at(t);
  const std::vector<Hostile> cases{
      {"version 1, which did not say whether early data is allowed",
       [](Bytes& b, const Layout&) { b[4] = 1; }},
      {"another magic", [](Bytes& b, const Layout&) { b[0] = 'X'; }},
      {"an unknown flag", [](Bytes& b, const Layout&) { b[5] |= 0x02; }},
      {"an empty ALPN", [](Bytes& b, const Layout& l) { b[l.alpnLength] = 0; }},
      {"an ALPN longer than what follows",
       [](Bytes& b, const Layout& l) { b[l.alpnLength] = 255; }},
      {"TLS data one past its limit",
       [](Bytes& b, const Layout& l) {
         putLength(b, l.tlsLength, uint32_t(ResumptionTicket::kMaxTlsData + 1));
       }},
      {"TLS data of 4 GiB - 1, which overflows an added offset",
       [](Bytes& b, const Layout& l) { putLength(b, l.tlsLength, 0xffffffff); }},
      {"empty TLS data", [](Bytes& b, const Layout& l) { putLength(b, l.tlsLength, 0); }},
      {"transport parameters one past their limit",
       [](Bytes& b, const Layout& l) {
         putLength(b, l.paramsLength, uint32_t(ResumptionTicket::kMaxTransportParams + 1));
       }},
      {"transport parameters of 4 GiB - 1",
       [](Bytes& b, const Layout& l) { putLength(b, l.paramsLength, 0xffffffff); }},
      {"transport parameters longer than what follows",
       [](Bytes& b, const Layout& l) {
         putLength(b, l.paramsLength, uint32_t(b.size() - l.paramsLength - 4 + 1));
       }},
      {"malformed transport parameters",
       [](Bytes& b, const Layout& l) {
         for (size_t i = l.paramsLength + 4; i < b.size(); ++i) b[i] = 0xff;
       }},
      {"a byte after the end", [](Bytes& b, const Layout&) { b.push_back(0); }},
  };
  for (const Hostile& c : cases) {
    Bytes bytes = t.encode();
    c.change(bytes, at);
    EXPECT_FALSE(ResumptionTicket::decode(bytes).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace tavo::test
