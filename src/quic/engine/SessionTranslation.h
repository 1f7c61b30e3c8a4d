// The session speaks its own terms (Status, SessionStatistics,
// CongestionControl, StreamShutdown ...) and knows nothing of the API's;
// these turn one into the other where a handle meets its session. The events
// themselves are built by the handles that deliver them (Connection,
// Stream). Stateless; any thread.
#pragma once

#include "ConnectionEvent.h"
#include "QuicApi.h"
#include "SessionStatistics.h"
#include "SessionStream.h"
#include "Status.h"
#include "TransportSettings.h"

namespace tavo::engine {

class SessionTranslation {
 public:
  static QUIC_STATUS status(Status s);
  // Fills every field of *out: those the session has no figure for are 0.
  static void statistics(const SessionStatistics& in, QUIC_STATISTICS* out);
  // Cubic for a value the session has no controller for; the API layer
  // refuses values past the last one before they come here.
  static CongestionControl congestionControl(QUIC_CONGESTION_CONTROL_ALGORITHM algorithm);
  static QUIC_DATAGRAM_SEND_STATE datagramState(DatagramSendState state);
  // IMMEDIATE aborts both directions, as ABORT does.
  static StreamShutdown streamShutdown(QUIC_STREAM_SHUTDOWN_FLAGS flags);
};

}  // namespace tavo::engine
