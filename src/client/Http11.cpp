#include "client/Http11.h"

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "connection/tcp/TcpConnector.h"

namespace quicclient::client {

namespace {

// CR and LF would let a caller's text end the request line and add header
// lines of its own; NUL would cut the request short at the connector.
bool unsafeInRequest(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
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
  std::map<std::string, std::string> headerMap;
  const std::vector<std::string> responseTokens = helpers->split(response, "\r\n\r\n");
  parseHeaderFields(responseTokens[0], headerMap);
  setResponseFields(res, std::move(headerMap));
  // Without a blank line there is no body piece.
  if (responseTokens.size() < 2) return res;
  const std::string& piece = responseTokens[1];
  res.body = res.contentLength ? piece.substr(0, *res.contentLength) : piece;
  return res;
}

void Http11::parseHeaderFields(std::string header,
                               std::map<std::string, std::string>& headerMap) const {
  for (const std::string& line : helpers->split(header, "\r\n")) {
    const std::vector<std::string> fieldTokens = helpers->split(line, ": ");
    if (fieldTokens.size() != 2) continue;
    headerMap.emplace(helpers->toLower(fieldTokens[0]), fieldTokens[1]);
  }
}

void Http11::setResponseFields(HttpResponse& res,
                               std::map<std::string, std::string> headerMap) const {
  if (auto it = headerMap.find("date"); it != headerMap.end()) res.date = it->second;
  if (auto it = headerMap.find("server"); it != headerMap.end()) res.server = it->second;
  if (auto it = headerMap.find("content-length"); it != headerMap.end()) {
    // The value is the server's text: one that is no number, or too large
    // for an int, counts as no content-length at all rather than throwing
    // through the caller.
    try {
      res.contentLength = helpers->toPort(it->second);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
  }
  if (auto it = headerMap.find("content-type"); it != headerMap.end()) {
    res.contentType = it->second;
  }
}

}  // namespace quicclient::client
