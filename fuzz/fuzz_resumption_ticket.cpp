// Feeds any bytes to ResumptionTicket::decode, as a host may hand over with
// QUIC_PARAM_CONN_RESUMPTION_TICKET (from a damaged or foreign file, say): a
// ticket it takes encodes back to exactly the same bytes, and its parts stay
// within their limits.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ResumptionTicket.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavo::engine::ResumptionTicket;
  const auto ticket = ResumptionTicket::decode(std::span<const uint8_t>(data, size));
  if (!ticket) return 0;
  check(!ticket->alpn.empty() && ticket->alpn.size() <= 255);
  check(!ticket->tlsData.empty() && ticket->tlsData.size() <= ResumptionTicket::kMaxTlsData);
  check(!ticket->transportParams.empty() &&
        ticket->transportParams.size() <= ResumptionTicket::kMaxTransportParams);
  const std::vector<uint8_t> again = ticket->encode();
  check(again.size() == size && std::equal(again.begin(), again.end(), data));
  return 0;
}
