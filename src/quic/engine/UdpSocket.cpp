#include "UdpSocket.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace tavo::engine {

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

int UdpSocket::open(int family) {
  fd_ = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) return errno;
  // Big buffers absorb a whole congestion window of loopback bursts; the
  // kernel caps them at its configured maximum, which is fine.
  int size = 32 * 1024 * 1024;
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  // Root may exceed the system maximum; failure leaves the capped size.
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  if (family == AF_INET6) {
    int off = 0;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  recvBuf_ = std::make_unique<uint8_t[]>(kMaxBatch * kRecvSlot);
  datagrams_ = std::make_unique<Datagram[]>(kMaxBatch);
  return 0;
}

int UdpSocket::bind(const sockaddr* addr, socklen_t len) {
  return ::bind(fd_, addr, len) == 0 ? 0 : errno;
}

int UdpSocket::connect(const sockaddr* addr, socklen_t len) {
  return ::connect(fd_, addr, len) == 0 ? 0 : errno;
}

bool UdpSocket::localAddress(sockaddr_storage* out, socklen_t* len) const {
  *len = sizeof(*out);
  return getsockname(fd_, reinterpret_cast<sockaddr*>(out), len) == 0;
}

int UdpSocket::send(const sockaddr* dest, socklen_t destLen, const uint8_t* data, size_t len,
                    size_t segSize, size_t* sent) {
  *sent = 0;
  if (!gso_ || len <= segSize) return sendEach(dest, destLen, data, len, segSize, sent);
  // One GSO call carries at most one UDP datagram's worth of payload (64 KiB)
  // and kMaxBatch segments; a larger batch goes out in several calls.
  const size_t perCall = std::min(kMaxBatch, kMaxGsoBytes / segSize) * segSize;
  while (*sent < len) {
    size_t n = std::min(perCall, len - *sent);
    int e = sendGso(dest, destLen, data + *sent, n, segSize);
    if (e == EIO || e == EINVAL || e == EOPNOTSUPP || e == EMSGSIZE) {
      // No GSO on this path (device or kernel): send each datagram alone.
      gso_ = false;
      size_t rest = 0;
      e = sendEach(dest, destLen, data + *sent, len - *sent, segSize, &rest);
      *sent += rest;
      return e;
    }
    if (e != 0) return e;
    *sent += n;
  }
  return 0;
}

int UdpSocket::sendGso(const sockaddr* dest, socklen_t destLen, const uint8_t* data, size_t len,
                       size_t segSize) {
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(dest);
  msg.msg_namelen = dest ? destLen : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t seg = static_cast<uint16_t>(segSize);
  memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
  for (;;) {
    if (sendmsg(fd_, &msg, 0) >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return EAGAIN;
    return errno;
  }
}

int UdpSocket::sendEach(const sockaddr* dest, socklen_t destLen, const uint8_t* data, size_t len,
                        size_t segSize, size_t* sent) {
  size_t& off = *sent;
  while (off < len) {
    size_t n = std::min(segSize, len - off);
    ssize_t r = sendto(fd_, data + off, n, 0, dest, dest ? destLen : 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return EAGAIN;
      return errno;
    }
    off += n;
  }
  return 0;
}

int UdpSocket::receive(Datagram** out) {
  mmsghdr msgs[kMaxBatch];
  iovec iovs[kMaxBatch];
  for (size_t i = 0; i < kMaxBatch; ++i) {
    iovs[i] = {recvBuf_.get() + i * kRecvSlot, kRecvSlot};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &datagrams_[i].from;
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  int n;
  do {
    n = recvmmsg(fd_, msgs, kMaxBatch, 0, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -errno;
  for (int i = 0; i < n; ++i) {
    datagrams_[i].data = recvBuf_.get() + i * kRecvSlot;
    datagrams_[i].len = msgs[i].msg_len;
    datagrams_[i].fromLen = msgs[i].msg_hdr.msg_namelen;
  }
  *out = datagrams_.get();
  return n;
}

}  // namespace tavo::engine
