// A UDP socket on a loop, shared the same way by a client connection (its
// own connected socket) and a listener (one socket for every connection it
// accepted): it reads what arrives in batches for its receiver, sends runs
// of packets for any writer, and tells each writer that found it full once
// it drains (EPOLLOUT), so that no writer polls.
//
// Owned by its receiver, which outlives every writer's use; a writer that
// goes away first calls forget(). Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Address.h"
#include "EventLoop.h"
#include "UdpSocket.h"

namespace tavo::engine {

class UdpPort : private EventLoop::IoHandler {
 public:
  class Receiver {
   public:
    virtual ~Receiver() = default;
    // Datagrams read in one go; the pointers are valid during the call.
    virtual void onDatagrams(const UdpSocket::Datagram* datagrams, int count) = 0;
    // The socket reported an error (ECONNREFUSED after an ICMP unreachable),
    // after the datagrams queued ahead of it were delivered.
    virtual void onSocketError(int error) = 0;
  };
  class Writer {
   public:
    virtual ~Writer() = default;
    // The socket took nothing from this writer last time; now it has room.
    virtual void onWritable() = 0;
  };

  UdpPort(EventLoop& loop, Receiver& receiver);
  ~UdpPort() override;
  UdpPort(const UdpPort&) = delete;
  UdpPort& operator=(const UdpPort&) = delete;

  UdpSocket& socket() { return socket_; }
  // Starts reading (the socket must be open). False when epoll refuses.
  [[nodiscard]] bool start();
  // Stops reading and forgets every writer; sends still work. Idempotent.
  void stop();

  // Sends one run of packets (UdpSocket::send). On EAGAIN the writer gets
  // onWritable() once the socket drains. Returns 0, EAGAIN or an errno value.
  int send(const Address* destination, const uint8_t* data, size_t bytes, size_t segment,
           size_t* sent, Writer& writer);
  // One datagram that may be lost if the socket is full (stateless answers).
  void sendOne(const Address& destination, const uint8_t* data, size_t length);
  // The writer goes away: no onWritable() for it from now on.
  void forget(Writer& writer);
  // Reads what is queued now, as if the socket had become readable.
  void readNow() { onIo(EPOLLIN); }

 private:
  void onIo(uint32_t events) override;
  void watchWritable(bool on);
  void notifyWriters();

  EventLoop& loop_;
  Receiver& receiver_;
  UdpSocket socket_;
  bool registered_ = false;
  bool watchingOut_ = false;
  std::vector<Writer*> waiting_;    // found the socket full
  std::vector<Writer*> notifying_;  // being told it drained
};

}  // namespace tavo::engine
