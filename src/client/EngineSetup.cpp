#include "client/EngineSetup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace quicclient::client {

namespace {

QUIC_BUFFER alpnEntry(const char* id) {
  return QUIC_BUFFER{static_cast<uint32_t>(std::char_traits<char>::length(id)),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(id))};
}

void fillAlpn(QUIC_BUFFER* list, const char* role) {
  const char* const shared[] = {"h3-29", "hq-29", "h3", "h2"};
  for (size_t i = 0; i < 4; ++i) list[i] = alpnEntry(shared[i]);
  list[4] = alpnEntry(role);
}

// What a resumption ticket's session was authenticated with, so that it is
// offered only to connections that check the server the same way: the
// system's trust store, plus the CA file's contents when one is set (a
// 64-bit FNV-1a fingerprint: it tells configurations apart, it guards
// nothing by itself). Empty when certificates are not validated: such a
// session proved nothing, and its tickets are never kept.
std::string trustIdOf(bool validate, const std::string& caFile) {
  if (!validate) return "";
  if (caFile.empty()) return "system";
  FILE* f = std::fopen(caFile.c_str(), "rb");
  if (f == nullptr) return "";
  uint64_t hash = 0xcbf29ce484222325ull;
  unsigned char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    for (size_t i = 0; i < n; ++i) hash = (hash ^ buf[i]) * 0x100000001b3ull;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return "";
  char text[40];
  std::snprintf(text, sizeof text, "system+ca:%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace

EngineSetup::EngineSetup() {
  fillAlpn(playerAlpn, "player");
  fillAlpn(kinectAlpn, "kinect");
  fillAlpn(cgAlpn, "cg");
}

void EngineSetup::setLogger(std::shared_ptr<xr::common::util::Logger> newLogger,
                            const std::string& tag) {
  logger = std::move(newLogger);
  logTag = tag;
}

void EngineSetup::setRole(Role role) {
  switch (role) {
    case Role::Player:
      alpn = playerAlpn;
      break;
    case Role::Kinect:
      alpn = kinectAlpn;
      break;
    case Role::CG:
      alpn = cgAlpn;
      break;
  }
}

void EngineSetup::setCongestionControl(const std::string& wanted) {
  static constexpr struct {
    const char* name;
    QUIC_CONGESTION_CONTROL_ALGORITHM algorithm;
  } kKnown[] = {{"cubic", QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC},
                {"reno", QUIC_CONGESTION_CONTROL_ALGORITHM_RENO},
                {"bbr", QUIC_CONGESTION_CONTROL_ALGORITHM_BBR},
                {"bbr2", QUIC_CONGESTION_CONTROL_ALGORITHM_BBR2}};
  for (const auto& known : kKnown) {
    if (wanted == known.name) {
      congestionControl = known.algorithm;
      return;
    }
  }
  if (log()) {
    log().error("Unknown congestion control: %s (cubic, reno, bbr or bbr2) [ %d ]", wanted.c_str(),
                __LINE__);
  } else {
    std::printf("Unknown congestion control: %s (cubic, reno, bbr or bbr2)\n", wanted.c_str());
  }
}

void EngineSetup::setSessionTicketFile(std::string path) {
  ticketFile = std::move(path);
  if (!ticketFile.empty()) resumption = true;
  if (tickets) tickets->setFile(ticketFile);
}

void EngineSetup::openTickets() {
  if (tickets) return;
  std::shared_ptr<xr::common::util::Logger> sink = logger;
  const std::string tag = logTag;
  tickets = std::make_shared<SessionTicketStore>(
      [sink, tag](const std::string& text) { sink->warning(tag, "%s", text.c_str()); });
  if (!ticketFile.empty()) tickets->setFile(ticketFile);
}

bool EngineSetup::openRegistration() {
  if (msQuic == nullptr) {
    const void* table = nullptr;
    if (QUIC_FAILED(MsQuicOpenVersion(QUIC_API_VERSION_2, &table))) {
      log().info("MsQuicOpen Failed");
      return false;
    }
    msQuic = static_cast<const QUIC_API_TABLE*>(table);
  }
  if (registration != nullptr) return true;
  if (QUIC_FAILED(msQuic->RegistrationOpen(&regConfig, &registration))) {
    registration = nullptr;
    log().error("Failed MsQUIC RegistrationOpen [ %d ]", __LINE__);
    return false;
  }
  return true;
}

bool EngineSetup::openConfiguration() {
  if (configuration != nullptr) {
    // Left by a call whose credentials failed to load; opened again so that
    // a role or CA file set since then takes effect.
    msQuic->ConfigurationClose(configuration);
    configuration = nullptr;
  }
  settings = QUIC_SETTINGS{};
  settings.KeepAliveIntervalMs = 500;
  settings.IsSet.KeepAliveIntervalMs = 1;
  settings.PeerBidiStreamCount = 20000;
  settings.IsSet.PeerBidiStreamCount = 1;
  // DATAGRAM support is offered per connection, by those whose host
  // registered a datagram callback (TavoQuicConnection::connect).
  if (congestionControl != QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC) {
    settings.CongestionControlAlgorithm = static_cast<uint16_t>(congestionControl);
    settings.IsSet.CongestionControlAlgorithm = 1;
  }

  QUIC_STATUS status = msQuic->ConfigurationOpen(registration, alpn, kAlpnCount, &settings,
                                                 sizeof(settings), nullptr, &configuration);
  if (QUIC_FAILED(status)) {
    configuration = nullptr;
    log().error("Failed ConfigurationOpen (%s) [ %d ]", helpers.statusName(status), __LINE__);
    return false;
  }

  setUpQlog();
  setUpKeyLog();

  QUIC_CREDENTIAL_CONFIG CredConfig{};
  CredConfig.Type = QUIC_CREDENTIAL_TYPE_NONE;
  // Server certificates are checked unless the host switched that off for a
  // development server; an extra CA file widens the trust store.
  uint32_t flags = QUIC_CREDENTIAL_FLAG_CLIENT;
  if (!validateCertificates) flags |= QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION;
  if (!caCertificateFile.empty()) {
    flags |= QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE;
    CredConfig.CaCertificateFile = caCertificateFile.c_str();
  }
  CredConfig.Flags = static_cast<QUIC_CREDENTIAL_FLAGS>(flags);
  status = msQuic->ConfigurationLoadCredential(configuration, &CredConfig);
  if (QUIC_FAILED(status)) {
    log().error("Failed ConfigurationLoadCredential (%s) [ %d ]", helpers.statusName(status),
                __LINE__);
    return false;
  }
  trustId = trustIdOf(validateCertificates, caCertificateFile);
  return true;
}

void EngineSetup::setUpQlog() {
  if (qlogDirectory.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(qlogDirectory, error);
  if (error) {
    log().error("Cannot create qlog directory %s: %s [ %d ]", qlogDirectory.c_str(),
                error.message().c_str(), __LINE__);
    return;
  }
  // Tried once here: the engine would tell each connection's failure on
  // standard error only.
  std::string probe = (std::filesystem::path(qlogDirectory) / ".qlog-probe-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    log().error("Cannot write into qlog directory %s: %s [ %d ]", qlogDirectory.c_str(),
                std::strerror(errno), __LINE__);
    return;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  const QUIC_STATUS status =
      msQuic->SetParam(configuration, QUIC_PARAM_CONFIGURATION_QLOG_DIRECTORY,
                       static_cast<uint32_t>(qlogDirectory.size() + 1), qlogDirectory.c_str());
  if (QUIC_FAILED(status)) {
    log().error("Failed to set the qlog directory (%s) [ %d ]", helpers.statusName(status),
                __LINE__);
  }
}

void EngineSetup::setUpKeyLog() {
  if (keyLogFile.empty()) return;
  const QUIC_STATUS status =
      msQuic->SetParam(configuration, QUIC_PARAM_CONFIGURATION_KEY_LOG_FILE,
                       static_cast<uint32_t>(keyLogFile.size() + 1), keyLogFile.c_str());
  if (QUIC_FAILED(status)) {
    log().error(
        "Key log file %s refused (%s): it must be a regular file, no symbolic link, that only its "
        "owner may read or write; no key log [ %d ]",
        keyLogFile.c_str(), helpers.statusName(status), __LINE__);
    return;
  }
  // Whoever reads that file can decrypt the traffic.
  log().warning("TLS secrets are logged to %s [ %d ]", keyLogFile.c_str(), __LINE__);
}

std::shared_ptr<SessionTicketStore> EngineSetup::ticketsFor(const std::string& host, uint16_t port,
                                                            std::string& key) const {
  if (!resumption || trustId.empty()) return nullptr;
  // The last ALPN id names the role: a ticket is kept per server, role and
  // trust, so a reconnect to the same server resumes.
  const QUIC_BUFFER& role = alpn[kAlpnCount - 1];
  key = SessionTicketStore::keyFor(
      host, port, std::string(reinterpret_cast<const char*>(role.Buffer), role.Length), trustId);
  return tickets;
}

void EngineSetup::close() {
  if (msQuic != nullptr) {
    if (configuration != nullptr) msQuic->ConfigurationClose(configuration);
    if (registration != nullptr) msQuic->RegistrationClose(registration);
  }
  MsQuicClose(msQuic);
  configuration = nullptr;
  registration = nullptr;
  msQuic = nullptr;
}

}  // namespace quicclient::client
