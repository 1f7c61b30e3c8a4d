#include "TransportSetup.h"

#include <algorithm>

#include "DatagramChannel.h"
#include "PacketBatch.h"

namespace tavo::engine {

void TransportSetup::fillSettings(const TransportSettings& t, uint64_t nowNs, Random& random,
                                  ngtcp2_settings* s) {
  ngtcp2_settings_default(s);
  s->initial_ts = nowNs;
  s->rand_ctx.native_handle = &random;
  s->initial_rtt = uint64_t(t.initialRttMs) * NGTCP2_MILLISECONDS;
  s->handshake_timeout = t.handshakeIdleTimeoutMs * NGTCP2_MILLISECONDS;
  switch (t.congestionControl) {
    case CongestionControl::Bbr:
      s->cc_algo = NGTCP2_CC_ALGO_BBR;
      break;
    case CongestionControl::Reno:
      s->cc_algo = NGTCP2_CC_ALGO_RENO;
      break;
    case CongestionControl::Bbr2:
      s->cc_algo = NGTCP2_CC_ALGO_BBR2;
      break;
    case CongestionControl::Cubic:
      s->cc_algo = NGTCP2_CC_ALGO_CUBIC;
  }
  // Auto-tuning grows the windows from the initial values up to these.
  s->max_stream_window = uint64_t(t.streamRecvWindow) * 4;
  s->max_window = uint64_t(t.connFlowControlWindow) * 4;
  // Path MTU discovery probes no larger than this either.
  s->max_tx_udp_payload_size = PacketBatch::kMaxPacketSize;
}

void TransportSetup::fillParams(const TransportSettings& t, ngtcp2_transport_params* p) {
  ngtcp2_transport_params_default(p);
  p->initial_max_stream_data_bidi_local = t.streamRecvWindow;
  p->initial_max_stream_data_bidi_remote = t.streamRecvWindow;
  p->initial_max_stream_data_uni = t.streamRecvWindow;
  p->initial_max_data = t.connFlowControlWindow;
  p->initial_max_streams_bidi = t.peerBidiStreamCount;
  p->initial_max_streams_uni = t.peerUnidiStreamCount;
  p->max_idle_timeout = t.idleTimeoutMs * NGTCP2_MILLISECONDS;
  p->max_ack_delay = uint64_t(t.maxAckDelayMs) * NGTCP2_MILLISECONDS;
  p->active_connection_id_limit = 7;
  if (t.datagramReceive) p->max_datagram_frame_size = DatagramChannel::kMaxFrameSize;
}

}  // namespace tavo::engine
