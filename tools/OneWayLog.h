// The one-way delays of one connection's stamped messages, by stream name,
// and the report the client asks for at the end of its run.
//
// The client and the server share CLOCK_MONOTONIC (one machine), so a
// message's delay is the time its last byte was read here less the send time
// in its stamp: what the server's application waited for it after the
// host's send(). The report is text, one stream at a time:
//   stream NAME COUNT P50_NS P99_NS MAX_NS
//   NUMBER SENT_NS DELAY_NS          (one line per message, in arrival order)
// and a last line "end". A message whose stamp lies in the future (a sender
// on another machine) counts with a delay of 0.
//
// Ownership: one per ServerConnection.
// Threads: the connection's worker thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "StampReader.h"

namespace tavo::server {

class OneWayLog {
 public:
  // The stream name that asks for the report; datagrams count under "dgrm".
  static constexpr const char* kReportStream = "rpt_";
  static constexpr const char* kDatagrams = "dgrm";

  // CLOCK_MONOTONIC in nanoseconds, as the stamps carry it.
  static uint64_t nowNs();

  void record(const std::string& stream, const std::vector<StampReader::Arrival>& arrivals);
  std::string report() const;

 private:
  std::map<std::string, std::vector<StampReader::Arrival>> arrivals_;
};

}  // namespace tavo::server
