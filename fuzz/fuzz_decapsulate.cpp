// Feeds arbitrary bytes to the packet decoder, in both its forms, and checks
// what it makes of them against the bytes themselves.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connection/tcp/TcpDecapsulator.h"

namespace {

using quicclient::connection::tcp::TcpDecapsulator;
using quicclient::quic::quicutils::ByteVector;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The text form prints a line per packet; keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TcpDecapsulator decoder;
  auto bytes = std::make_shared<ByteVector>(data, data + size);
  const auto container = decoder.decapsulate(bytes);
  if (container) {
    check(size >= 12);
    const auto& header = container->getHeader();
    check(header->getId() == std::string(reinterpret_cast<const char*>(data), 4));
    check(header->getSize() == le32(data + 4));
    check(header->getServiceId() == le32(data + 8));
    check(header->getType() != quicclient::quic::quicutils::NONE);
    check(container->getData()->size() == size - 12);
    check(std::equal(container->getData()->begin(), container->getData()->end(), data + 12));
  } else if (size < 12) {
    check(bytes->size() == size);
  }
  const auto fromText = decoder.decapsulate(std::string(reinterpret_cast<const char*>(data), size));
  check(static_cast<bool>(fromText) == static_cast<bool>(container));
  return 0;
}
