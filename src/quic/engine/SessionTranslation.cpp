#include "SessionTranslation.h"

#include <cstring>

namespace tavo::engine {

QUIC_STATUS SessionTranslation::status(Status s) {
  switch (s) {
    case Status::Success:
      return QUIC_STATUS_SUCCESS;
    case Status::InvalidParameter:
      return QUIC_STATUS_INVALID_PARAMETER;
    case Status::InvalidState:
      return QUIC_STATUS_INVALID_STATE;
    case Status::OutOfMemory:
      return QUIC_STATUS_OUT_OF_MEMORY;
    case Status::TlsError:
      return QUIC_STATUS_TLS_ERROR;
    case Status::InternalError:
      return QUIC_STATUS_INTERNAL_ERROR;
    case Status::Aborted:
      return QUIC_STATUS_ABORTED;
    case Status::Unreachable:
      return QUIC_STATUS_UNREACHABLE;
    case Status::ConnectionIdle:
      return QUIC_STATUS_CONNECTION_IDLE;
    case Status::ConnectionTimeout:
      return QUIC_STATUS_CONNECTION_TIMEOUT;
    case Status::ConnectionRefused:
      return QUIC_STATUS_CONNECTION_REFUSED;
    case Status::ProtocolError:
      return QUIC_STATUS_PROTOCOL_ERROR;
    case Status::UserCanceled:
      return QUIC_STATUS_USER_CANCELED;
    case Status::AlpnNegotiationFailure:
      return QUIC_STATUS_ALPN_NEG_FAILURE;
    case Status::HandshakeFailure:
      return QUIC_STATUS_HANDSHAKE_FAILURE;
    case Status::BadCertificate:
      return QUIC_STATUS_BAD_CERTIFICATE;
    case Status::CertExpired:
      return QUIC_STATUS_CERT_EXPIRED;
  }
  return QUIC_STATUS_INTERNAL_ERROR;  // not a Status
}

void SessionTranslation::statistics(const SessionStatistics& in, QUIC_STATISTICS* out) {
  memset(out, 0, sizeof(*out));
  out->HandshakeTimeUs = in.handshakeTimeUs;
  out->Rtt = in.rttUs;
  out->MinRtt = in.minRttUs;
  out->RttVariance = in.rttVarianceUs;
  out->CongestionWindow = in.congestionWindow;
  out->BytesInFlight = in.bytesInFlight;
  out->Send.TotalBytes = in.sentBytes;
  out->Send.TotalPackets = in.sentPackets;
  out->Send.SuspectedLostPackets = in.lostPackets;
  out->Send.CongestionCount = in.congestionEvents;
  out->Recv.TotalBytes = in.receivedBytes;
  out->Recv.TotalPackets = in.receivedPackets;
  out->ResumptionAttempted = in.resumptionAttempted ? 1 : 0;
  out->ResumptionSucceeded = in.resumptionSucceeded ? 1 : 0;
  out->EarlyDataAccepted = in.earlyDataAccepted ? 1 : 0;
  out->EarlyDataRejected = in.earlyDataRejected ? 1 : 0;
  out->EarlyStreamBytesReceived = in.earlyStreamBytesReceived;
}

CongestionControl SessionTranslation::congestionControl(
    QUIC_CONGESTION_CONTROL_ALGORITHM algorithm) {
  switch (algorithm) {
    case QUIC_CONGESTION_CONTROL_ALGORITHM_BBR:
      return CongestionControl::Bbr;
    case QUIC_CONGESTION_CONTROL_ALGORITHM_RENO:
      return CongestionControl::Reno;
    case QUIC_CONGESTION_CONTROL_ALGORITHM_BBR2:
      return CongestionControl::Bbr2;
    default:
      return CongestionControl::Cubic;
  }
}

QUIC_DATAGRAM_SEND_STATE SessionTranslation::datagramState(DatagramSendState state) {
  switch (state) {
    case DatagramSendState::Sent:
      return QUIC_DATAGRAM_SEND_SENT;
    case DatagramSendState::LostDiscarded:
      return QUIC_DATAGRAM_SEND_LOST_DISCARDED;
    case DatagramSendState::Acknowledged:
      return QUIC_DATAGRAM_SEND_ACKNOWLEDGED;
    case DatagramSendState::Canceled:
      return QUIC_DATAGRAM_SEND_CANCELED;
  }
  return QUIC_DATAGRAM_SEND_UNKNOWN;  // not a DatagramSendState
}

StreamShutdown SessionTranslation::streamShutdown(QUIC_STREAM_SHUTDOWN_FLAGS flags) {
  const bool immediate = (flags & QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE) != 0;
  StreamShutdown how;
  how.graceful = (flags & QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL) != 0;
  how.abortSend = immediate || (flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND) != 0;
  how.abortReceive = immediate || (flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE) != 0;
  return how;
}

}  // namespace tavo::engine
