#include "client/Http11.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "connection/tcp/TcpConnector.h"

namespace quicclient::client {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

// CR and LF would let a caller's text end the request line and add header
// lines of its own; NUL would cut the request short at the connector.
bool unsafeInRequest(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Adds each "Name: value" line of head (a line with exactly one ": ") to
// headerMap under the lower-cased name; the first line with a name wins.
// With onlyRead, only the fields setResponseFields reads are kept.
void readFields(std::string_view head, std::map<std::string, std::string>& headerMap,
                bool onlyRead) {
  static constexpr std::string_view kRead[] = {"date", "server", "content-length", "content-type",
                                               "transfer-encoding"};
  constexpr std::string_view kSeparator = ": ";
  while (!head.empty()) {
    const size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    const size_t colon = line.find(kSeparator);
    if (colon == std::string_view::npos ||
        line.find(kSeparator, colon + kSeparator.size()) != std::string_view::npos) {
      continue;
    }
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (onlyRead && std::find(std::begin(kRead), std::end(kRead), name) == std::end(kRead))
      continue;
    headerMap.emplace(std::move(name), std::string(line.substr(colon + kSeparator.size())));
  }
}

}  // namespace

Http11::Http11() : helpers(std::make_shared<quic::quicutils::Helpers>()) {}

bool Http11::postBodyFits(uint64_t length) {
  if (length <= kMaxPostBody) return true;
  std::printf("HTTP request refused: a body of %llu bytes is longer than %llu bytes\n",
              static_cast<unsigned long long>(length),
              static_cast<unsigned long long>(kMaxPostBody));
  return false;
}

std::string Http11::sendRequest(std::string host, std::string path, uint16_t port, std::string body,
                                bool isGet, std::string contentType, uint32_t timeoutMs) const {
  if (unsafeInRequest(host) || unsafeInRequest(path) || (isGet && unsafeInRequest(body))) {
    std::printf("HTTP request refused: host, path or query contains CR, LF or NUL\n");
    return {};
  }
  if (!isGet && !postBodyFits(body.size())) return {};
  std::string response;
  connection::tcp::TcpConnector connector(host, port);
  connector.setTimeout(timeoutMs);
  const int kind = getContentType(std::move(contentType));
  std::string request = makeHeader(std::move(host), std::move(path), body, isGet, kind);
  if (!isGet) request += body;
  // By its length: a POST body may hold NUL bytes, all counted in its
  // Content-Length. On failure the connector has printed why and response
  // stays empty.
  (void)connector.exchange(reinterpret_cast<const uint8_t*>(request.data()), response,
                           request.size());
  return parseResponse(std::move(response)).body;
}

int Http11::getContentType(std::string contentType) const {
  const std::string lowerCase = helpers->toLower(contentType);
  if (lowerCase == "xml") return kXml;
  if (lowerCase == "json") return kJson;
  if (lowerCase == "text") return kText;
  return kOther;
}

std::string Http11::makeHeader(std::string host, std::string path, std::string body, bool isGet,
                               int contentKind) const {
  std::string head;
  if (isGet) {
    head = "GET " + path;
    if (!body.empty()) head += body;
    head += " HTTP/1.1\r\n";
    head += "Host: " + host + "\r\n\r\n";
    return head;
  }
  head = "POST " + path + " HTTP/1.1\r\n";
  head += "Content-Type: ";
  if (contentKind == kText) {
    head += "text/plain\r\n";
  } else if (contentKind == kJson) {
    head += "Application/json\r\n";
  } else {
    head += "Application/xml\r\n";
  }
  head += "Host: " + host + "\r\n";
  head += "Accept-Encoding: gzip, deflate, br\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return head;
}

HttpResponse Http11::parseResponse(std::string response) const {
  HttpResponse res;
  if (response.empty()) return res;
  const size_t headEnd = response.find(kBlankLine);
  std::map<std::string, std::string> headerMap;
  // Only the fields read below are copied: the header block may be as
  // large as the reply.
  readFields(std::string_view(response).substr(0, headEnd), headerMap, /*onlyRead=*/true);
  setResponseFields(res, std::move(headerMap));
  // Without a blank line there is no body.
  if (headEnd == std::string::npos) return res;
  const size_t bodyStart = headEnd + kBlankLine.size();
  if (res.chunked && !decodeChunked(response, bodyStart)) {
    std::printf("HTTP reply refused: its chunked body is malformed or cut short\n");
    return res;
  }
  if (!res.chunked && res.contentLength && *res.contentLength < response.size() - bodyStart) {
    response.resize(bodyStart + *res.contentLength);
  }
  // In place: the reply's buffer becomes the body.
  response.erase(0, bodyStart);
  res.body = std::move(response);
  return res;
}

void Http11::parseHeaderFields(std::string header,
                               std::map<std::string, std::string>& headerMap) const {
  readFields(header, headerMap, /*onlyRead=*/false);
}

void Http11::setResponseFields(HttpResponse& res,
                               std::map<std::string, std::string> headerMap) const {
  if (auto it = headerMap.find("date"); it != headerMap.end()) res.date = it->second;
  if (auto it = headerMap.find("server"); it != headerMap.end()) res.server = it->second;
  if (auto it = headerMap.find("content-length"); it != headerMap.end()) {
    // The server's text: blanks, then digits; anything after them is let go.
    const std::string& value = it->second;
    const size_t digits = value.find_first_not_of(" \t");
    uint64_t length = 0;
    if (digits != std::string::npos) {
      const auto [end, error] =
          std::from_chars(value.data() + digits, value.data() + value.size(), length);
      if (error == std::errc() && end != value.data() + digits) res.contentLength = length;
    }
  }
  if (auto it = headerMap.find("content-type"); it != headerMap.end()) {
    res.contentType = it->second;
  }
  if (auto it = headerMap.find("transfer-encoding"); it != headerMap.end()) {
    // Chunked is always the last coding applied (RFC 9112 section 6.1).
    std::string codings = helpers->toLower(it->second);
    while (!codings.empty() && (codings.back() == ' ' || codings.back() == '\t'))
      codings.pop_back();
    constexpr std::string_view kChunked = "chunked";
    res.chunked = codings.size() >= kChunked.size() &&
                  std::string_view(codings).substr(codings.size() - kChunked.size()) == kChunked;
  }
}

bool Http11::decodeChunked(std::string& text, size_t from) {
  // Decoded bytes are never more than encoded ones, so the write position
  // stays behind the read position.
  size_t read = from;
  size_t write = from;
  for (;;) {
    const size_t lineEnd = text.find("\r\n", read);
    if (lineEnd == std::string::npos) return false;
    uint64_t size = 0;
    const char* first = text.data() + read;
    const char* last = text.data() + lineEnd;
    const auto [end, error] = std::from_chars(first, last, size, 16);
    if (error != std::errc() || end == first) return false;
    // What may follow the size: blanks and chunk extensions, never more digits.
    if (end != last && *end != ';' && *end != ' ' && *end != '\t') return false;
    read = lineEnd + 2;
    // The last chunk; trailer fields after it carry nothing the caller reads.
    if (size == 0) break;
    if (size > text.size() - read || text.size() - read - size < 2 ||
        text.compare(read + size, 2, "\r\n") != 0) {
      return false;
    }
    std::memmove(text.data() + write, text.data() + read, size);
    write += size;
    read += size + 2;
  }
  text.resize(write);
  return true;
}

}  // namespace quicclient::client
