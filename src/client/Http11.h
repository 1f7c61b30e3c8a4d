// A minimal HTTP/1.1 client over the content channel's TCP connector: builds
// a GET or POST request with a fixed set of header lines, runs one exchange
// and returns the body of the reply: everything after the header block's
// blank line, cut to its Content-Length, or decoded when its transfer coding
// is chunked (RFC 9112 section 7.1).
//
// The reply is read the way the connector reads every reply (a 12-byte
// packet header whose bytes 4 to 7 announce the size of what follows, at
// most 16 MiB); its whole text, those 12 bytes included, is what
// parseResponse() takes apart, in place: the body is cut out of the reply's
// own buffer, so a request holds about one reply's bytes at a time. No
// content coding (gzip and the like) is undone.
//
// Holds no per-request state: one instance may serve several threads at once.
// Nothing in here throws on anything the server sends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quic/quicutils/Helpers.h"

namespace quicclient::client {

struct HttpResponse {
  // Absent when the reply has no usable "content-length" field.
  std::optional<uint64_t> contentLength;
  // The last transfer coding the reply names is chunked: the body was
  // decoded, and contentLength plays no part.
  bool chunked = false;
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
  // printed and the result is empty. timeoutMs bounds the whole exchange
  // from the connect to the last byte (name resolution excepted); 0 waits
  // forever.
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
  // Splits the reply at its first blank line into header block and body and
  // reads the header fields. No blank line: no body. A chunked body is
  // decoded (trailer fields are skipped); one whose framing is broken or
  // cut short gives an empty body, with a line printed. Otherwise, with a
  // content-length the body is cut to it; without one all of it is kept.
  HttpResponse parseResponse(std::string response) const;
  // Adds each "Name: value" line of header to headerMap under the lower-cased
  // name; the first line with a given name wins. Other lines are skipped.
  void parseHeaderFields(std::string header, std::map<std::string, std::string>& headerMap) const;
  // Copies date, server, content-length, content-type and whether the
  // transfer coding is chunked into res. A content-length is read as
  // decimal digits after any blanks, up to the first other character; one
  // that starts with no digit or does not fit 64 bits is left absent.
  void setResponseFields(HttpResponse& res, std::map<std::string, std::string> headerMap) const;

  // Decodes the chunked body that starts at from in text, in place (text
  // keeps what precedes from). False when its framing is broken or it ends
  // before its last chunk.
  static bool decodeChunked(std::string& text, size_t from);

 private:
  std::shared_ptr<quic::quicutils::Helpers> helpers;
};

}  // namespace quicclient::client
