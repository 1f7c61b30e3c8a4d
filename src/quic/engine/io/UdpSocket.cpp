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
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tavo::engine {

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UdpSocket::open(int family, Receive receive) {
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
  // Coalesced receive where the kernel offers it; each buffer then takes up
  // to 64 KiB of datagrams from one sender.
  int one = 1;
  gro_ = receive == Receive::CoalescedWhereOffered &&
         setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  slots_ = gro_ ? kGroSlots : kMaxBatch;
  slotSize_ = gro_ ? kGroSlot : kRecvSlot;
  // Not cleared: the kernel writes before anything reads, and each
  // connection's socket would otherwise touch half a megabyte up front.
  recvBuf_ = std::make_unique_for_overwrite<uint8_t[]>(slots_ * slotSize_);
  from_ = std::make_unique<sockaddr_storage[]>(slots_);
  datagrams_.reserve(kMaxBatch);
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
  alignas(cmsghdr) char control[kMaxBatch][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < slots_; ++i) {
    iovs[i] = {recvBuf_.get() + i * slotSize_, slotSize_};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from_[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    if (gro_) {
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof(control[i]);
    }
  }
  int n;
  do {
    n = recvmmsg(fd_, msgs, static_cast<unsigned>(slots_), 0, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -errno;
  datagrams_.clear();
  for (int i = 0; i < n; ++i) {
    uint8_t* data = recvBuf_.get() + size_t(i) * slotSize_;
    const size_t total = msgs[i].msg_len;
    // Without a segment size the buffer holds one datagram.
    size_t segment = total;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm != nullptr;
         cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        memcpy(&size, CMSG_DATA(cm), sizeof(size));
        if (size > 0) segment = size_t(size);
      }
    }
    const socklen_t fromLen = msgs[i].msg_hdr.msg_namelen;
    if (total == 0) datagrams_.push_back({data, 0, &from_[i], fromLen});
    for (size_t off = 0; off < total; off += segment)
      datagrams_.push_back({data + off, std::min(segment, total - off), &from_[i], fromLen});
  }
  *out = datagrams_.data();
  return static_cast<int>(datagrams_.size());
}

}  // namespace tavo::engine
