// Text for people: a profile in one line, and the emulator's counters as one
// line per direction. Threads: stateless.
#pragma once

#include <string>

#include "LinkEmulator.h"

namespace tavo::linkemu {

class LinkReport {
 public:
  // "rate 100 Mbit/s, delay 10 ms, queue 250000 B, loss 0.5 %" or "no impairment".
  static std::string profile(const LinkProfile& profile);
  // "to server: 1200 in (1.4 MB), 1180 out, dropped 20 (random loss 20), ..." then the
  // same for the other direction, each line ending in a newline.
  static std::string counters(const EmulatorCounters& counters);
};

}  // namespace tavo::linkemu
