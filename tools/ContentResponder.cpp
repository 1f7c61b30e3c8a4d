/*
 * Serves content-information requests over TCP on one background thread. start() parses and binds
 * the address, reads back the bound port and launches run(), which polls the listening socket
 * together with an eventfd and serves each accepted client to completion before accepting the
 * next. stop() signals the eventfd, joins the thread and closes both descriptors. All socket reads
 * and writes go through readFull and writeFull, which wait at most kIoTimeoutMs for each piece of
 * progress.
 */
#include "ContentResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavo::server {
namespace {

constexpr int kIoTimeoutMs = 2000;
// A request announcing a larger body is dropped without a reply.
constexpr uint32_t kMaxRequestBody = 64 * 1024;

// Appends v least significant byte first: 0x01020304 becomes 04 03 02 01.
void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t getLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads exactly len bytes, waiting at most kIoTimeoutMs for each piece.
bool readFull(int fd, uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    pollfd p{fd, POLLIN, 0};
    // A time-out (poll returns 0) or a poll error both give up on the client.
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    ssize_t n = ::recv(fd, buf + done, len - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 means the peer closed before len bytes arrived.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool writeFull(int fd, const uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd, buf + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool parseAddress(const std::string& address, uint16_t port, sockaddr_storage& out,
                  socklen_t& len) {
  // Accepts numeric IPv4 first, then IPv6; host names are not resolved.
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

ContentResponder::ContentResponder(std::string serverText) : text_(std::move(serverText)) {}

ContentResponder::~ContentResponder() { stop(); }

// Packet layout: tag, LE size, LE service id, LE text length, text. The size field is 4 plus the
// text length, so text "ab" gives a size of 6 in an 18-byte packet.
std::vector<uint8_t> ContentResponder::buildReply(uint32_t serviceId, const std::string& text) {
  std::vector<uint8_t> out;
  out.reserve(16 + text.size());
  for (char c : {'r', 's', 'c', 'l'}) out.push_back(static_cast<uint8_t>(c));
  putLe32(out, static_cast<uint32_t>(4 + text.size()));
  putLe32(out, serviceId);
  putLe32(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

bool ContentResponder::start(const std::string& address, uint16_t port, std::string& error) {
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!parseAddress(address, port, addr, len)) {
    error = "content responder: '" + address + "' is not an IP address";
    return false;
  }
  listenFd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The eventfd lets stop() wake run() out of its blocking poll.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (listenFd_ < 0 || wakeFd_ < 0) {
    error = std::string("content responder: socket: ") + std::strerror(errno);
    // stop() closes whichever descriptor did open; no thread is running yet, so it joins nothing.
    stop();
    return false;
  }
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    const int err = errno;
    error = "content responder: cannot listen on TCP " + address + " port " + std::to_string(port) +
            ": " + (err == EADDRINUSE ? "the port is already in use" : std::strerror(err));
    stop();
    return false;
  }
  // Reads back the bound address, so that with port 0 port_ is the port the kernel chose.
  len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  // The thread starts only after both descriptors and port_ are set.
  thread_ = std::thread([this] { run(); });
  return true;
}

void ContentResponder::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    // Any write makes the eventfd readable, which ends run().
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  // Reset so that a second stop(), including the destructor's, does nothing more.
  listenFd_ = wakeFd_ = -1;
}

void ContentResponder::run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Waits without limit; only a connection or the wake signal ends the wait.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake signal is checked first, so stop() wins even with connections still pending.
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the client gave up before accept; keep serving
    serve(fd);
    ::close(fd);
  }
}

void ContentResponder::serve(int fd) const {
  uint8_t header[12];
  // A short read, a time-out or a wrong tag drops the client with no reply.
  if (!readFull(fd, header, sizeof header) || std::memcmp(header, "rqcl", 4) != 0) return;
  const uint32_t bodySize = getLe32(header + 4);
  if (bodySize > kMaxRequestBody) return;
  // The request body carries nothing we use, but it is read so that closing
  // the socket does not reset the connection under the reply.
  std::vector<uint8_t> body(bodySize);
  if (bodySize && !readFull(fd, body.data(), body.size())) return;
  // The reply echoes the service id from header offset 8.
  const std::vector<uint8_t> reply = buildReply(getLe32(header + 8), text_);
  writeFull(fd, reply.data(), reply.size());
}

}  // namespace tavo::server
