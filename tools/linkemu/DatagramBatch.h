// Batched UDP I/O for the link emulator: recvmmsg of up to 64 datagrams into
// slots big enough for any UDP datagram, with their sources and the kernel's
// count of datagrams it dropped on the socket (SO_RXQ_OVFL, once enabled on
// the socket), and sendmmsg of up to 64 datagrams.
// Ownership: owns the receive slots (4 MiB). Threads: one thread at a time.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tavo::linkemu {

class DatagramBatch {
 public:
  static constexpr size_t kMax = 64;
  static constexpr size_t kSlot = 65536;

  DatagramBatch();
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Reads what is waiting on the non-blocking fd, up to kMax datagrams.
  // Returns the count, 0 when nothing is waiting, or -errno. *kernelDrops
  // gets the socket's drop count when a datagram carries it.
  int receive(int fd, uint32_t* kernelDrops);
  // The i-th datagram of the latest receive; valid until the next one.
  std::span<uint8_t> bytes(size_t i);
  const sockaddr_storage& from(size_t i) const;

  // Sends up to kMax datagrams in order to dest (null on a connected socket).
  // Returns how many the kernel took, or -errno when it took none: -EAGAIN
  // when the socket is full, another value when the first datagram failed.
  static int send(int fd, const sockaddr* dest, socklen_t destLen,
                  std::span<const std::vector<uint8_t>* const> datagrams);

 private:
  struct Headers;
  std::unique_ptr<uint8_t[]> slots_;
  std::unique_ptr<Headers> headers_;
};

}  // namespace tavo::linkemu
