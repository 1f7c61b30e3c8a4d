// Port and socket helpers for tests that start servers on loopback.
// Threads: stateless.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace tavo::test {

class LoopbackPorts {
 public:
  // 127.0.0.1:port.
  static sockaddr_in address(uint16_t port);
  // A UDP socket bound to a free port on 127.0.0.1 with a 4 MiB receive
  // buffer, so a test's bursts are not lost in it; -1 on failure.
  static int openUdp();
  // The local port of a bound socket (0 on failure).
  static uint16_t portOf(int fd);
  // A UDP port on 127.0.0.1 that was free a moment ago (0 on failure).
  static uint16_t freeUdpPort();
  // True when some socket is bound to UDP port on 127.0.0.1 or any address.
  static bool udpBound(uint16_t port);
  // Polls udpBound until it holds or timeoutMs passes.
  static bool waitUdpBound(uint16_t port, int timeoutMs);
};

}  // namespace tavo::test
