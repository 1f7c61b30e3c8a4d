#include "LinkReport.h"

#include <cstdarg>
#include <cstdio>

namespace tavo::linkemu {
namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

double ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }
double percent(double share) { return share * 100; }

void add(std::string& text, const std::string& part) { text += text.empty() ? part : ", " + part; }

std::string side(const char* name, const EmulatorCounters::Side& s, uint64_t elapsedNs) {
  const LinkCounters& l = s.link;
  std::string line =
      format("%s: %llu in (%.1f MB), %llu out", name, static_cast<unsigned long long>(s.received),
             static_cast<double>(l.offeredBytes) / 1e6, static_cast<unsigned long long>(s.sent));
  if (l.totalDropped() > 0) {
    std::string reasons;
    for (size_t f = 1; f < kFateCount; ++f) {
      if (l.dropped[f] > 0) {
        add(reasons, format("%s %llu", fateName(static_cast<Fate>(f)),
                            static_cast<unsigned long long>(l.dropped[f])));
      }
    }
    line += format(", dropped %llu (", static_cast<unsigned long long>(l.totalDropped())) +
            reasons + ")";
  }
  const std::pair<const char*, uint64_t> extras[] = {
      {"duplicated", l.duplicated},
      {"reordered", l.reordered},
      {"corrupted", l.corrupted},
      {"waiting", s.waiting},
      {"send errors", s.sendErrors},
      {"lost in the socket before the emulator read them", s.socketDrops}};
  for (auto [what, n] : extras) {
    if (n > 0) line += format(", %llu %s", static_cast<unsigned long long>(n), what);
  }
  if (l.queued > 0) {
    line += format(", %llu queued (mean %.2f ms, max %.2f ms, peak %llu B)",
                   static_cast<unsigned long long>(l.queued),
                   ms(l.queueDelayTotalNs) / static_cast<double>(l.queued), ms(l.queueDelayMaxNs),
                   static_cast<unsigned long long>(l.peakBacklogBytes));
  }
  if (l.busyNs > 0 && elapsedNs > 0) {
    line += format(", link busy %.1f %%",
                   percent(static_cast<double>(l.busyNs) / static_cast<double>(elapsedNs)));
  }
  return line + "\n";
}

}  // namespace

std::string LinkReport::profile(const LinkProfile& p) {
  std::string text;
  if (p.rateMbps > 0) add(text, format("rate %g Mbit/s", p.rateMbps));
  if (p.delayNs > 0) add(text, format("delay %g ms", ms(p.delayNs)));
  if (p.queueBytes > 0) {
    add(text, format("queue %llu B", static_cast<unsigned long long>(p.queueBytes)));
  }
  if (p.queuePackets > 0) {
    add(text, format("queue %llu datagrams", static_cast<unsigned long long>(p.queuePackets)));
  }
  if (p.loss > 0) add(text, format("loss %g %%", percent(p.loss)));
  if (p.burst.enterBad > 0) {
    add(text, format("burst loss (enter %g %%, leave %g %%, loss %g %% bad, %g %% good)",
                     percent(p.burst.enterBad), percent(p.burst.leaveBad), percent(p.burst.lossBad),
                     percent(p.burst.lossGood)));
  }
  if (p.reorder > 0) {
    add(text, format("reorder %g %% by %g ms", percent(p.reorder), ms(p.reorderDelayNs)));
  }
  if (p.duplicate > 0) add(text, format("duplicate %g %%", percent(p.duplicate)));
  if (p.corrupt > 0) add(text, format("corrupt %g %%", percent(p.corrupt)));
  const Blackhole& b = p.blackhole;
  if (b.darkNs > 0) {
    add(text, b.lightNs > 0 ? format("blackhole %g ms dark / %g ms light from %g ms", ms(b.darkNs),
                                     ms(b.lightNs), ms(b.startNs))
                            : format("blackhole from %g ms on", ms(b.startNs)));
  }
  for (const TimeWindow& w : b.windows) {
    add(text, format("blackhole %g-%g ms", ms(w.fromNs), ms(w.untilNs)));
  }
  if (p.maxDatagram > 0) {
    add(text, format("datagrams over %llu B dropped from %g ms",
                     static_cast<unsigned long long>(p.maxDatagram), ms(p.maxDatagramFromNs)));
  }
  return text.empty() ? "no impairment" : text;
}

std::string LinkReport::counters(const EmulatorCounters& c) {
  std::string text =
      side("to server", c.toServer, c.elapsedNs) + side("to client", c.toClient, c.elapsedNs);
  text += format("emulator CPU %.2f s in %.2f s\n", static_cast<double>(c.cpuNs) / 1e9,
                 static_cast<double>(c.elapsedNs) / 1e9);
  if (c.foreign > 0) {
    text += format("%llu datagrams from other addresses than the client's ignored\n",
                   static_cast<unsigned long long>(c.foreign));
  }
  return text;
}

}  // namespace tavo::linkemu
