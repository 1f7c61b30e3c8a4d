// Where a session stands on resumption: the ticket a client resumes with,
// whether the handshake resumed, what became of early data, and the ticket
// a client makes for its application from each one the server sends.
//
// Owned by its Session; session thread only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ResumptionTicket.h"
#include "SessionStatistics.h"
#include "Status.h"

namespace tavo::engine {

class TlsSession;

class Resumption {
 public:
  // Where the early data of a resumed client stands (a server's: whether
  // it took the client's).
  enum class EarlyData : uint8_t {
    None,       // no ticket, or a full handshake
    Attempted,  // a client started with a ticket; the server has not said yet
    Accepted,
    Rejected,  // sent again in 1-RTT
  };

  // Client, before its start: InvalidParameter for bytes that are no ticket.
  Status setTicket(std::span<const uint8_t> bytes);
  // Client, at its start: drops a ticket issued for an ALPN id that alpns
  // does not offer (a full handshake then). Whether the ticket allows early
  // data, which the ClientHello then offers.
  bool offersEarlyData(const std::vector<std::string>& alpns);
  // Client, once TLS is set up: the ticket's session data goes to TLS and,
  // when it allows early data, its transport parameters to ngtcp2, before
  // the first packet. False on a ticket that cannot be used.
  bool apply(TlsSession& tls, ngtcp2_conn* conn);
  // The handshake is done: whether it resumed and whether the early data
  // was taken. True when a client's early data was refused, which the
  // caller must then send again.
  bool settle(const TlsSession& tls, bool server);
  // Client: the application's ticket for the session data TLS has just
  // taken, with the server's transport parameters; nothing when either is
  // missing or out of bounds.
  static std::optional<std::vector<uint8_t>> makeTicket(const TlsSession& tls, ngtcp2_conn* conn);

  [[nodiscard]] EarlyData earlyData() const { return earlyData_; }
  [[nodiscard]] bool resumed() const { return resumed_; }
  void fill(SessionStatistics* st) const;

 private:
  std::optional<ResumptionTicket> ticket_;  // a client's, until it starts
  bool resumed_ = false;
  EarlyData earlyData_ = EarlyData::None;
  bool attempted_ = false;  // the ClientHello offered a ticket
};

}  // namespace tavo::engine
