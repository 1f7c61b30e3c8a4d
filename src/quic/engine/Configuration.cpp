/*
 * Reads a caller's QUIC_SETTINGS into transport settings, taking only fields that are flagged in
 * IsSet and lie wholly within the caller's settingsSize. It also holds a qlog directory and a key
 * log sink, which can be set only until credentials load. Credentials load once: a failed load
 * frees what it made so the caller can retry. sessionConfig() then copies everything into the
 * SessionConfig each session starts from.
 */
#include "Configuration.h"

#include <cstddef>
#include <cstdio>

#include "KeyLogFile.h"
#include "QlogFile.h"
#include "SessionTranslation.h"

namespace tavo::engine {

Configuration::Configuration(Registration* registration, std::vector<std::string> alpns,
                             const QUIC_SETTINGS* s, uint32_t settingsSize)
    : Handle(Type::Configuration), registration_(registration), alpns_(std::move(alpns)) {
  // An older, shorter settings structure is read only as far as it goes.
  if (s == nullptr || settingsSize < offsetof(QUIC_SETTINGS, HandshakeIdleTimeoutMs)) return;
  // A field counts only if settingsSize reaches its last byte; a size ending exactly at
  // HandshakeIdleTimeoutMs's end skips IdleTimeoutMs even when its IsSet bit is on.
  auto has = [&](size_t fieldEnd) { return settingsSize >= fieldEnd; };
#define TAVO_FIELD_END(f) (offsetof(QUIC_SETTINGS, f) + sizeof(s->f))
  if (s->IsSet.HandshakeIdleTimeoutMs && has(TAVO_FIELD_END(HandshakeIdleTimeoutMs)))
    settings_.handshakeIdleTimeoutMs = s->HandshakeIdleTimeoutMs;
  if (s->IsSet.IdleTimeoutMs && has(TAVO_FIELD_END(IdleTimeoutMs)))
    settings_.idleTimeoutMs = s->IdleTimeoutMs;
  if (s->IsSet.KeepAliveIntervalMs && has(TAVO_FIELD_END(KeepAliveIntervalMs)))
    settings_.keepAliveIntervalMs = s->KeepAliveIntervalMs;
  if (s->IsSet.PeerBidiStreamCount && has(TAVO_FIELD_END(PeerBidiStreamCount)))
    settings_.peerBidiStreamCount = s->PeerBidiStreamCount;
  if (s->IsSet.PeerUnidiStreamCount && has(TAVO_FIELD_END(PeerUnidiStreamCount)))
    settings_.peerUnidiStreamCount = s->PeerUnidiStreamCount;
  // A zero window is ignored and the default stays, as for InitialRttMs below.
  if (s->IsSet.StreamRecvWindowDefault && has(TAVO_FIELD_END(StreamRecvWindowDefault)) &&
      s->StreamRecvWindowDefault > 0)
    settings_.streamRecvWindow = s->StreamRecvWindowDefault;
  if (s->IsSet.ConnFlowControlWindow && has(TAVO_FIELD_END(ConnFlowControlWindow)) &&
      s->ConnFlowControlWindow > 0)
    settings_.connFlowControlWindow = s->ConnFlowControlWindow;
  if (s->IsSet.CongestionControlAlgorithm && has(TAVO_FIELD_END(CongestionControlAlgorithm)))
    settings_.congestionControl = SessionTranslation::congestionControl(
        static_cast<QUIC_CONGESTION_CONTROL_ALGORITHM>(s->CongestionControlAlgorithm));
  if (s->IsSet.InitialRttMs && has(TAVO_FIELD_END(InitialRttMs)) && s->InitialRttMs > 0)
    settings_.initialRttMs = s->InitialRttMs;
  if (s->IsSet.MaxAckDelayMs && has(TAVO_FIELD_END(MaxAckDelayMs)))
    settings_.maxAckDelayMs = s->MaxAckDelayMs;
  if (s->IsSet.DatagramReceiveEnabled && has(TAVO_FIELD_END(DatagramReceiveEnabled)))
    settings_.datagramReceive = s->DatagramReceiveEnabled != 0;
  // A level past QUIC_SERVER_RESUME_AND_ZERORTT is ignored, leaving the default of no resumption.
  if (s->IsSet.ServerResumptionLevel && has(TAVO_FIELD_END(ServerResumptionLevel)) &&
      s->ServerResumptionLevel <= QUIC_SERVER_RESUME_AND_ZERORTT)
    resumptionLevel_ = static_cast<QUIC_SERVER_RESUMPTION_LEVEL>(s->ServerResumptionLevel);
#undef TAVO_FIELD_END
}

SessionConfig Configuration::sessionConfig() const {
  SessionConfig c;
  c.transport = settings_;
  c.credentials = cred_;
  c.alpns = alpns_;
  c.validatePeer = validate_;
  c.keyLog = keyLog_;
  c.resumption = resumption_;
  // The opener captures its own copy of the directory, so it does not depend on this object.
  if (!qlogDir_.empty()) {
    c.openQlog = [dir = qlogDir_](const ngtcp2_cid& scid, bool server) {
      return QlogFile::open(dir, scid, server);
    };
  }
  return c;
}

QUIC_STATUS Configuration::setQlogDirectory(std::string dir) {
  if (credLoaded_) return QUIC_STATUS_INVALID_STATE;
  qlogDir_ = std::move(dir);
  return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS Configuration::setKeyLogFile(const std::string& path) {
  if (credLoaded_) return QUIC_STATUS_INVALID_STATE;
  if (path.empty()) {
    keyLog_ = nullptr;
    return QUIC_STATUS_SUCCESS;
  }
  std::string why;
  // On refusal forPath fills why, which is printed with the path.
  KeyLogSink* sink = KeyLogFile::forPath(path, &why);
  if (sink == nullptr) {
    std::fprintf(stderr, "tavoquic: key log file %s refused: %s\n", path.c_str(), why.c_str());
    return QUIC_STATUS_INVALID_PARAMETER;
  }
  keyLog_ = sink;
  return QUIC_STATUS_SUCCESS;
}

Configuration::~Configuration() {
  // Null until tryLoad allocates it.
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

QUIC_STATUS Configuration::loadCredential(const QUIC_CREDENTIAL_CONFIG* c) {
  if (credLoaded_) return QUIC_STATUS_INVALID_STATE;
  QUIC_STATUS st = tryLoad(c);
  // Cleanup runs only once cred_ was allocated; credLoaded_ is still false, so loadCredential()
  // may be called again.
  if (QUIC_FAILED(st) && cred_) {
    // A failed load leaves nothing half set up; the caller may try again.
    gnutls_certificate_free_credentials(cred_);
    cred_ = nullptr;
    resumption_.reset();
  }
  return st;
}

QUIC_STATUS Configuration::tryLoad(const QUIC_CREDENTIAL_CONFIG* c) {
  // A client accepts only TYPE_NONE; a server needs a certificate file config naming both the
  // certificate and the key.
  const bool client = (c->Flags & QUIC_CREDENTIAL_FLAG_CLIENT) != 0;
  if (client && c->Type != QUIC_CREDENTIAL_TYPE_NONE) return QUIC_STATUS_NOT_SUPPORTED;
  if (!client && (c->Type != QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE || !c->CertificateFile ||
                  !c->CertificateFile->CertificateFile || !c->CertificateFile->PrivateKeyFile))
    return QUIC_STATUS_INVALID_PARAMETER;
  if (gnutls_certificate_allocate_credentials(&cred_) != GNUTLS_E_SUCCESS)
    return QUIC_STATUS_OUT_OF_MEMORY;
  isClient_ = client;
  validate_ = (c->Flags & QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION) == 0;
  // Only a validating client loads the system trust store, and its result is not checked.
  if (client && validate_) {
    // A machine without a trust store still works with an explicit CA file.
    gnutls_certificate_set_x509_system_trust(cred_);
  }
  if ((c->Flags & QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE) != 0) {
    if (!c->CaCertificateFile) return QUIC_STATUS_INVALID_PARAMETER;
    // The trust file call returns how many certificates it loaded, so zero is treated as a failure
    // too.
    if (gnutls_certificate_set_x509_trust_file(cred_, c->CaCertificateFile, GNUTLS_X509_FMT_PEM) <=
        0)
      return QUIC_STATUS_TLS_ERROR;
  }
  if (!client) {
    if (gnutls_certificate_set_x509_key_file(cred_, c->CertificateFile->CertificateFile,
                                             c->CertificateFile->PrivateKeyFile,
                                             GNUTLS_X509_FMT_PEM) < 0)
      return QUIC_STATUS_TLS_ERROR;
    // The resumption object is made only for a server with a level other than
    // QUIC_SERVER_NO_RESUME, with 0-RTT only at RESUME_AND_ZERORTT.
    if (resumptionLevel_ != QUIC_SERVER_NO_RESUME) {
      resumption_ = ServerResumption::create(resumptionLevel_ == QUIC_SERVER_RESUME_AND_ZERORTT);
      if (!resumption_) return QUIC_STATUS_TLS_ERROR;
    }
  }
  // This is set last, so every earlier return leaves the setters and a retry usable.
  credLoaded_ = true;
  return QUIC_STATUS_SUCCESS;
}

}  // namespace tavo::engine
