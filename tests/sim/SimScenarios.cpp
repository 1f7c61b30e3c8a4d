/*
 * Builds the simulator's scenarios and judges each run. `interopScenarios` assembles the fixed
 * fault table from small helpers, and `randomScenario` draws a link and a workload from a seed.
 * `runScenario` builds a `SimNetwork`, runs it to the scenario's limit, copies the end state into
 * a `SimOutcome`, and composes `failure` from the checks. Each check returns an empty string when
 * it finds nothing, or appends problems that each end in "; ". So `failure` stays empty only when
 * every check that applies found nothing. `checkData` and the datagram-size check apply to every
 * run, while `scenario.expect` picks which check of the end follows.
 */
#include "SimScenarios.h"

#include <sstream>

#include "LinkRandom.h"
#include "SimNetwork.h"

namespace tavo::test {
namespace {

using linkemu::LinkProfile;

// The queue defaults to 512 KiB. All other `LinkProfile` fields keep their defaults, so a fault
// must be set on the returned copy.
LinkProfile path(double mbps, uint64_t oneWayNs, uint64_t queueBytes = 512 * 1024) {
  LinkProfile p;
  p.rateMbps = mbps;
  p.delayNs = oneWayNs;
  p.queueBytes = queueBytes;
  return p;
}

// With a Sink reply the server sends nothing back, so `checkData` expects 0 bytes on each client
// stream.
SimWorkload upload(uint64_t bytes, int streams = 1) {
  SimWorkload w;
  w.streams = streams;
  w.bytesPerStream = bytes;
  w.reply = SimWorkload::Reply::Sink;
  return w;
}

// Same as `upload`, except that the server returns each stream, so the client must receive
// `bytesPerStream` back.
SimWorkload echo(uint64_t bytes, int streams = 1) {
  SimWorkload w = upload(bytes, streams);
  w.reply = SimWorkload::Reply::Echo;
  return w;
}

// Both directions get the same profile; scenarios that need asymmetric directions set `toClient`
// afterwards.
SimScenario scenario(std::string name, LinkProfile both, SimWorkload workload) {
  SimScenario s;
  s.name = std::move(name);
  s.toServer = both;
  s.toClient = both;
  s.workload = workload;
  return s;
}

// What a stream's receiver got, against what was sent on it.
std::string checkReceived(const SimStream& s, uint64_t expected, const char* side) {
  // Each problem is appended independently. The length check runs only once a FIN arrived, so a
  // stream cut short without a FIN passes here and is left to the checks of the end.
  std::ostringstream out;
  if (s.outOfOrder) out << side << " stream " << s.number << ": bytes out of order; ";
  if (s.mismatchAt != UINT64_MAX)
    out << side << " stream " << s.number << ": wrong byte at offset " << s.mismatchAt << "; ";
  if (s.peerFin && s.received != expected)
    out << side << " stream " << s.number << ": FIN after " << s.received << " of " << expected
        << " bytes; ";
  return out.str();
}

// The data checks that hold whatever the end: nothing wrong was delivered,
// and no stream ended as complete with bytes missing.
std::string checkData(SimNetwork& net, const SimWorkload& w) {
  // The client expects its bytes back only when echoing, and 0 otherwise; the server expects
  // `bytesPerStream`. Server streams are checked only when a connection was accepted.
  std::string problems;
  const bool echoing = w.reply == SimWorkload::Reply::Echo;
  for (const auto& s : net.client().streams())
    problems += checkReceived(*s, echoing ? w.bytesPerStream : 0, "client");
  if (SimConnection* server = net.accepted()) {
    for (const auto& s : server->streams())
      problems += checkReceived(*s, w.bytesPerStream, "server");
  }
  return problems;
}

// Lists every shortfall from a complete transfer, so one run can report several. A scheduled
// abort, stop or early close counts as a shortfall, so such runs can pass only under
// `TransferOrFailure`, through `checkReportedFailure`.
std::string checkTransfer(SimNetwork& net, const SimWorkload& w) {
  std::ostringstream out;
  SimConnection& client = net.client();
  SimConnection* server = net.accepted();
  if (!client.record().connected) out << "the client never connected; ";
  if (server == nullptr) out << "the server accepted no connection; ";
  if (client.record().transportShutdown)
    out << "the client's transport ended it (status " << int(client.record().transportStatus)
        << "); ";
  if (!client.streamsDone()) out << "not every client stream finished; ";
  int done = 0;
  for (const auto& s : client.streams()) {
    if (!s->sendGraceful) out << "client stream " << s->number << " ended without its FIN acked; ";
    if (!s->peerFin) out << "client stream " << s->number << " got no FIN; ";
    done += s->shutdownComplete ? 1 : 0;
  }
  if (w.clientAborts >= 0 || w.serverStops >= 0 || client.closedEarly())
    out << "the application cut the transfer short; ";
  if (done != w.streams) out << done << " of " << w.streams << " client streams done; ";
  if (server) {
    int served = 0;
    for (const auto& s : server->streams()) {
      if (!s->peerFin) out << "server stream " << s->number << " got no FIN; ";
      // A stream counts as served only with both a FIN and exactly `bytesPerStream` bytes; a FIN
      // after fewer bytes does not count.
      served += s->peerFin && s->received == w.bytesPerStream ? 1 : 0;
    }
    if (served != w.streams)
      out << served << " of " << w.streams << " streams reached the server; ";
    // The client's CONNECTION_CLOSE goes once; when the path loses it, the
    // server ends at its idle time-out instead.
    // Before the handshake is confirmed the close comes as a transport error
    // (APPLICATION_ERROR).
    const auto& r = server->record();
    const bool byClient = r.peerShutdown || (r.transportShutdown &&
                                             r.transportStatus == engine::Status::UserCanceled);
    const bool idle = r.transportShutdown && r.transportStatus == engine::Status::ConnectionIdle;
    if (!byClient && !idle) out << "the server's end was not the client's close; ";
  }
  return out.str();
}

// Both ends must have been told of `ConnectionIdle` by their transport and have completed their
// shutdown. With no accepted connection only the client is checked.
std::string checkIdleClose(SimNetwork& net) {
  std::ostringstream out;
  for (SimConnection* c : {&net.client(), net.accepted()}) {
    if (c == nullptr) continue;
    const char* side = c == &net.client() ? "client" : "server";
    const auto& r = c->record();
    if (!r.transportShutdown || r.transportStatus != engine::Status::ConnectionIdle)
      out << "the " << side << " was not told of the idle time-out; ";
    if (!r.complete) out << "the " << side << " never completed its shutdown; ";
  }
  return out.str();
}

// The client must have completed its shutdown and learned of its end from its transport, from its
// peer or from its own application's close. The server, if any, need only have completed its
// shutdown.
std::string checkReportedFailure(SimNetwork& net) {
  std::ostringstream out;
  const auto& client = net.client().record();
  if (!client.complete) out << "the client never completed its shutdown; ";
  if (!client.transportShutdown && !client.peerShutdown && !net.client().closedByApplication())
    out << "the client's end was not reported; ";
  if (SimConnection* server = net.accepted()) {
    if (!server->record().complete) out << "the server never completed its shutdown; ";
  }
  return out.str();
}

}  // namespace

// Row order is relied on by tests that index this table: row 0 is the lossy handshake, row 2
// combines loss, reordering and duplication. Each row restarts from `lan`, so one row's faults
// never leak into the next.
std::vector<SimScenario> interopScenarios() {
  std::vector<SimScenario> table;
  const LinkProfile lan = path(100, 10 * kMs);

  LinkProfile p = lan;
  p.loss = 0.30;
  // With 30 % loss each way the handshake needs many retransmissions, so a 1,000-byte echo is
  // enough to show the connection came up.
  SimScenario handshake = scenario("HandshakeWith30PercentLossEachWay", p, echo(1000));
  table.push_back(handshake);

  p = lan;
  p.loss = 0.02;
  table.push_back(scenario("TenMegabytesWith2PercentLoss", p, upload(10'000'000)));

  p = lan;
  p.loss = 0.05;
  p.reorder = 0.05;
  p.reorderDelayNs = 5 * kMs;
  p.duplicate = 0.05;
  table.push_back(
      scenario("TenMegabytesWith5PercentLossReorderingAndDuplication", p, upload(10'000'000)));

  p = lan;
  p.corrupt = 0.01;
  table.push_back(scenario("OnePercentOfDatagramsCorrupted", p, echo(2'000'000)));

  p = path(20, 10 * kMs);
  p.blackhole.windows.push_back({1 * kSec, 6 * kSec});
  SimScenario dark = scenario("FiveSecondsDarkDuringATransfer", p, upload(4'000'000));
  // The path is dark from 1 s to 6 s, 5 s in all. The 8 s stall bound leaves 3 s to probe and
  // resume afterwards.
  dark.maxStallNs = 8 * kSec;
  table.push_back(dark);

  table.push_back(scenario("TwoThousandStreamsOpenedAndFinished", lan, echo(1000, 2000)));

  SimScenario longRtt =
      scenario("FiveHundredMillisecondRoundTrip", path(20, 250 * kMs, 4 << 20), upload(2'000'000));
  table.push_back(longRtt);

  // From 200 ms on (the handshake takes two round trips, 40 ms), no
  // datagram over 1,200 bytes passes, well before the 1.6 s transfer ends.
  p = path(10, 10 * kMs);
  p.maxDatagram = 1200;
  p.maxDatagramFromNs = 200 * kMs;
  SimScenario pmtu = scenario("PathMtuBlackHoleAfterTheHandshake", p, upload(2'000'000));
  pmtu.maxStallNs = 5 * kSec;
  table.push_back(pmtu);

  p = lan;
  p.blackhole.darkNs = 1;  // dark for good from startNs
  p.blackhole.startNs = 1 * kSec;
  SimWorkload held = upload(100'000'000);
  held.idleTimeoutMs = 5000;
  SimScenario dead = scenario("PathDeadLongerThanTheIdleTimeout", p, held);
  // 100 MB at 100 Mbit/s would take about 8 s, but the path goes dark for good at 1 s. The upload
  // is therefore still running, and the 5 s idle time-out must end both sides well inside the 60 s
  // limit.
  dead.expect = SimScenario::Expect::IdleClose;
  dead.limitNs = 60 * kSec;
  table.push_back(dead);

  p = path(10, 10 * kMs);
  p.blackhole.startNs = 1 * kSec;
  p.blackhole.darkNs = 5 * kSec;
  p.blackhole.lightNs = 2 * kSec;
  SimScenario flapping = scenario("FlappingPathFiveDarkTwoLight", p, upload(6'000'000));
  // 6 MB at 10 Mbit/s needs about 4.8 s of light, spread over 2 s light spells between 5 s dark
  // ones, hence the 300 s limit.
  flapping.limitNs = 300 * kSec;
  // Dark for 5 s at most: a connection that probes often enough sees the
  // next light spell.
  flapping.maxStallNs = 8 * kSec;
  table.push_back(flapping);
  return table;
}

SimScenario randomScenario(uint64_t seed) {
  // Every draw below comes from this one generator in a fixed order. Adding, removing or
  // reordering a draw shifts all later draws and changes the scenario of every seed.
  linkemu::LinkRandom r(seed ^ 0x5157ULL);
  auto chance = [&](double p) { return r.unit() < p; };
  auto between = [&](double lo, double hi) { return lo + (hi - lo) * r.unit(); };
  LinkProfile p;
  p.rateMbps = chance(0.7) ? between(2, 200) : 0;
  // The delay is truncated to whole milliseconds before scaling.
  p.delayNs = uint64_t(between(0, 100)) * kMs;
  p.queueBytes = chance(0.8) ? uint64_t(between(16, 1024)) * 1024 : 0;
  if (chance(0.6)) p.loss = between(0, 0.15);
  if (chance(0.2)) {
    p.burst.enterBad = between(0.005, 0.05);
    p.burst.leaveBad = between(0.2, 0.6);
    p.burst.lossGood = 0;
    p.burst.lossBad = between(0.5, 1);
  }
  if (chance(0.3)) {
    p.reorder = between(0, 0.2);
    p.reorderDelayNs = uint64_t(between(1, 30)) * kMs;
  }
  if (chance(0.3)) p.duplicate = between(0, 0.1);
  if (chance(0.3)) p.corrupt = between(0, 0.05);
  // The dark window starts within the first 3 s and lasts 0.2 s to 4 s. Because `back` copies `p`,
  // the same window darkens both directions.
  if (chance(0.15)) {
    const uint64_t from = uint64_t(between(0, 3000)) * kMs;
    p.blackhole.windows.push_back({from, from + uint64_t(between(200, 4000)) * kMs});
  }
  if (chance(0.15)) {
    p.maxDatagram = 1200;
    p.maxDatagramFromNs = uint64_t(between(0, 2000)) * kMs;
  }
  // Copied after every link draw, so the way back shares all faults with the way there; only its
  // loss may be redrawn below.
  LinkProfile back = p;
  // The way back differs a little: its own loss share.
  if (chance(0.5)) back.loss = chance(0.5) ? 0 : between(0, 0.1);

  // The byte count of 0 is only a placeholder for the helpers; the stream count and size are drawn
  // next.
  SimWorkload w = chance(0.5) ? echo(0) : upload(0);
  // Truncation gives 0 to 11 streams. With 0 streams, no abort or stop is drawn below.
  w.streams = int(between(0, 12));
  w.bytesPerStream = chance(0.3) ? uint64_t(between(0, 2000)) : uint64_t(between(1000, 200'000));
  // Now and then the application does its part: an aborted stream, a stream
  // the server stops, a connection closed mid-way.
  if (w.streams > 0 && chance(0.15)) w.clientAborts = int(between(0, w.streams));
  if (w.streams > 0 && chance(0.15)) w.serverStops = int(between(0, w.streams));
  if (chance(0.1)) w.clientClosesAtNs = uint64_t(between(1, 3000)) * kMs;
  SimScenario s;
  s.name = "random";
  s.toServer = p;
  s.toClient = back;
  s.workload = w;
  s.expect = SimScenario::Expect::TransferOrFailure;
  s.limitNs = 300 * kSec;
  return s;
}

SimOutcome runScenario(const SimScenario& scenario, uint64_t seed) {
  // The seed goes to the network, so loss and the other random link events replay exactly. `run`
  // returns whether the connection ended within `limitNs`.
  SimNetwork net(scenario.toServer, scenario.toClient, seed, scenario.workload);
  const bool closed = net.run(scenario.limitNs);
  SimOutcome outcome;
  outcome.trace = net.traceHash();
  outcome.endNs = net.nowNs();
  SimConnection* server = net.accepted();
  // Statistics are read from each session after the run; the server's exist only if a connection
  // was accepted.
  outcome.clientStats = net.client().session().statistics();
  if (server) outcome.serverStats = server->session().statistics();
  outcome.resumed = net.client().record().resumed;
  outcome.clientConnectedNs = net.client().record().connectedAtNs;
  outcome.ticket = net.client().record().ticket;
  for (const auto& s : net.client().streams()) outcome.clientCanceledSends += s->canceled;
  outcome.longestStallNs =
      server ? std::max(server->record().longestStallNs, net.client().record().longestStallNs)
             : net.client().record().longestStallNs;
  if (server) {
    // Sized by the workload's stream count: server streams with a larger number are ignored, and
    // streams the server never saw stay 0.
    outcome.serverDoneNs.resize(size_t(scenario.workload.streams));
    for (const auto& s : server->streams())
      if (s->number < outcome.serverDoneNs.size())
        outcome.serverDoneNs[s->number] = s->lastReceiveNs;
  }
  std::string failure;
  if (net.stuck()) failure += "a session kept asking to be woken at the same instant; ";
  if (!closed) failure += "the connection did not end within the run's time; ";
  outcome.largestDatagram = net.largestDatagram();
  if (outcome.largestDatagram > kMaxUdpPayload) {
    failure += "a datagram of " + std::to_string(outcome.largestDatagram) +
               " bytes, more than an Ethernet path carries; ";
  }
  failure += checkData(net, scenario.workload);
  const std::string transfer = checkTransfer(net, scenario.workload);
  // Computed whatever `expect` is, so the random test can count full transfers even when a
  // reported failure was acceptable.
  outcome.transferred = closed && transfer.empty();
  switch (scenario.expect) {
    case SimScenario::Expect::Transfer:
      failure += transfer;
      break;
    case SimScenario::Expect::TransferOrFailure:
      // A run that transferred everything adds nothing here; one that did not must have ended in a
      // way both ends were told of.
      if (!outcome.transferred) failure += checkReportedFailure(net);
      break;
    case SimScenario::Expect::IdleClose:
      failure += checkIdleClose(net);
      break;
  }
  // A `maxStallNs` of 0 disables this check.
  if (scenario.maxStallNs != 0 && outcome.longestStallNs > scenario.maxStallNs) {
    std::ostringstream out;
    out << "data stalled for " << outcome.longestStallNs / kMs << " ms; ";
    failure += out.str();
  }
  outcome.failure = failure;
  return outcome;
}

}  // namespace tavo::test
