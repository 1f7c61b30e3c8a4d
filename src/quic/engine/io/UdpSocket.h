// A non-blocking UDP socket with batched I/O: sendmsg with UDP GSO (one call
// carries up to 64 equal-sized datagrams) and, for receiving, UDP GRO where
// the kernel offers it (several datagrams from one sender arrive coalesced in
// one buffer; loopback keeps a GSO send whole) or recvmmsg of up to 64
// datagrams otherwise. Owned by one UdpPort; loop thread only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavo::engine {

class UdpSocket {
 public:
  static constexpr size_t kMaxBatch = 64;
  static constexpr size_t kRecvSlot = 2048;      // QUIC datagrams never exceed this here
  static constexpr size_t kGroSlots = 8;         // coalesced buffers per receive call
  static constexpr size_t kGroSlot = 65536;      // one coalesced buffer: up to 64 KiB
  static constexpr size_t kMaxGsoBytes = 65000;  // payload of one GSO send (< 64 KiB)

  struct Datagram {
    uint8_t* data;
    size_t len;
    const sockaddr_storage* from;  // shared by the datagrams of one coalesced buffer
    socklen_t fromLen;
  };

  // How datagrams are read: coalesced (UDP GRO) where the kernel offers it
  // and one by one (recvmmsg) where it refuses, or one by one in any case.
  enum class Receive : uint8_t { CoalescedWhereOffered, OneByOne };

  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Creates the socket for the address family, reading as receive says;
  // returns 0 or an errno value.
  int open(int family, Receive receive = Receive::CoalescedWhereOffered);
  // Closes the socket, so that open() may be called again. Idempotent.
  void close();
  int bind(const sockaddr* addr, socklen_t len);
  int connect(const sockaddr* addr, socklen_t len);
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool gro() const { return gro_; }
  [[nodiscard]] bool localAddress(sockaddr_storage* out, socklen_t* len) const;

  // Sends len bytes as datagrams of segSize bytes (the last may be shorter)
  // to dest (null on a connected socket). *sent tells how many bytes went out.
  // Returns 0, EAGAIN when the socket is full (the caller keeps the bytes
  // from *sent on), or another errno value (ECONNREFUSED after an ICMP
  // unreachable). GSO is dropped for good after EIO/EINVAL.
  int send(const sockaddr* dest, socklen_t destLen, const uint8_t* data, size_t len, size_t segSize,
           size_t* sent);

  // Receives what is waiting, one call's worth, into the socket's own
  // buffers, split into datagrams; the returned pointers stay valid until the
  // next call. Returns the count, 0 when nothing is waiting, or -errno on a
  // socket error.
  int receive(Datagram** out);

 private:
  int sendGso(const sockaddr* dest, socklen_t destLen, const uint8_t* data, size_t len,
              size_t segSize);
  int sendEach(const sockaddr* dest, socklen_t destLen, const uint8_t* data, size_t len,
               size_t segSize, size_t* sent);

  int fd_ = -1;
  bool gso_ = true;
  bool gro_ = false;
  size_t slots_ = 0;     // receive buffers
  size_t slotSize_ = 0;  // bytes each
  std::unique_ptr<uint8_t[]> recvBuf_;
  std::unique_ptr<sockaddr_storage[]> from_;
  std::vector<Datagram> datagrams_;
};

}  // namespace tavo::engine
