#include "client/TicketOffer.h"

#include <optional>

namespace quicclient::client {

void TicketOffer::set(std::shared_ptr<SessionTicketStore> store, std::string key) {
  tickets = std::move(store);
  ticketKey = std::move(key);
}

void TicketOffer::offer(const QUIC_API_TABLE* api, HQUIC connection, const TaggedLog& log,
                        const quic::quicutils::Helpers& names) {
  if (!tickets) return;
  const std::optional<SessionTicketStore::Ticket> ticket = tickets->find(ticketKey);
  if (!ticket) return;
  const QUIC_STATUS status = api->SetParam(connection, QUIC_PARAM_CONN_RESUMPTION_TICKET,
                                           static_cast<uint32_t>(ticket->size()), ticket->data());
  if (QUIC_FAILED(status)) {
    // A ticket from an older file or another engine version: a full
    // handshake this time, and the server's next ticket replaces it.
    log.warning("Stored session ticket for %s not usable (%s); connecting without it [ %d ]",
                ticketKey.c_str(), names.statusName(status), __LINE__);
    tickets->forget(ticketKey);
    return;
  }
  ticketOffered.store(true);
}

void TicketOffer::keep(const uint8_t* ticket, uint32_t length) {
  if (tickets) tickets->put(ticketKey, SessionTicketStore::Ticket(ticket, ticket + length));
}

void TicketOffer::handshakeFailed(const std::string& why, const TaggedLog& log) {
  if (!ticketOffered.load() || resumptionFailed.exchange(true)) return;
  // Whatever the cause (a server that refuses the offer, a ticket from
  // before a server's restart, a path that lost the first flight), the same
  // ticket must not lock the client out: the next attempt goes in full.
  if (tickets->forgetFailed(ticketKey)) {
    log.warning(
        "Resumed handshake with %s failed (%s); its session ticket is dropped and the next "
        "connection does a full handshake [ %d ]",
        ticketKey.substr(0, ticketKey.find('|')).c_str(), why.c_str(), __LINE__);
  }
}

}  // namespace quicclient::client
