/*
 * Runs one request over a connection made from non-blocking sockets while behaving as a blocking
 * call. exchange() resolves host and port into Address entries and sets the shared deadline.
 * connectFirst and connectOne then open a socket, sendAll writes the request, and readReply feeds
 * received bytes to a PacketReader until the reader leaves its Header and Body states. Every wait
 * goes through waitFor, which polls against the deadline member, so the deadline must be set
 * before the first connect. SocketCloser and AddressList tie the socket and the resolver's list to
 * scope, so early returns release them too.
 */
#include "connection/tcp/TcpConnector.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace quicclient::connection::tcp {

namespace {

// Upper bound for one recv; readReply also caps each read at reader.wanted().
constexpr size_t kReceiveBufferSize = 4096;

// Hands the getaddrinfo list back to freeaddrinfo when resolve's AddressList leaves scope, after
// the entries have been copied out.
struct AddressListDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

// Closes the socket when the exchange leaves, on every path.
class SocketCloser {
 public:
  explicit SocketCloser(int socket) : fd(socket) {}
  // A negative descriptor is skipped; exchange creates a closer only after connectFirst returned a
  // valid socket.
  ~SocketCloser() {
    if (fd >= 0) close(fd);
  }
  // Not copyable, because a copy would close the same descriptor a second time.
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

 private:
  int fd;
};

}  // namespace

TcpConnector::TcpConnector(std::string host, uint16_t port) : host(std::move(host)), port(port) {}

// A value above PacketReader::kMaxBodySizeLimit is stored as that limit, and smaller values are
// kept as given.
void TcpConnector::setMaxBodySize(uint32_t bytes) {
  maxBodySize = std::min(bytes, PacketReader::kMaxBodySizeLimit);
}

// c_str() guarantees a terminator, so the strlen that exchange runs for length 0 always stops
// inside the string's buffer.
bool TcpConnector::request(const std::string& text, std::string& reply) {
  return exchange(reinterpret_cast<const uint8_t*>(text.c_str()), reply, 0);
}

// The empty check matters: length 0 would make exchange fall back to strlen over bytes that have
// no guaranteed terminator.
bool TcpConnector::request(const quic::quicutils::SharedBytes& data, std::string& reply) {
  if (!data || data->empty()) return false;
  return exchange(data->data(), reply, data->size());
}

bool TcpConnector::exchange(const uint8_t* requestBytes, std::string& reply, size_t length) {
  // A null pointer sends nothing (length forced to 0) but still connects and waits for a reply; a
  // non-null pointer with length 0 is taken as NUL-terminated text.
  if (requestBytes == nullptr) {
    length = 0;
  } else if (length == 0) {
    length = std::strlen(reinterpret_cast<const char*>(requestBytes));
  }
  std::vector<Address> addresses;
  if (!resolve(addresses)) return false;
  // One bound for every wait from here on: a server that trickles its reply
  // a byte at a time must not stretch the exchange past it.
  if (timeoutMs != 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  const int socket = connectFirst(addresses);
  if (socket < 0) return false;
  // From here on every return, the successful one included, closes the socket when closer goes out
  // of scope.
  SocketCloser closer(socket);
  if (!sendAll(socket, requestBytes, length)) return false;
  return readReply(socket, reply);
}

bool TcpConnector::resolve(std::vector<Address>& addresses) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // getaddrinfo takes the port as a decimal service string, so port 443 becomes "443".
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    std::printf("getaddrinfo failed with error: %d\n", status);
    return false;
  }
  const AddressList list(found);
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    // An entry longer than sockaddr_storage would overflow the memcpy below, so it is skipped
    // rather than cut short.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    address.family = entry->ai_family;
    address.type = entry->ai_socktype;
    address.protocol = entry->ai_protocol;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    // If every entry is skipped, resolve still returns true with an empty list; connectFirst then
    // prints its no-connection line and returns -1.
    addresses.push_back(address);
  }
  return true;
}

int TcpConnector::connectFirst(const std::vector<Address>& addresses) const {
  for (const Address& address : addresses) {
    bool fatal = false;
    const int socket = connectOne(address, fatal);
    // A socket() failure stops the whole search at once, while a failed connect only moves on to
    // the next address.
    if (fatal) return -1;
    if (socket >= 0) return socket;
  }
  std::printf("Unable to connect to server!\n");
  return -1;
}

