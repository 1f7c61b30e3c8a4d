/*
 * Moves datagrams between the simulated client and server in virtual time. transmit offers each
 * datagram to its direction's link, folds the verdict into the trace hash and queues one delivery
 * per copy; run repeatedly takes the earliest delivery or connection deadline, advances the clock,
 * then wakes that connection or delivers. Datagrams to the server go by destination connection id
 * to a routed connection, and an unrouted long-header datagram makes a new server connection that
 * is kept only if it accepts the datagram as an Initial.
 */
#include "SimNetwork.h"

#include <arpa/inet.h>

#include <algorithm>
#include <span>

#include "ConnectionId.h"

namespace tavo::test {
namespace {

engine::Address ipv4(const char* text, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, text, &a.sin_addr);
  return engine::Address(reinterpret_cast<const sockaddr*>(&a), sizeof(a));
}

// Seeds of the parts of one run, all drawn from the run's seed.
uint64_t derive(uint64_t seed, uint64_t part) {
  // Distinct part numbers give each link, the client and every server connection unrelated seeds
  // drawn from one run seed.
  uint64_t z = seed + part * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

engine::Address SimNetwork::clientAddress() { return ipv4("10.0.0.1", 40000); }
engine::Address SimNetwork::serverAddress() { return ipv4("10.0.0.2", 443); }

SimNetwork::SimNetwork(const linkemu::LinkProfile& toServer, const linkemu::LinkProfile& toClient,
                       uint64_t seed, const SimWorkload& workload)
    : workload_(workload),
      seed_(seed),
      toServer_(toServer, derive(seed, 1)),
      toClient_(toClient, derive(seed, 2)),
      client_(std::make_unique<SimConnection>(*this, engine::Session::Role::Client, derive(seed, 3),
                                              workload)) {}

SimConnection* SimNetwork::accepted() {
  // Only a server connection whose application took it counts; one the server made but never took
  // is skipped.
  for (auto& s : servers_)
    if (s->record().newConnection) return s.get();
  return nullptr;
}

void SimNetwork::fold(uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    // Folds the value's eight bytes, lowest first, in FNV-1a fashion, so the trace depends on
    // every time, size and fate in order.
    trace_ ^= (value >> (8 * i)) & 0xff;
    trace_ *= 1099511628211ULL;
  }
}

void SimNetwork::transmit(const SimConnection& from, const uint8_t* data, size_t length) {
  const bool toServer = isClient(from);
  largest_ = std::max(largest_, length);
  std::vector<uint8_t> bytes(data, data + length);
  linkemu::LinkModel& link = toServer ? toServer_ : toClient_;
  const linkemu::Verdict v = link.offer(nowNs_, bytes);
  fold(nowNs_);
  fold(uint64_t(toServer) << 32 | length);
  fold(uint64_t(v.fate) << 8 | uint64_t(v.copies));
  fold(v.arrivalNs);
  // One delivery per copy the link returns; the copies share the arrival time and keep their send
  // order.
  for (int i = 0; i < v.copies; ++i) queue_.push({v.arrivalNs, order_++, toServer, bytes});
}

void SimNetwork::route(const std::string& cid, SimConnection* to) { routes_[cid] = to; }

void SimNetwork::unroute(const std::string& cid) { routes_.erase(cid); }

void SimNetwork::deliverToServer(const std::vector<uint8_t>& bytes) {
  ngtcp2_version_cid vc;
  // A datagram whose header doesn't parse is dropped.
  if (ngtcp2_pkt_decode_version_cid(&vc, bytes.data(), bytes.size(), engine::kConnectionIdLength) !=
      0)
    return;
  auto it = routes_.find(engine::connectionIdKey(vc.dcid, vc.dcidlen));
  if (it != routes_.end()) {
    it->second->receive(bytes, nowNs_);
    return;
  }
  if ((bytes[0] & 0x80) == 0) return;  // a short header for no connection here
  auto server = std::make_unique<SimConnection>(*this, engine::Session::Role::Server,
                                                derive(seed_, 4 + servers_.size()), workload_);
  // A refused datagram leaves no connection behind; an accepted one is kept and then receives the
  // same bytes.
  if (!server->accept(bytes, nowNs_)) return;
  servers_.push_back(std::move(server));
  servers_.back()->receive(bytes, nowNs_);
}

bool SimNetwork::run(uint64_t limitNs) {
  if (!client_->session().started()) client_->start(nowNs_);
  uint64_t sameInstant = 0;
  for (;;) {
    SimConnection* server = accepted();
    // Done once the client and the accepted server have closed; with no accepted server, the
    // client alone.
    if (client_->session().closed() && (server == nullptr || server->session().closed()))
      return true;
    // The earliest event: a delivery, or a connection's deadline (deliveries
    // first at one instant).
    uint64_t next = queue_.empty() ? UINT64_MAX : queue_.top().atNs;
    SimConnection* wake = nullptr;
    auto consider = [&](SimConnection* c) {
      const uint64_t d = c->deadline();
      // A strict < lets a delivery win a tie with a deadline, and among connections the client
      // comes first.
      if (d < next) {
        next = d;
        wake = c;
      }
    };
    consider(client_.get());
    for (auto& s : servers_) consider(s.get());
    if (next == UINT64_MAX || next > limitNs) return false;
    if (next > nowNs_) {
      nowNs_ = next;
      sameInstant = 0;
    } else if (++sameInstant > kMaxEventsPerInstant) {
      stuck_ = true;
      return false;
    }
    if (wake) {
      wake->wake(nowNs_);
      continue;
    }
    Delivery d = queue_.top();
    queue_.pop();
    if (d.toServer) {
      deliverToServer(d.bytes);
    } else {
      client_->receive(d.bytes, nowNs_);
    }
  }
}

}  // namespace tavo::test
