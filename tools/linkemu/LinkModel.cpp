#include "LinkModel.h"

#include <algorithm>
#include <cmath>

namespace tavo::linkemu {
namespace {

constexpr uint64_t kBitNsPerByte = 8 * 1'000'000'000ULL;

uint64_t bitsPerSecond(double rateMbps) {
  return rateMbps > 0 ? static_cast<uint64_t>(std::llround(rateMbps * 1e6)) : 0;
}

}  // namespace

const char* fateName(Fate fate) {
  constexpr const char* kNames[kFateCount] = {"delivered",   "too large",  "blackhole",
                                              "random loss", "burst loss", "queue full"};
  const auto index = static_cast<size_t>(fate);
  return index < kFateCount ? kNames[index] : "?";
}

uint64_t LinkCounters::totalDropped() const {
  uint64_t sum = 0;
  for (uint64_t n : dropped) sum += n;
  return sum;
}

LinkModel::LinkModel(const LinkProfile& profile, uint64_t seed)
    : profile_(profile), random_(seed), bitsPerSecond_(bitsPerSecond(profile.rateMbps)) {}

void LinkModel::setProfile(const LinkProfile& profile, uint64_t nowNs) {
  latestNs_ = std::max(latestNs_, nowNs);
  epochNs_ = latestNs_;
  profile_ = profile;
  bitsPerSecond_ = bitsPerSecond(profile.rateMbps);
  // The fraction was counted in units of the old rate.
  sendDoneFraction_ = 0;
}

Verdict LinkModel::offer(uint64_t nowNs, std::span<uint8_t> datagram) {
  nowNs = latestNs_ = std::max(latestNs_, nowNs);
  const size_t size = datagram.size();
  const Draws d = draw();
  burstBad_ = moveBurstChain(d.burstMove);
  ++counters_.offered;
  counters_.offeredBytes += size;

  Verdict v;
  v.fate = judge(nowNs, size, d, burstBad_);
  if (v.fate != Fate::kDelivered) {
    recordDrop(v.fate, size);
    return v;
  }
  const Transmission t = serialise(nowNs, size);
  v.queueDelayNs = t.startNs - nowNs;
  v.arrivalNs = t.doneNs + profile_.delayNs;
  v.reordered = d.reorder < profile_.reorder;
  if (v.reordered) v.arrivalNs += profile_.reorderDelayNs;
  v.copies = d.duplicate < profile_.duplicate ? 2 : 1;
  v.corrupted = size > 0 && d.corrupt < profile_.corrupt;
  if (v.corrupted) {
    v.corruptByte = static_cast<uint32_t>(d.corruptAt % size);
    v.corruptBit = static_cast<uint8_t>(d.corruptAt / size % 8);
    datagram[v.corruptByte] ^= static_cast<uint8_t>(1u << v.corruptBit);
  }

  ++counters_.delivered;
  counters_.deliveredBytes += size;
  counters_.duplicated += v.copies == 2;
  counters_.reordered += v.reordered;
  counters_.corrupted += v.corrupted;
  if (v.queueDelayNs > 0) {
    ++counters_.queued;
    counters_.queueDelayTotalNs += v.queueDelayNs;
    counters_.queueDelayMaxNs = std::max(counters_.queueDelayMaxNs, v.queueDelayNs);
  }
  return v;
}

LinkModel::Draws LinkModel::draw() {
  Draws d;
  d.burstMove = random_.unit();
  d.burstLoss = random_.unit();
  d.loss = random_.unit();
  d.reorder = random_.unit();
  d.duplicate = random_.unit();
  d.corrupt = random_.unit();
  d.corruptAt = random_.next();
  return d;
}

bool LinkModel::moveBurstChain(double u) {
  const BurstLoss& b = profile_.burst;
  if (b.enterBad <= 0) return false;
  return burstBad_ ? !(u < b.leaveBad) : u < b.enterBad;
}

Fate LinkModel::judge(uint64_t nowNs, size_t size, const Draws& d, bool burstBad) {
  const uint64_t sinceEpoch = nowNs - epochNs_;
  if (profile_.maxDatagram > 0 && sinceEpoch >= profile_.maxDatagramFromNs &&
      size > profile_.maxDatagram) {
    return Fate::kTooLarge;
  }
  if (profile_.blackhole.darkAt(sinceEpoch)) return Fate::kBlackhole;
  if (d.loss < profile_.loss) return Fate::kRandomLoss;
  if (profile_.burst.enterBad > 0 &&
      d.burstLoss < (burstBad ? profile_.burst.lossBad : profile_.burst.lossGood)) {
    return Fate::kBurstLoss;
  }
  drain(nowNs);
  return fits(size) ? Fate::kDelivered : Fate::kQueueFull;
}

void LinkModel::drain(uint64_t nowNs) {
  while (!onLink_.empty() && onLink_.front().doneNs <= nowNs) {
    backlogBytes_ -= onLink_.front().bytes;
    onLink_.pop_front();
  }
}

bool LinkModel::fits(size_t size) const {
  if (profile_.queueBytes > 0 && backlogBytes_ + size > profile_.queueBytes) return false;
  return profile_.queuePackets == 0 || onLink_.size() < profile_.queuePackets;
}

LinkModel::Transmission LinkModel::serialise(uint64_t nowNs, size_t size) {
  if (bitsPerSecond_ == 0) return {nowNs, nowNs};
  Transmission t{nowNs, 0};
  if (sendDoneNs_ > nowNs) {
    t.startNs = sendDoneNs_;
  } else {
    sendDoneFraction_ = 0;
  }
  // Whole nanoseconds go to the clock, the rest is carried to the next
  // datagram, so a long run holds the rate exactly.
  const uint64_t scaled = size * kBitNsPerByte + sendDoneFraction_;
  t.doneNs = t.startNs + scaled / bitsPerSecond_;
  sendDoneFraction_ = scaled % bitsPerSecond_;
  sendDoneNs_ = t.doneNs;
  counters_.busyNs += t.doneNs - t.startNs;
  onLink_.push_back({t.doneNs, size});
  backlogBytes_ += size;
  counters_.peakBacklogBytes = std::max(counters_.peakBacklogBytes, backlogBytes_);
  return t;
}

void LinkModel::recordDrop(Fate fate, size_t size) {
  ++counters_.dropped[static_cast<size_t>(fate)];
  counters_.droppedBytes += size;
}

}  // namespace tavo::linkemu
