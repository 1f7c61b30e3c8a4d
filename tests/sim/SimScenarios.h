// Runs of the simulator with what each must end in: the fault scenarios of
// the QUIC interop suite as a table, mixed random conditions drawn from a
// seed, and the check of a run's end (every transfer byte-exact, or a clean,
// reported failure; never a hang).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "LinkProfile.h"
#include "SessionStatistics.h"
#include "SimWorkload.h"

namespace tavo::test {

inline constexpr uint64_t kMs = 1'000'000;
inline constexpr uint64_t kSec = 1'000'000'000;

struct SimScenario {
  enum class Expect : uint8_t {
    Transfer,           // every stream done byte-exact, then a clean close
    TransferOrFailure,  // that, or a failure both ends were told of
    IdleClose,          // both ends learn of the dead path (idle time-out)
  };

  std::string name;
  linkemu::LinkProfile toServer;
  linkemu::LinkProfile toClient;
  SimWorkload workload;
  Expect expect = Expect::Transfer;
  uint64_t limitNs = 120 * kSec;  // virtual time
  // When not 0: the receiving side never waits longer than this for data
  // once it has started to flow.
  uint64_t maxStallNs = 0;
};

struct SimOutcome {
  std::string failure;  // empty when the run ended as expected
  uint64_t trace = 0;   // the run's fingerprint: same seed, same trace
  uint64_t endNs = 0;   // virtual time at the end
  uint64_t longestStallNs = 0;
  bool transferred = false;    // every stream done byte-exact
  size_t largestDatagram = 0;  // sent by either end
  // When the server received the last bytes of each client stream, by
  // stream number.
  std::vector<uint64_t> serverDoneNs;
  // What each end's session reported at the end (the server's: the
  // connection it accepted, if any), and the client's latest ticket.
  engine::SessionStatistics clientStats;
  engine::SessionStatistics serverStats;
  bool resumed = false;
  uint64_t clientConnectedNs = 0;  // when the client's handshake was done; 0: never
  std::vector<uint8_t> ticket;
  int clientCanceledSends = 0;  // SendComplete canceled on the client's streams
};

// The most UDP payload a datagram of either end may carry: what an Ethernet
// path takes, whatever the simulated link would.
inline constexpr size_t kMaxUdpPayload = 1452;

// The interop faults, each a row: loss, reordering, corruption, blackholes,
// many streams, long RTT, a PMTU black hole, a dead and a flapping path.
std::vector<SimScenario> interopScenarios();
// Mixed conditions (loss, bursts, reordering, duplication, corruption, rate,
// delay, a dark spell, a datagram limit) and a workload, all from seed.
SimScenario randomScenario(uint64_t seed);
SimOutcome runScenario(const SimScenario& scenario, uint64_t seed);

}  // namespace tavo::test
