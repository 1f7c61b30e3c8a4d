// Feeds arbitrary reply texts to the HTTP reply parser: it must never throw,
// and the body it returns must be the piece of the reply after its first
// blank line, within the announced length, or (chunked) no longer than that
// piece.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/Http11.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quicclient::client::Http11 http;
  const std::string reply(reinterpret_cast<const char*>(data), size);
  quicclient::client::HttpResponse res;
  try {
    res = http.parseResponse(reply);
  } catch (...) {
    std::abort();  // remote bytes must never throw through the host
  }
  check(res.body.size() <= size);
  if (res.body.empty()) return 0;
  const size_t blank = reply.find("\r\n\r\n");
  check(blank != std::string::npos);
  check(res.body.size() <= size - blank - 4);
  if (res.chunked) return 0;
  if (res.contentLength) check(res.body.size() <= *res.contentLength);
  check(reply.compare(blank + 4, res.body.size(), res.body) == 0);
  return 0;
}
