// One connection's part in session resumption: the ticket kept for its
// server is offered to the engine before the start, each ticket the server
// sends is kept, and a resumed handshake that failed drops the ticket it
// offered, so that the next attempt goes in full.
//
// Ownership: a member of its connection; the store is shared by the client's
// connections.
// Threads: set() before the connection starts; offer() on the thread that
// starts it; keep() and handshakeFailed() on the connection's engine worker;
// failed() from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "client/SessionTicketStore.h"
#include "client/TaggedLog.h"
#include "quic/engine/QuicApi.h"
#include "quic/quicutils/Helpers.h"

namespace quicclient::client {

class TicketOffer {
 public:
  // Where the server's ticket is kept, under key. Null: no resumption.
  void set(std::shared_ptr<SessionTicketStore> store, std::string key);
  // Hands the stored ticket to the engine for connection; one it refuses
  // is dropped (logged at WARN) and the connection starts without.
  void offer(const QUIC_API_TABLE* api, HQUIC connection, const TaggedLog& log,
             const quic::quicutils::Helpers& names);
  // The server sent a new ticket.
  void keep(const uint8_t* ticket, uint32_t length);
  // The connection ends before its handshake completed: a ticket it offered
  // is dropped (logged at WARN once per server).
  void handshakeFailed(const std::string& why, const TaggedLog& log);
  // A ticket was offered and the handshake with it failed.
  bool failed() const { return resumptionFailed.load(); }

 private:
  std::shared_ptr<SessionTicketStore> tickets;
  std::string ticketKey;
  std::atomic<bool> ticketOffered{false};
  std::atomic<bool> resumptionFailed{false};
};

}  // namespace quicclient::client
