#include "client/ContentChannel.h"

#include <cstring>

#include "connection/tcp/RequestCreator.h"
#include "connection/tcp/TcpConnector.h"
#include "quic/quicutils/Helpers.h"

namespace quicclient::client {

namespace {

std::string textOf(const char* text) { return text ? text : ""; }

}  // namespace

ContentChannel::ContentChannel()
    : decapsulator(std::make_shared<connection::tcp::TcpDecapsulator>()) {}

void ContentChannel::enableHttp() {
  if (!http) http = std::make_shared<Http11>();
}

const char* ContentChannel::keepAnswer(std::string text) { return answers->keep(std::move(text)); }

bool ContentChannel::queryContentInfo(const char* host, uint16_t port, std::string& answer) {
  constexpr size_t kLengthBytes = 4;
  std::string response;
  connection::tcp::TcpConnector tcpConn(host ? host : "", port);
  tcpConn.setTimeout(tcpTimeoutMs);
  const auto requestData = connection::tcp::RequestCreator().createContentInfoRequest();
  if (!tcpConn.request(requestData, response)) return false;
  const auto pc = decapsulator->decapsulate(response);
  if (!pc || pc->getData()->size() < kLengthBytes) return false;
  // The byte conversions read no state, so a local Helpers serves before
  // initialize() has made the client's own.
  const quic::quicutils::Helpers bytes;
  auto datSize = std::make_shared<quic::quicutils::ByteVector>();
  bytes.moveBytes(kLengthBytes, pc->getData(), datSize);
  answer = bytes.bytesToString(pc->getData());
  return true;
}

const char* ContentChannel::getContentInfos(const char* host, uint16_t port) {
  std::string answer;
  if (!queryContentInfo(host, port, answer)) answer.clear();
  return keepAnswer(std::move(answer));
}

const char* ContentChannel::getContentInfos(const char* host, uint16_t port, char** out) {
  std::string answer;
  if (!queryContentInfo(host, port, answer)) return keepAnswer({});
  // The one block that crosses to the host: it releases it with delete[].
  char* block = new char[answer.size() + 1];
  std::memcpy(block, answer.data(), answer.size());
  block[answer.size()] = '\0';
  *out = block;
  return block;
}

const char* ContentChannel::httpGet(const char* host, const char* path, uint16_t port,
                                    const char* query) {
  if (!http) return keepAnswer({});
  return keepAnswer(http->sendRequest(textOf(host), textOf(path), port, textOf(query), true, "none",
                                      tcpTimeoutMs));
}

const char* ContentChannel::httpPost(const char* host, const char* path, uint16_t port,
                                     const char* body, const char* contentType) {
  if (!http) return keepAnswer({});
  // Measured before the body is copied: an oversized one is refused as is.
  if (body != nullptr && !Http11::postBodyFits(std::strlen(body))) return keepAnswer({});
  return keepAnswer(http->sendRequest(textOf(host), textOf(path), port, textOf(body), false,
                                      textOf(contentType), tcpTimeoutMs));
}

}  // namespace quicclient::client
