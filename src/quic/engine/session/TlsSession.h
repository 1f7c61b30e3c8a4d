// The GnuTLS side of one QUIC connection, wired to ngtcp2 through
// ngtcp2_crypto_gnutls. Owned by its Session; used on the session's thread.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <string>
#include <vector>

#include "KeyLogSink.h"

namespace tavo::engine {

struct SessionConfig;
class ServerResumption;

class TlsSession {
 public:
  // What a client offered in its ClientHello, read before GnuTLS acts on it.
  struct ClientHello {
    std::string serverName;
    std::vector<uint8_t> alpnList;  // the raw TLS list: length-prefixed names
    // What this side serves of that list, first in its own order of
    // preference; empty when nothing matches (GnuTLS then refuses the
    // client with no_application_protocol).
    std::string chosenAlpn;
  };
  // Called (server side) with the parsed ClientHello before GnuTLS processes
  // it; a non-zero result aborts the handshake. userData is the ref's.
  using HelloHook = int (*)(void* userData, const ClientHello& hello);
  // Called (client side) once GnuTLS has taken a NewSessionTicket: the
  // session data for a later resumption is ready (sessionData()).
  using TicketHook = void (*)(void* userData);

  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Client: offers the configuration's ALPN list in order, sends sni (empty
  // for an IP literal) and, when the configuration validates, checks the
  // chain and verifyHost. earlyData: the ticket it will resume with allows
  // 0-RTT, so the ClientHello offers it. False when GnuTLS refuses the setup.
  // getConn/userData feed ngtcp2_crypto_conn_ref: GnuTLS callbacks find the
  // ngtcp2_conn through them, and the hello hook gets userData.
  bool initClient(const SessionConfig& config, const std::string& sni,
                  const std::string& verifyHost, bool earlyData, ngtcp2_crypto_get_conn getConn,
                  void* userData);
  // Server: selects from alpns in this order among what the client offers
  // and refuses a client that offers none (no_application_protocol).
  bool initServer(const std::vector<std::string>& alpns, ngtcp2_crypto_get_conn getConn,
                  void* userData, HelloHook hook);
  bool setCredentials(gnutls_certificate_credentials_t cred);
  // Server: issue and take session tickets (and early data) as resumption
  // allows; before the ClientHello's pre-shared key is read.
  bool enableResumption(const ServerResumption& resumption);
  // Client, before the handshake: resume with data from sessionData(), and
  // tell hook about each ticket the server sends. False when GnuTLS
  // refuses the data (the handshake then goes on in full).
  bool resumeWith(const std::vector<uint8_t>& data);
  void onTicket(TicketHook hook) { ticketHook_ = hook; }
  // Client: the session data of the latest ticket; empty when none.
  [[nodiscard]] std::vector<uint8_t> sessionData() const;
  // Client: the latest ticket announced QUIC's early data limit, so a
  // session resumed from it may send 0-RTT.
  [[nodiscard]] bool ticketAllowsEarlyData() const { return ticketAllowsEarlyData_; }
  // Once the handshake is done: whether it resumed a session, and whether
  // the server took the early data.
  [[nodiscard]] bool resumed() const;
  [[nodiscard]] bool earlyDataAccepted() const;
  // Secrets derived from now on go to sink (null: nowhere, the default).
  // GnuTLS's own key log, which writes where an environment variable says
  // with the process's umask, is never used.
  void setKeyLog(KeyLogSink* sink) { keyLog_ = sink; }

  [[nodiscard]] gnutls_session_t session() const { return session_; }
  [[nodiscard]] std::string negotiatedAlpn() const;

 private:
  static int onClientHello(gnutls_session_t session, unsigned int htype, unsigned when,
                           unsigned int incoming, const gnutls_datum_t* msg);
  static int onNewTicket(gnutls_session_t session, unsigned int htype, unsigned when,
                         unsigned int incoming, const gnutls_datum_t* msg);
  static int onSecret(gnutls_session_t session, const char* label, const gnutls_datum_t* secret);
  bool common(const std::vector<std::string>& alpns, unsigned alpnFlags);
  // Server: the first of alpns_ that the client's list offers.
  [[nodiscard]] std::string chooseAlpn(const std::vector<uint8_t>& offered) const;

  // ngtcp2_crypto_gnutls reads the session pointer as a conn_ref; the hook
  // rides behind it (standard layout, ref first).
  struct Ref {
    ngtcp2_crypto_conn_ref ref;
    TlsSession* self;
  };

  gnutls_session_t session_ = nullptr;
  HelloHook hook_ = nullptr;
  TicketHook ticketHook_ = nullptr;
  bool ticketAllowsEarlyData_ = false;
  Ref ref_{};
  std::string verifyHost_;
  std::vector<std::string> alpns_;  // a server's, in its order
  KeyLogSink* keyLog_ = nullptr;
};

}  // namespace tavo::engine
