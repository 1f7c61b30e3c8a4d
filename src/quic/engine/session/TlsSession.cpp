#include "TlsSession.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

#include "ServerResumption.h"
#include "SessionConfig.h"

namespace tavo::engine {
namespace {

// TLS 1.3 only, the QUIC cipher suites and groups, no middlebox compatibility
// mode (QUIC forbids it).
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1";

constexpr unsigned kExtServerName = 0;
constexpr unsigned kExtAlpn = 16;
constexpr unsigned kExtEarlyData = 42;
// The only max_early_data_size a QUIC server may announce (RFC 9001 4.6.1).
constexpr uint32_t kQuicMaxEarlyData = 0xffffffff;

// Reads big-endian numbers front to back; every take checks the bytes left.
class TlsReader {
 public:
  TlsReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool take(size_t width, size_t* value) {
    if (n_ - at_ < width) return false;
    *value = 0;
    for (size_t i = 0; i < width; ++i) *value = (*value << 8) | p_[at_ + i];
    at_ += width;
    return true;
  }
  bool skip(size_t n) {
    if (n_ - at_ < n) return false;
    at_ += n;
    return true;
  }
  [[nodiscard]] size_t left() const { return n_ - at_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

// Whether a NewSessionTicket lets the client send 0-RTT: its early_data
// extension carries QUIC's value. GnuTLS's post hook hands over the
// message's extensions block, extensions<0..2^16-2> (RFC 8446 4.6.1), which
// must fill the datum exactly. Anything malformed: no.
bool announcesQuicEarlyData(const uint8_t* p, size_t n) {
  TlsReader r(p, n);
  size_t total = 0;
  if (!r.take(2, &total) || total != r.left()) return false;
  size_t type = 0, size = 0;
  while (r.take(2, &type) && r.take(2, &size)) {
    if (type == kExtEarlyData) {
      size_t most = 0;
      return size == 4 && r.take(4, &most) && most == kQuicMaxEarlyData;
    }
    if (!r.skip(size)) return false;
  }
  return false;
}

int readExtension(void* ctx, unsigned tlsId, const unsigned char* data, unsigned size) {
  auto* hello = static_cast<TlsSession::ClientHello*>(ctx);
  if (tlsId == kExtAlpn && size >= 2) {
    unsigned len = (unsigned(data[0]) << 8) | data[1];
    if (len + 2 <= size) hello->alpnList.assign(data + 2, data + 2 + len);
  } else if (tlsId == kExtServerName && size >= 5) {
    // list length (2), name type (1), name length (2), name
    unsigned len = (unsigned(data[3]) << 8) | data[4];
    if (data[2] == 0 && len + 5 <= size)
      hello->serverName.assign(reinterpret_cast<const char*>(data + 5), len);
  }
  return 0;
}

// The priority string parsed once for the process instead of for every
// session (GnuTLS only reads a parsed one); null when GnuTLS refuses it.
// Kept for the process's life.
gnutls_priority_t priorities() {
  static const gnutls_priority_t parsed = [] {
    gnutls_priority_t p = nullptr;
    return gnutls_priority_init(&p, kPriority, nullptr) == 0 ? p : nullptr;
  }();
  return parsed;
}

}  // namespace

TlsSession::~TlsSession() {
  if (session_) gnutls_deinit(session_);
}

bool TlsSession::common(const std::vector<std::string>& alpns, unsigned alpnFlags) {
  const gnutls_priority_t p = priorities();
  if (p == nullptr || gnutls_priority_set(session_, p) != 0) return false;
  gnutls_session_set_ptr(session_, &ref_.ref);
  gnutls_session_set_keylog_function(session_, &TlsSession::onSecret);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  }
  if (!protos.empty() &&
      gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()),
                                alpnFlags) != 0)
    return false;
  return true;
}

