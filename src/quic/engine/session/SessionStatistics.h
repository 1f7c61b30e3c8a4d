// A session's counters and path estimates at one moment. Plain data.
#pragma once

#include <cstdint>

namespace tavo::engine {

struct SessionStatistics {
  uint64_t handshakeTimeUs = 0;  // 0 until the handshake is done
  // The path, while the connection is live (0 otherwise).
  uint32_t rttUs = 0;
  uint32_t minRttUs = 0;
  uint32_t rttVarianceUs = 0;
  uint64_t congestionWindow = 0;
  uint64_t bytesInFlight = 0;
  // Every datagram written, whatever it carried.
  uint64_t sentBytes = 0;
  uint64_t sentPackets = 0;
  uint64_t lostPackets = 0;       // declared lost by loss detection
  uint64_t congestionEvents = 0;  // recovery periods entered
  uint64_t receivedBytes = 0;
  uint64_t receivedPackets = 0;
  bool resumptionAttempted = false;
  bool resumptionSucceeded = false;
  bool earlyDataAccepted = false;
  bool earlyDataRejected = false;
  uint64_t earlyStreamBytesReceived = 0;  // what the peer sent in 0-RTT packets
};

}  // namespace tavo::engine
