// Settings of the reference server and their command-line form.
// Threads: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavo::server {

enum class ServerMode { kEcho, kSink, kPush, kStamp };

struct ServerConfig {
  std::string address = "127.0.0.1";
  uint16_t port = 4433;  // 0: any free port
  ServerMode mode = ServerMode::kEcho;
  // Offered to clients; among those a client offers, the first listed here
  // is chosen.
  std::vector<std::string> alpns{"player", "kinect", "cg"};
  uint32_t pushStreams = 4;         // push mode: streams opened per connection
  uint64_t pushBytes = 65536;       // push mode: bytes sent on each
  bool pushUnidirectional = false;  // push mode: streams the client cannot answer on
  uint64_t pushMessage = 0;         // push mode: bytes per send; 0: the pattern's chunk
  // Sink mode: each time the bytes after a stream's 4-byte name pass
  // another multiple of this, their count goes back on the stream; 0: never.
  uint64_t sinkReport = 0;
  std::string stateDir = "./tavo-server-certs";
  std::string certFile;  // with keyFile: use these instead of generated ones
  std::string keyFile;
  bool contentEnabled = false;
  uint16_t contentPort = 0;  // 0: any free port
  std::string readyFile;
  uint64_t idleTimeoutMs = 0;       // 0: the engine's default
  uint16_t peerBidiStreams = 1024;  // streams a client may open at once
  uint16_t peerUnidiStreams = 16;
  // Each connection is shut down a time after its handshake, drawn evenly
  // from [closeAfterMinMs, closeAfterMaxMs]; 0 and 0: never.
  uint32_t closeAfterMinMs = 0;
  uint32_t closeAfterMaxMs = 0;
  // Echo mode: bytes an echoing stream may have sent and not yet seen
  // acknowledged before it stops reading (StreamReceiveSetEnabled), so a
  // client that does not read its echo holds the server to its flow-control
  // windows instead of growing its memory. Reading resumes below half.
  uint64_t echoBacklogLimit = 4u << 20;
  uint32_t streamRecvWindow = 0;  // 0: the engine's default
  // The congestion control of accepted connections: "cubic", "reno", "bbr"
  // or "bbr2".
  std::string congestionControl = "cubic";
  // Offer DATAGRAM frames (and echo them).
  bool datagrams = true;
  // Issue session tickets and take 0-RTT data from returning clients; off:
  // tickets only (resumed handshakes, early data refused).
  bool earlyData = true;
  // One qlog file per connection here; empty: none.
  std::string qlogDir;
  // TLS secrets appended here in the NSS key log format; empty: none.
  std::string keyLogFile;
};

class ServerOptions {
 public:
  enum class Result { kRun, kHelp, kError };

  // Fills config from argv (argv[0] is skipped). kError comes with a message.
  static Result parse(int argc, const char* const* argv, ServerConfig& config, std::string& error);
  static std::string usage();
  static const char* modeName(ServerMode mode);
};

}  // namespace tavo::server
