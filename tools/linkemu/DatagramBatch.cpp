#include "DatagramBatch.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavo::linkemu {

struct DatagramBatch::Headers {
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  sockaddr_storage from[kMax];
  alignas(cmsghdr) char control[kMax][CMSG_SPACE(sizeof(uint32_t))];
};

DatagramBatch::DatagramBatch()
    : slots_(new uint8_t[kMax * kSlot]), headers_(std::make_unique<Headers>()) {}

DatagramBatch::~DatagramBatch() = default;

int DatagramBatch::receive(int fd, uint32_t* kernelDrops) {
  Headers& h = *headers_;
  for (size_t i = 0; i < kMax; ++i) {
    h.iov[i] = {slots_.get() + i * kSlot, kSlot};
    msghdr& m = h.msgs[i].msg_hdr;
    m = {};
    m.msg_name = &h.from[i];
    m.msg_namelen = sizeof h.from[i];
    m.msg_iov = &h.iov[i];
    m.msg_iovlen = 1;
    m.msg_control = h.control[i];
    m.msg_controllen = sizeof h.control[i];
  }
  const int n = ::recvmmsg(fd, h.msgs, kMax, MSG_DONTWAIT, nullptr);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
  for (int i = 0; i < n; ++i) {
    msghdr& m = h.msgs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        std::memcpy(kernelDrops, CMSG_DATA(c), sizeof *kernelDrops);
      }
    }
  }
  return n;
}

std::span<uint8_t> DatagramBatch::bytes(size_t i) {
  return {slots_.get() + i * kSlot, headers_->msgs[i].msg_len};
}

const sockaddr_storage& DatagramBatch::from(size_t i) const { return headers_->from[i]; }

int DatagramBatch::send(int fd, const sockaddr* dest, socklen_t destLen,
                        std::span<const std::vector<uint8_t>* const> datagrams) {
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  const size_t n = std::min(datagrams.size(), kMax);
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {const_cast<uint8_t*>(datagrams[i]->data()), datagrams[i]->size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(dest);
    msgs[i].msg_hdr.msg_namelen = dest ? destLen : 0;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int sent;
  do {
    sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? -errno : sent;
}

}  // namespace tavo::linkemu
