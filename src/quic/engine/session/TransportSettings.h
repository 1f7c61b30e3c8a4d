// The transport settings a connection is set up with (a configuration's,
// or these defaults). Plain data.
#pragma once

#include <cstdint>

namespace tavo::engine {

enum class CongestionControl : uint8_t { Cubic, Reno, Bbr, Bbr2 };

struct TransportSettings {
  uint64_t handshakeIdleTimeoutMs = 10000;
  uint64_t idleTimeoutMs = 30000;
  uint32_t keepAliveIntervalMs = 0;
  uint16_t peerBidiStreamCount = 100;
  uint16_t peerUnidiStreamCount = 3;
  // Initial windows are large enough for loopback speed at once; ngtcp2
  // grows them (auto-tuning) up to four times this.
  uint32_t streamRecvWindow = 8u << 20;
  uint32_t connFlowControlWindow = 16u << 20;
  CongestionControl congestionControl = CongestionControl::Cubic;
  // A small first guess of the RTT: the default of 333 ms makes the first
  // packets after the handshake wait on loopback.
  uint32_t initialRttMs = 10;
  uint32_t maxAckDelayMs = 25;
  bool datagramReceive = false;  // offer DATAGRAM frames to the peer
};

}  // namespace tavo::engine
