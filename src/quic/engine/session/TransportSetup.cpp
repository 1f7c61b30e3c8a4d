/*
 * Turns a session's TransportSettings into ngtcp2's settings and transport parameters, and clears
 * the callback table before setting the ngtcp2_crypto callbacks for client or server. Millisecond
 * fields become ngtcp2's nanosecond durations. Each flow-control window is announced as the
 * initial limit, and four times its size becomes the auto-tuning ceiling.
 */
#include "TransportSetup.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>

#include "DatagramChannel.h"
#include "PacketBatch.h"

namespace tavo::engine {

void TransportSetup::fillCryptoCallbacks(bool server, ngtcp2_callbacks* cb) {
  // Every callback not set below stays null until the session assigns its own.
  memset(cb, 0, sizeof(*cb));
  if (server) {
    cb->recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb->client_initial = ngtcp2_crypto_client_initial_cb;
    cb->recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb->recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb->encrypt = ngtcp2_crypto_encrypt_cb;
  cb->decrypt = ngtcp2_crypto_decrypt_cb;
  cb->hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb->update_key = ngtcp2_crypto_update_key_cb;
  cb->delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb->delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb->version_negotiation = ngtcp2_crypto_version_negotiation_cb;
}

void TransportSetup::fillSettings(const TransportSettings& t, uint64_t nowNs, Random& random,
                                  ngtcp2_settings* s) {
  // Starts from ngtcp2's defaults, so only the fields set here differ.
  ngtcp2_settings_default(s);
  s->initial_ts = nowNs;
  s->rand_ctx.native_handle = &random;
  // Example: 10 ms times NGTCP2_MILLISECONDS gives 10,000,000 ns.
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
    // Cubic is the last case; every enumerator is handled, so there is no default.
    case CongestionControl::Cubic:
      s->cc_algo = NGTCP2_CC_ALGO_CUBIC;
  }
  // Auto-tuning grows the windows from the initial values up to these.
  s->max_stream_window = uint64_t(t.streamRecvWindow) * 4;
  // The default 16 MiB connection window gives a 64 MiB ceiling; widening to 64 bits first keeps
  // large windows from overflowing.
  s->max_window = uint64_t(t.connFlowControlWindow) * 4;
  // Path MTU discovery probes no larger than this either.
  s->max_tx_udp_payload_size = PacketBatch::kMaxPacketSize;
}

void TransportSetup::fillParams(const TransportSettings& t, ngtcp2_transport_params* p) {
  ngtcp2_transport_params_default(p);
  // One window serves every stream kind: local and remote bidirectional, and unidirectional.
  p->initial_max_stream_data_bidi_local = t.streamRecvWindow;
  p->initial_max_stream_data_bidi_remote = t.streamRecvWindow;
  p->initial_max_stream_data_uni = t.streamRecvWindow;
  p->initial_max_data = t.connFlowControlWindow;
  p->initial_max_streams_bidi = t.peerBidiStreamCount;
  p->initial_max_streams_uni = t.peerUnidiStreamCount;
  // The default of 30000 ms becomes 30 s.
  p->max_idle_timeout = t.idleTimeoutMs * NGTCP2_MILLISECONDS;
  p->max_ack_delay = uint64_t(t.maxAckDelayMs) * NGTCP2_MILLISECONDS;
  p->active_connection_id_limit = 7;
  // Otherwise ngtcp2_transport_params_default's value stays.
  if (t.datagramReceive) p->max_datagram_frame_size = DatagramChannel::kMaxFrameSize;
}

}  // namespace tavo::engine
