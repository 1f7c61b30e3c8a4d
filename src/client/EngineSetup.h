// What every connection of one client shares in the QUIC engine: the API
// table, the registration, and the configuration that carries the role's
// ALPN list, the transport settings, the client credentials, the qlog
// directory and the key log file; and the store of resumption tickets with
// the trust they were earned under.
//
// The host's settings (role, certificate checks, congestion control, qlog,
// key log, tickets) are taken before initialize(): open() reads them once.
// A retry after a failed open() keeps what the failed call opened and goes
// on from the step that failed.
//
// Ownership: the client owns it and closes it (close()) after its last
// connection's handle is closed; connections borrow the handles.
// Threads: the host's thread that configures and initializes the client;
// after open() the handles and ticketKeyFor() are read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/SessionTicketStore.h"
#include "client/TaggedLog.h"
#include "quic/engine/QuicApi.h"
#include "quic/quicutils/Helpers.h"

namespace quicclient::client {

class EngineSetup {
 public:
  enum class Role : uint8_t { Player, Kinect, CG };

  EngineSetup();
  EngineSetup(const EngineSetup&) = delete;
  EngineSetup& operator=(const EngineSetup&) = delete;

  // Where set-up failures are logged, and under which tag; the ticket
  // store's warnings go there too. Before openTickets().
  void setLogger(std::shared_ptr<xr::common::util::Logger> logger, const std::string& tag);

  void setRole(Role role);
  void setCertificateValidation(bool enabled) { validateCertificates = enabled; }
  void setCaCertificateFile(std::string path) { caCertificateFile = std::move(path); }
  // One of cubic, reno, bbr, bbr2; another name is logged at ERR (on
  // standard output while there is no logger) and changes nothing.
  void setCongestionControl(const std::string& name);
  void setQlogDirectory(std::string dir) { qlogDirectory = std::move(dir); }
  void setKeyLogFile(std::string path) { keyLogFile = std::move(path); }
  void setSessionResumption(bool enabled) { resumption = enabled; }
  // A non-empty path turns resumption on; the store, once made, reads it.
  void setSessionTicketFile(std::string path);

  // Makes the ticket store (once), its warnings logged at WARN.
  void openTickets();
  // Opens the API table (once) and the registration. False (logged) when
  // either fails.
  bool openRegistration();
  // Opens the configuration with the role's ALPN list, the settings, qlog,
  // key log and the credentials; one left by a failed call is closed first.
  // False (logged) when ConfigurationOpen or the credentials fail.
  bool openConfiguration();
  // Closes the configuration, the registration and the API table. Nothing
  // may call into the engine afterwards.
  void close();

  const QUIC_API_TABLE* api() const { return msQuic; }
  HQUIC registrationHandle() const { return registration; }
  HQUIC configurationHandle() const { return configuration; }
  // The store connections to host:port keep their tickets in, with the key
  // they use: null when resumption is off, or when the server is not
  // checked (such a session proved nothing, and its tickets are never kept).
  std::shared_ptr<SessionTicketStore> ticketsFor(const std::string& host, uint16_t port,
                                                 std::string& key) const;

 private:
  static constexpr uint32_t kAlpnCount = 5;

  TaggedLog log() const { return TaggedLog(logger.get(), logTag.c_str()); }
  // Creates the qlog directory and hands it to the configuration; a failure
  // is logged and the connections go without qlog.
  void setUpQlog();
  // Hands the key log file to the configuration; a refusal is logged and
  // the connections go without.
  void setUpKeyLog();

  const QUIC_API_TABLE* msQuic = nullptr;
  QUIC_REGISTRATION_CONFIG regConfig{"arvr", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
  HQUIC registration = nullptr;
  HQUIC configuration = nullptr;
  QUIC_SETTINGS settings{};
  // The ALPN ids offered, in order; the last one names the role.
  QUIC_BUFFER playerAlpn[kAlpnCount];
  QUIC_BUFFER kinectAlpn[kAlpnCount];
  QUIC_BUFFER cgAlpn[kAlpnCount];
  const QUIC_BUFFER* alpn = playerAlpn;
  quic::quicutils::Helpers helpers;
  std::shared_ptr<xr::common::util::Logger> logger;
  std::string logTag;
  bool validateCertificates = true;
  std::string caCertificateFile;
  QUIC_CONGESTION_CONTROL_ALGORITHM congestionControl = QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC;
  std::string qlogDirectory;
  std::string keyLogFile;
  std::string ticketFile;
  // Off by default: no ticket is kept or sent unless the host asks.
  bool resumption = false;
  // What the configuration's sessions were authenticated with; empty: no
  // ticket is kept or offered.
  std::string trustId;
  std::shared_ptr<SessionTicketStore> tickets;
};

}  // namespace quicclient::client
