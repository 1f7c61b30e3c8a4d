// Port helpers for tests that start servers on loopback.
// Threads: stateless.
#pragma once

#include <cstdint>

namespace tavo::test {

class LoopbackPorts {
 public:
  // A UDP port on 127.0.0.1 that was free a moment ago (0 on failure).
  static uint16_t freeUdpPort();
  // True when some socket is bound to UDP port on 127.0.0.1 or any address.
  static bool udpBound(uint16_t port);
  // Polls udpBound until it holds or timeoutMs passes.
  static bool waitUdpBound(uint16_t port, int timeoutMs);
};

}  // namespace tavo::test
