// TCP responder for content-information requests. A client sends one packet
// (12-byte header: tag "rqcl", little-endian body size, little-endian service
// id, then the body) and receives one packet with tag "rscl", the request's
// service id and a text body (little-endian length + text) naming the server.
// The connection is closed after the reply.
//
// Ownership: owns its listening socket and its one accept thread. Clients are
// served one after another on that thread; each read and write is bounded by a
// short time-out so that a silent client cannot hold the port.
// Threads: start/stop/port from any one controlling thread.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tavo::server {

class ContentResponder {
 public:
  explicit ContentResponder(std::string serverText);
  ~ContentResponder();
  ContentResponder(const ContentResponder&) = delete;
  ContentResponder& operator=(const ContentResponder&) = delete;

  // Binds address:port (port 0 picks a free one) and starts serving. Returns
  // false with a message on a bad address, a busy port or a socket failure.
  [[nodiscard]] bool start(const std::string& address, uint16_t port, std::string& error);
  // The bound port; 0 before a successful start.
  uint16_t port() const { return port_; }
  // Stops accepting and joins the thread; idempotent.
  void stop();

  // The reply packet for a request with the given service id.
  static std::vector<uint8_t> buildReply(uint32_t serviceId, const std::string& text);

 private:
  void run();
  void serve(int fd) const;

  std::string text_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the accept loop
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tavo::server
