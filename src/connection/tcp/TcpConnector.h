// One request-and-reply exchange with a server over TCP: resolve the name,
// connect to the first address that accepts, send the whole request, read one
// reply framed as a content-channel packet (12-byte header, then the announced
// body) and close. Every exchange opens its own connection; nothing survives
// from one to the next.
//
// A plain value used on one thread; separate connectors may run at once.
// Every failure prints one line to standard output and returns false, and the
// reply text is then left as it was. The calls block their thread: an
// exchange, from its first connect attempt to the reply's last byte, lasts
// at most the time-out (name resolution excepted, which the system bounds),
// or waits forever when it is 0 (the default). connectFirst() on its own
// bounds each connect attempt by it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connection/tcp/PacketReader.h"
#include "quic/quicutils/Helpers.h"

namespace quicclient::connection::tcp {

class TcpConnector {
 public:
  // One address to try, as name resolution gives it.
  struct Address {
    int family = AF_UNSPEC;
    int type = SOCK_STREAM;
    int protocol = 0;
    sockaddr_storage storage{};
    socklen_t length = 0;
  };

  // host: a host name or an address literal; port: the TCP port.
  TcpConnector(std::string host, uint16_t port);

  // Milliseconds an exchange may last once its name is resolved; 0 waits
  // forever.
  void setTimeout(uint32_t milliseconds) { timeoutMs = milliseconds; }
  // Largest body size a reply may announce (16 MiB by default); a larger one
  // fails the exchange before the body is read. Clamped to
  // PacketReader::kMaxBodySizeLimit.
  void setMaxBodySize(uint32_t bytes);

  // Sends text up to its first NUL. True when a whole reply was read into
  // reply (12 + body-size bytes, header included).
  [[nodiscard]] bool request(const std::string& text, std::string& reply);
  // Sends every byte of data, NUL bytes included. False, with no I/O, for a
  // null or empty vector.
  [[nodiscard]] bool request(const quic::quicutils::SharedBytes& data, std::string& reply);
  // Sends length bytes of requestBytes (up to their first NUL when length is
  // 0) and reads one reply packet. False when the name cannot be resolved, no
  // address accepts, a send fails, a step times out, the announced body is
  // too large, or the peer fails or closes before the whole reply is in.
  [[nodiscard]] bool exchange(const uint8_t* requestBytes, std::string& reply, size_t length);

  // Connects to the first of addresses that accepts, trying them in order
  // (a refused or unreachable one, or one whose connect times out, is passed
  // over silently). The connected non-blocking socket, which the caller
  // closes; -1 when a socket cannot be made ("socket failed with error") or
  // no address accepts ("Unable to connect to server!"), the line printed.
  int connectFirst(const std::vector<Address>& addresses) const;

 private:
  // host and port's addresses in resolution order; false (the failure
  // printed) when the name does not resolve.
  bool resolve(std::vector<Address>& addresses) const;
  int connectOne(const Address& address, bool& fatal) const;
  bool sendAll(int socket, const uint8_t* bytes, size_t length) const;
  bool readReply(int socket, std::string& reply) const;
  // poll() for one readiness event, until the exchange's deadline (or for
  // the time-out, outside an exchange): 1 ready, 0 timed out, -1 failed.
  int waitFor(int socket, short events) const;

  std::string host;
  uint16_t port;
  uint32_t timeoutMs = 0;
  // Set by exchange() when a time-out is set: when the exchange must end.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  uint32_t maxBodySize = PacketReader::kDefaultMaxBodySize;
};

}  // namespace quicclient::connection::tcp