bool TlsSession::initClient(const SessionConfig& config, const std::string& sni,
                            const std::string& verifyHost, bool earlyData,
                            ngtcp2_crypto_get_conn getConn, void* userData) {
  ref_ = {{getConn, userData}, this};
  // One key share, X25519's: every QUIC server takes it, and a second
  // (P-256) costs each handshake a key generation; a server without X25519
  // asks again with one round trip more.
  // GnuTLS offers early data on any resumption once it may: only a ticket
  // that allows it gets the flag (a server that never allowed it aborts the
  // handshake when it sees the offer).
  const unsigned early = earlyData ? GNUTLS_ENABLE_EARLY_DATA : 0;
  if (gnutls_init(&session_,
                  GNUTLS_CLIENT | early | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_KEY_SHARE_TOP) != 0)
    return false;
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return false;
  if (!common(config.alpns, 0)) return false;
  if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, config.credentials) != 0)
    return false;
  if (!sni.empty() &&
      gnutls_server_name_set(session_, GNUTLS_NAME_DNS, sni.data(), sni.size()) != 0)
    return false;
  if (config.validatePeer) {
    // The name is checked against the certificate's DNS and IP entries.
    // GnuTLS keeps the pointer, not a copy: the string lives with us.
    verifyHost_ = verifyHost;
    gnutls_session_set_verify_cert(session_, verifyHost_.c_str(), 0);
  }
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET,
                                     GNUTLS_HOOK_POST, &TlsSession::onNewTicket);
  return true;
}

bool TlsSession::resumeWith(const std::vector<uint8_t>& data) {
  return gnutls_session_set_data(session_, data.data(), data.size()) == 0;
}

int TlsSession::onNewTicket(gnutls_session_t session, unsigned int, unsigned, unsigned int,
                            const gnutls_datum_t* msg) {
  auto* ref = static_cast<Ref*>(gnutls_session_get_ptr(session));
  ref->self->ticketAllowsEarlyData_ =
      msg != nullptr && announcesQuicEarlyData(msg->data, msg->size);
  if (ref->self->ticketHook_) ref->self->ticketHook_(ref->ref.user_data);
  return 0;
}

std::vector<uint8_t> TlsSession::sessionData() const {
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session_, &data) != 0) return {};
  std::vector<uint8_t> out(data.data, data.data + data.size);
  gnutls_memset(data.data, 0, data.size);
  gnutls_free(data.data);
  return out;
}

bool TlsSession::resumed() const { return gnutls_session_is_resumed(session_) != 0; }

bool TlsSession::earlyDataAccepted() const {
  return (gnutls_session_get_flags(session_) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
}

bool TlsSession::enableResumption(const ServerResumption& resumption) {
  return resumption.enable(session_);
}

bool TlsSession::initServer(const std::vector<std::string>& alpns, ngtcp2_crypto_get_conn getConn,
                            void* userData, HelloHook hook) {
  ref_ = {{getConn, userData}, this};
  if (gnutls_init(&session_,
                  GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return false;
  if (!common(alpns, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE)) return false;
  alpns_ = alpns;
  hook_ = hook;
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                     &TlsSession::onClientHello);
  return true;
}

int TlsSession::onClientHello(gnutls_session_t session, unsigned int, unsigned, unsigned int,
                              const gnutls_datum_t* msg) {
  auto* ref = static_cast<Ref*>(gnutls_session_get_ptr(session));
  ClientHello hello;
  if (gnutls_ext_raw_parse(&hello, readExtension, msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO) < 0)
    return GNUTLS_E_UNEXPECTED_PACKET;
  hello.chosenAlpn = ref->self->chooseAlpn(hello.alpnList);
  if (ref->self->hook_ && ref->self->hook_(ref->ref.user_data, hello) != 0)
    return GNUTLS_E_CERTIFICATE_ERROR;
  return 0;
}

std::string TlsSession::chooseAlpn(const std::vector<uint8_t>& offered) const {
  for (const auto& a : alpns_) {
    size_t i = 0;
    while (i < offered.size()) {
      const size_t n = offered[i];
      if (i + 1 + n <= offered.size() &&
          a == std::string(reinterpret_cast<const char*>(&offered[i + 1]), n))
        return a;
      i += 1 + n;
    }
  }
  return {};
}

int TlsSession::onSecret(gnutls_session_t session, const char* label,
                         const gnutls_datum_t* secret) {
  auto* ref = static_cast<Ref*>(gnutls_session_get_ptr(session));
  KeyLogSink* sink = ref->self->keyLog_;
  if (sink == nullptr || label == nullptr || secret == nullptr) return 0;
  gnutls_datum_t clientRandom{};
  gnutls_datum_t serverRandom{};
  gnutls_session_get_random(session, &clientRandom, &serverRandom);
  sink->secret(label, clientRandom.data, clientRandom.size, secret->data, secret->size);
  return 0;
}

bool TlsSession::setCredentials(gnutls_certificate_credentials_t cred) {
  return gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred) == 0;
}

std::string TlsSession::negotiatedAlpn() const {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session_, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace tavo::engine
