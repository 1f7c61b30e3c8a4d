// A UDP relay on loopback for tests: the client sends to the relay's port, the
// relay forwards to the server and back, and on the way drops, duplicates and
// reorders datagrams by a seeded random sequence, so a failing run can be
// repeated with the same decisions.
//
// One client address is served (the first one that sends). Each direction has
// its own generator, seeded from the seed, so the decisions for one direction
// do not depend on how the two directions interleave. A datagram chosen for
// reordering is held back until the next one in its direction has gone out, or
// for at most 5 ms.
//
// Ownership: owns two sockets and one thread. Threads: start/stop/port and
// counters from the test's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace tavo::test {

struct RelayProfile {
  double drop = 0;       // probability that a datagram is lost
  double duplicate = 0;  // probability that a datagram is sent twice
  double reorder = 0;    // probability that a datagram is held behind the next
  uint64_t seed = 1;
};

class LossyUdpRelay {
 public:
  struct Counters {
    uint64_t received = 0;  // datagrams that reached the relay
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
  };

  explicit LossyUdpRelay(RelayProfile profile);
  ~LossyUdpRelay();
  LossyUdpRelay(const LossyUdpRelay&) = delete;
  LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

  // Listens on 127.0.0.1 (a free port) and forwards to 127.0.0.1:serverPort.
  // False with a message when a socket cannot be made.
  [[nodiscard]] bool start(uint16_t serverPort, std::string& error);
  uint16_t port() const { return port_; }
  void stop();
  Counters counters() const;

 private:
  void run();

  RelayProfile profile_;
  int front_ = -1;  // faces the client
  int back_ = -1;   // connected to the server
  int wake_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<uint64_t> received_{0}, dropped_{0}, duplicated_{0}, reordered_{0};
};

}  // namespace tavo::test
