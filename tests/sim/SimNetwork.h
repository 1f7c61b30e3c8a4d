// A network in virtual time for two ends of a QUIC connection: the client
// and the server's connections (routed by connection id, as a listener
// does) joined by two LinkModels, one per direction, that decide each
// datagram's loss, delay, duplication and corruption. No sockets, threads,
// sleeps or clock reads: time moves from one event (a datagram's arrival, a
// session's deadline) to the next, so a run of hours takes the CPU time of
// its packets, and the same seed replays the same run: the links and the
// sessions draw from generators seeded from it, and every datagram's fate is
// folded into traceHash().
//
// Owns its connections; single thread.
#pragma once

#include <cstdint>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "Address.h"
#include "LinkModel.h"
#include "SimConnection.h"
#include "SimWorkload.h"

namespace tavo::test {

class SimNetwork {
 public:
  SimNetwork(const linkemu::LinkProfile& toServer, const linkemu::LinkProfile& toClient,
             uint64_t seed, const SimWorkload& workload);

  // Runs until the client and the connection the server accepted have both
  // closed, or until virtual time reaches limitNs. True when both closed.
  bool run(uint64_t limitNs);

  [[nodiscard]] uint64_t nowNs() const { return nowNs_; }
  SimConnection& client() { return *client_; }
  // The server connection its application took (onNewConnection), or null.
  SimConnection* accepted();
  [[nodiscard]] uint64_t traceHash() const { return trace_; }
  // The largest datagram either end sent.
  [[nodiscard]] size_t largestDatagram() const { return largest_; }
  [[nodiscard]] const linkemu::LinkCounters& toServerCounters() const {
    return toServer_.counters();
  }
  [[nodiscard]] const linkemu::LinkCounters& toClientCounters() const {
    return toClient_.counters();
  }
  // Events handled at one instant without time moving on, at most (a
  // session that keeps asking to be woken at once is stuck).
  static constexpr uint64_t kMaxEventsPerInstant = 1'000'000;
  [[nodiscard]] bool stuck() const { return stuck_; }

  static engine::Address clientAddress();
  static engine::Address serverAddress();

  // Called by the connections.
  void transmit(const SimConnection& from, const uint8_t* data, size_t length);
  void route(const std::string& cid, SimConnection* to);
  void unroute(const std::string& cid);
  [[nodiscard]] bool isClient(const SimConnection& c) const { return &c == client_.get(); }

 private:
  struct Delivery {
    uint64_t atNs;
    uint64_t order;  // ties at one instant go in the order they were sent
    bool toServer;
    std::vector<uint8_t> bytes;
    bool operator>(const Delivery& o) const {
      return atNs != o.atNs ? atNs > o.atNs : order > o.order;
    }
  };

  void deliverToServer(const std::vector<uint8_t>& bytes);
  void fold(uint64_t value);

  const SimWorkload workload_;
  const uint64_t seed_;
  linkemu::LinkModel toServer_;
  linkemu::LinkModel toClient_;
  std::unique_ptr<SimConnection> client_;
  std::vector<std::unique_ptr<SimConnection>> servers_;
  std::unordered_map<std::string, SimConnection*> routes_;
  std::priority_queue<Delivery, std::vector<Delivery>, std::greater<>> queue_;
  uint64_t nowNs_ = 0;
  uint64_t order_ = 0;
  uint64_t trace_ = 1469598103934665603ULL;  // FNV-1a offset basis
  bool stuck_ = false;
  size_t largest_ = 0;
};

}  // namespace tavo::test
