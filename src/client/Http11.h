// A minimal HTTP/1.1 client over the content channel's TCP connector: builds
// a GET or POST request with a fixed set of header lines, runs one exchange
// and returns the body of the reply, cut to its Content-Length.
//
// The reply is read the way the connector reads every reply (a 12-byte
// packet header whose bytes 4 to 7 announce the size of what follows); its
// whole text, those 12 bytes included, is what parseResponse() takes apart.
// The body is returned as received: no chunked or content coding is undone.
//
// Holds no per-request state: one instance may serve several threads at once.
// Nothing in here throws on anything the server sends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quic/quicutils/Helpers.h"

namespace quicclient::client {

struct HttpResponse {
  // Absent when the reply has no usable "content-length" field.
  std::optional<uint16_t> contentLength;
  std::string server;
  std::string contentType;
  std::string date;
  std::string body;
};

class Http11 {
 public:
  // The content kinds that getContentType() reduces a content type to.
  static constexpr int kXml = 0;
  static constexpr int kJson = 1;
  static constexpr int kText = 2;
  static constexpr int kOther = 3;
  // The largest POST body: messages are carried with a 32-bit length
  // throughout the library, and a host's peer may read Content-Length so.
  static constexpr uint64_t kMaxPostBody = 0xFFFFFFFFu;

  Http11();

  // One request to host:port; the result is the reply's body, empty when the
  // exchange fails (its line is printed by the connector). For a GET, body
  // is the query text put after the path; for a POST it follows the head and
  // goes out whole, NUL bytes included, as its Content-Length says. A host,
  // path or (GET) query with CR, LF or NUL, and a POST body longer than
  // kMaxPostBody, are refused before any connection is made: a line is
  // printed and the result is empty. timeoutMs bounds each step of the
  // exchange; 0 waits forever.
  std::string sendRequest(std::string host, std::string path, uint16_t port, std::string body,
                          bool isGet, std::string contentType, uint32_t timeoutMs = 0) const;

  // False, with the refusal printed, for a POST body of more than
  // kMaxPostBody bytes.
  static bool postBodyFits(uint64_t length);

  // "xml", "json", "text" (any case) give kXml, kJson, kText; anything else
  // gives kOther.
  int getContentType(std::string contentType) const;
  // The request head: request line, header lines and the blank line.
  std::string makeHeader(std::string host, std::string path, std::string body, bool isGet,
                         int contentKind) const;
  // Splits the reply into header block and body and reads the header fields.
  // No blank line: no body. With a content-length the body is cut to it;
  // without one the whole body piece is kept.
  HttpResponse parseResponse(std::string response) const;
  // Adds each "Name: value" line of header to headerMap under the lower-cased
  // name; the first line with a given name wins. Other lines are skipped.
  void parseHeaderFields(std::string header, std::map<std::string, std::string>& headerMap) const;
  // Copies date, server, content-length and content-type into res. A
  // content-length that does not start with a number or does not fit an int
  // is left absent; one outside 0..65535 becomes 0.
  void setResponseFields(HttpResponse& res, std::map<std::string, std::string> headerMap) const;

 private:
  std::shared_ptr<quic::quicutils::Helpers> helpers;
};

}  // namespace quicclient::client