int TcpConnector::connectOne(const Address& address, bool& fatal) const {
  // Non-blocking so that every wait can be bounded by the time-out; close on
  // exec so a host that forks keeps no stray connection.
  const int socket =
      ::socket(address.family, address.type | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol);
  if (socket < 0) {
    std::printf("socket failed with error: %ld\n", static_cast<long>(errno));
    fatal = true;
    return -1;
  }
  // A non-blocking connect normally returns EINPROGRESS; any other non-zero result, such as an
  // immediate refusal, goes straight to the close below.
  int rc = ::connect(socket, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  if (rc != 0 && errno == EINPROGRESS) {
    // Writability only means the handshake ended; SO_ERROR tells whether it succeeded. A poll
    // failure (-1) or a time-out leaves rc non-zero, so the address is passed over.
    const int ready = waitFor(socket, POLLOUT);
    if (ready == 0) std::printf("connect timed out after %u ms\n", timeoutMs);
    int error = 0;
    socklen_t size = sizeof(error);
    if (ready == 1 && getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
      rc = 0;
    }
  }
  if (rc != 0) {
    // A refused or unreachable address is no failure yet: the next may work.
    close(socket);
    return -1;
  }
  return socket;
}

bool TcpConnector::sendAll(int socket, const uint8_t* bytes, size_t length) const {
  size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL: a peer that has gone away must fail this call, not raise
    // SIGPIPE in the host.
    const ssize_t n = ::send(socket, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is non-blocking, so a full send buffer shows up as EAGAIN; wait for room until
    // the deadline. A poll failure (-1) falls through to the generic error line.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int ready = waitFor(socket, POLLOUT);
      if (ready == 1) continue;
      if (ready == 0) {
        std::printf("send timed out after %u ms\n", timeoutMs);
        return false;
      }
    }
    std::printf("send failed with error: %d\n", errno);
    return false;
  }
  return true;
}

bool TcpConnector::readReply(int socket, std::string& reply) const {
  PacketReader reader(maxBodySize);
  uint8_t buffer[kReceiveBufferSize];
  // Reading goes on while the reader still needs header or body bytes; any other state ends the
  // loop, and only TooLarge is treated as a failure after it.
  while (reader.state() == PacketReader::State::Header ||
         reader.state() == PacketReader::State::Body) {
    // If wanted() is 12, only 12 bytes are asked for even though the buffer holds 4096.
    const size_t want = std::min(reader.wanted(), sizeof(buffer));
    const ssize_t n = ::recv(socket, buffer, want, 0);
    if (n > 0) {
      reader.consume(buffer, static_cast<size_t>(n));
      continue;
    }
    // A recv result of 0 is an orderly close by the peer before the packet was complete.
    if (n == 0) {
      std::printf("connection closed after %zu reply bytes\n", reader.received());
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const int ready = waitFor(socket, POLLIN);
      if (ready == 1) continue;
      if (ready == 0) {
        std::printf("recv timed out after %u ms\n", timeoutMs);
        return false;
      }
    }
    std::printf("recv failed with error: %d\n", errno);
    return false;
  }
  if (reader.state() == PacketReader::State::TooLarge) {
    std::printf("reply body size %u exceeds the limit of %u bytes\n", reader.bodySize(),
                reader.maxBodySize());
    return false;
  }
  // reply is assigned only here, after the loop has ended in a state other than TooLarge.
  reply = reader.takePacket();
  return true;
}

int TcpConnector::waitFor(int socket, short events) const {
  pollfd entry{socket, events, 0};
  for (;;) {
    // Without a deadline, timeoutMs bounds each wait alone, clamped to INT_MAX because poll takes
    // an int; 0 becomes -1, which waits forever.
    int timeout = timeoutMs == 0 ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX));
    if (deadline) {
      // The remaining time is rounded up, so 2.3 ms left polls for 3 ms and never ends early. A
      // deadline that has passed clamps to 0, which makes poll check once and return.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    // poll also counts POLLERR and POLLHUP as ready; the send, recv or getsockopt that follows
    // then sees the error.
    const int rc = poll(&entry, 1, timeout);
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    // On EINTR the loop polls again, and the remaining time is recomputed from the deadline.
    if (errno != EINTR) return -1;
  }
}

}  // namespace quicclient::connection::tcp
