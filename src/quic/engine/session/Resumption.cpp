/*
 * A client calls setTicket() before its start, offersEarlyData() at the start, apply() once TLS is
 * set up, and settle() after the handshake; a server only calls settle(). makeTicket() builds
 * ticket bytes from TLS session data and the peer's transport parameters. fill() reports the
 * outcome into the session statistics.
 */
#include "Resumption.h"

#include <algorithm>

#include "TlsSession.h"

namespace tavo::engine {

Status Resumption::setTicket(std::span<const uint8_t> bytes) {
  std::optional<ResumptionTicket> t = ResumptionTicket::decode(bytes);
  if (!t) return Status::InvalidParameter;
  ticket_ = std::move(t);
  return Status::Success;
}

bool Resumption::offersEarlyData(const std::vector<std::string>& alpns) {
  // A ticket whose ALPN is not offered is dropped, so neither early data nor apply() uses it.
  if (ticket_ && std::find(alpns.begin(), alpns.end(), ticket_->alpn) == alpns.end())
    ticket_.reset();
  return ticket_ && ticket_->earlyData;
}

bool Resumption::apply(TlsSession& tls, ngtcp2_conn* conn) {
  if (!ticket_) return true;
  // The ticket is moved out and cleared, so it is applied once only.
  const ResumptionTicket ticket = std::move(*ticket_);
  ticket_.reset();
  if (!ticket.earlyData) {
    // The session resumes in 1-RTT; nothing is sent before the handshake.
    attempted_ = tls.resumeWith(ticket.tlsData);
    return true;
  }
  ngtcp2_transport_params params;
  // Only transport parameters that fail to decode return false; TLS refusing the session data
  // still returns true, with a full handshake.
  if (ngtcp2_decode_transport_params(&params, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                     ticket.transportParams.data(),
                                     ticket.transportParams.size()) != 0)
    return false;
  // Stale session data (a ticket past its lifetime) is refused here or
  // ignored by the server; either way the handshake goes on in full.
  if (!tls.resumeWith(ticket.tlsData)) return true;
  attempted_ = true;
  ngtcp2_conn_set_early_remote_transport_params(conn, &params);
  earlyData_ = EarlyData::Attempted;
  return true;
}

bool Resumption::settle(const TlsSession& tls, bool server) {
  resumed_ = tls.resumed();
  if (server) {
    // A server never records Rejected: it stays None unless it accepted.
    if (tls.earlyDataAccepted()) earlyData_ = EarlyData::Accepted;
    return false;
  }
  if (earlyData_ != EarlyData::Attempted) return false;
  earlyData_ = tls.earlyDataAccepted() ? EarlyData::Accepted : EarlyData::Rejected;
  return earlyData_ == EarlyData::Rejected;
}

std::optional<std::vector<uint8_t>> Resumption::makeTicket(const TlsSession& tls,
                                                           ngtcp2_conn* conn) {
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn);
  if (peer == nullptr) return std::nullopt;
  ResumptionTicket t;
  t.alpn = tls.negotiatedAlpn();
  t.earlyData = tls.ticketAllowsEarlyData();
  t.tlsData = tls.sessionData();
  // The buffer is sized to the limit decode() accepts; n is the encoded length, and 0 or less
  // means it failed. It is trimmed at the resize below.
  t.transportParams.resize(ResumptionTicket::kMaxTransportParams);
  const ngtcp2_ssize n =
      ngtcp2_encode_transport_params(t.transportParams.data(), t.transportParams.size(),
                                     NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, peer);
  // Empty or oversized TLS data and an empty ALPN are refused, since decode() would reject such a
  // ticket.
  if (n <= 0 || t.tlsData.empty() || t.tlsData.size() > ResumptionTicket::kMaxTlsData ||
      t.alpn.empty())
    return std::nullopt;
  t.transportParams.resize(size_t(n));
  return t.encode();
}

void Resumption::fill(SessionStatistics* st) const {
  // A resumed handshake counts as attempted even when attempted_ was never set, as on a server.
  st->resumptionAttempted = attempted_ || resumed_;
  st->resumptionSucceeded = resumed_;
  st->earlyDataAccepted = earlyData_ == EarlyData::Accepted;
  st->earlyDataRejected = earlyData_ == EarlyData::Rejected;
}

}  // namespace tavo::engine
