// One direction of an emulated path as a pure function of its inputs: given a
// datagram and the time it enters the link, the model says whether the link
// loses it (and why) or when it reaches the far end, and whether it arrives
// twice or with a bit flipped. No sockets, clock reads or threads: the caller
// passes the time and carries the datagram; a network simulator in virtual
// time and the real-time emulator (LinkEmulator) drive it the same way.
//
//   LinkModel link(profile, seed);
//   Verdict v = link.offer(nowNs, datagramBytes);
//   if (v.copies > 0) deliver v.copies copies at v.arrivalNs.
//
// A datagram passes, in this order: the size limit, the blackhole, random
// loss, burst loss, the drop-tail queue in front of the serialiser (rate),
// then the propagation delay, with reordering, duplication and corruption on
// the way. Lost datagrams take no queue space and no link time. Every offer
// draws the same number of values from the model's generator, whatever the
// outcome and whichever impairments are on, so the same seed and the same
// offers give the same verdicts, and turning one impairment on leaves the
// decisions of the others where they were.
//
// Threads: one caller at a time; the model owns its state and locks nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "LinkProfile.h"
#include "LinkRandom.h"

namespace tavo::linkemu {

enum class Fate : uint8_t {
  kDelivered,
  kTooLarge,
  kBlackhole,
  kRandomLoss,
  kBurstLoss,
  kQueueFull
};
inline constexpr size_t kFateCount = 6;
// "delivered", "too large", "blackhole", "random loss", "burst loss", "queue full".
const char* fateName(Fate fate);

struct Verdict {
  Fate fate = Fate::kDelivered;
  int copies = 0;             // 0 when lost, 2 when duplicated; every copy arrives at arrivalNs
  uint64_t arrivalNs = 0;     // when the last bit reaches the far end
  uint64_t queueDelayNs = 0;  // time spent waiting behind datagrams accepted earlier
  bool reordered = false;     // arrivalNs includes the profile's reorder delay
  bool corrupted = false;     // bit corruptBit of byte corruptByte was flipped in place
  uint32_t corruptByte = 0;
  uint8_t corruptBit = 0;
};

struct LinkCounters {
  uint64_t offered = 0;
  uint64_t offeredBytes = 0;
  uint64_t delivered = 0;  // accepted onto the link; a duplicate counts once here
  uint64_t deliveredBytes = 0;
  uint64_t dropped[kFateCount] = {};  // by fate; the kDelivered slot stays 0
  uint64_t droppedBytes = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t corrupted = 0;
  uint64_t queued = 0;  // delivered datagrams that waited behind others
  uint64_t queueDelayTotalNs = 0;
  uint64_t queueDelayMaxNs = 0;
  uint64_t peakBacklogBytes = 0;
  uint64_t busyNs = 0;  // time the serialiser spent sending; over elapsed time, the link's use

  uint64_t droppedBy(Fate fate) const { return dropped[static_cast<size_t>(fate)]; }
  uint64_t totalDropped() const;
};

class LinkModel {
 public:
  // The profile's times count from 0. A profile is expected to pass check();
  // outside it, shares act as 0 or 1 and a rate at or below 0 as no limit.
  LinkModel(const LinkProfile& profile, uint64_t seed);

  // Takes effect for datagrams offered from now on; the new profile's times
  // count from nowNs. Datagrams already on the link keep their arrival times;
  // the queue, the burst chain and the generator carry on.
  void setProfile(const LinkProfile& profile, uint64_t nowNs);
  const LinkProfile& profile() const { return profile_; }

  // Judges one datagram entering the link at nowNs. A time earlier than the
  // latest one given is taken as the latest (the link's time never goes back).
  // A corrupted datagram is changed in place (one bit flipped); a duplicate is
  // a copy of the datagram as changed.
  Verdict offer(uint64_t nowNs, std::span<uint8_t> datagram);

  const LinkCounters& counters() const { return counters_; }
  // Bytes and datagrams accepted and not yet fully sent at the time of the
  // latest offer; the one on the wire counts until its last bit is out.
  uint64_t backlogBytes() const { return backlogBytes_; }
  size_t backlogPackets() const { return onLink_.size(); }

 private:
  struct OnLink {
    uint64_t doneNs;
    uint64_t bytes;
  };
  struct Draws {
    double burstMove, burstLoss, loss, reorder, duplicate, corrupt;
    uint64_t corruptAt;
  };

  Draws draw();
  bool moveBurstChain(double u);
  Fate judge(uint64_t nowNs, size_t size, const Draws& d, bool burstBad);
  void drain(uint64_t nowNs);
  bool fits(size_t size) const;
  struct Transmission {
    uint64_t startNs;  // the first bit goes out
    uint64_t doneNs;   // the last bit is out
  };
  Transmission serialise(uint64_t nowNs, size_t size);
  void recordDrop(Fate fate, size_t size);

  LinkProfile profile_;
  LinkRandom random_;
  uint64_t bitsPerSecond_ = 0;
  uint64_t epochNs_ = 0;  // when profile_ took effect
  uint64_t latestNs_ = 0;
  bool burstBad_ = false;
  std::deque<OnLink> onLink_;  // in order of doneNs
  uint64_t backlogBytes_ = 0;
  uint64_t sendDoneNs_ = 0;        // the serialiser is busy until then,
  uint64_t sendDoneFraction_ = 0;  // plus this many 1/bitsPerSecond_ of a nanosecond
  LinkCounters counters_;
};

}  // namespace tavo::linkemu
