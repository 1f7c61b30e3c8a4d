// What one direction of an emulated path does to the datagrams it carries.
// Plain values; a LinkModel applies them. Times are nanoseconds; the times of
// the blackhole schedule and of the datagram size limit count from the moment
// the profile takes effect (LinkModel's construction or setProfile).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavo::linkemu {

// Burst loss as a Gilbert-Elliott chain: each datagram first moves the chain
// (good to bad with enterBad, bad to good with leaveBad), then is lost with
// the loss of the state it is in. Off while enterBad is 0.
struct BurstLoss {
  double enterBad = 0;
  double leaveBad = 0;
  double lossGood = 0;
  double lossBad = 1;
};

// The half-open interval [fromNs, untilNs).
struct TimeWindow {
  uint64_t fromNs = 0;
  uint64_t untilNs = 0;
};

// When the path carries nothing. Periodic: from startNs on, darkNs dark then
// lightNs light, over and over (lightNs 0: dark for good from startNs); off
// while darkNs is 0. Explicit windows add dark time of their own.
struct Blackhole {
  uint64_t darkNs = 0;
  uint64_t lightNs = 0;
  uint64_t startNs = 0;
  std::vector<TimeWindow> windows;

  bool darkAt(uint64_t ns) const;
};

struct LinkProfile {
  double rateMbps = 0;        // serialisation rate in Mbit/s; 0: no limit
  uint64_t delayNs = 0;       // one-way propagation delay
  uint64_t queueBytes = 0;    // drop-tail limit in bytes; 0: none
  uint64_t queuePackets = 0;  // drop-tail limit in datagrams; 0: none
  double loss = 0;            // independent random loss
  BurstLoss burst;
  double reorder = 0;  // share of datagrams held back by reorderDelayNs
  uint64_t reorderDelayNs = 1'000'000;
  double duplicate = 0;  // share of datagrams delivered twice
  double corrupt = 0;    // share of datagrams with one bit flipped
  Blackhole blackhole;
  uint64_t maxDatagram = 0;        // larger datagrams are dropped; 0: no limit
  uint64_t maxDatagramFromNs = 0;  // the limit holds from this time on

  // Empty when every value is usable; otherwise what is wrong, for a message.
  std::string check() const;
};

}  // namespace tavo::linkemu
