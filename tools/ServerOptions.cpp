/*
 * Turns the server's command line into a ServerConfig and supplies the help text and the mode
 * names. parse walks argv once. The two bare flags switch booleans off; every other option is
 * split at '=' or takes the next argument as its value, is checked against the known list, and is
 * then handed to apply. apply routes it to a number, mode, direction or range parser that writes
 * straight into the config. The first bad option stops parsing with a message, an option given
 * twice keeps its last value, and the cert/key pairing is checked only after every argument has
 * been read.
 */
#include "ServerOptions.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace tavo::server {
namespace {

// Parses into a uint64_t first, then narrows, so the range check against max happens before the
// cast can truncate. For example, "70000" for a uint16_t port exceeds 65535 and is rejected rather
// than wrapping.
template <typename T>
bool parseNumber(std::string_view text, T& out, T max = std::numeric_limits<T>::max()) {
  uint64_t v = 0;
  // from_chars reports an error on empty text and on a leading '-' or '+', so "", "-1" and "+5"
  // all fail.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing characters make the value malformed, so "12ms" is rejected even though "12" parsed.
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  out = static_cast<T>(v);
  return true;
}

// "N" or "N-M" with N <= M, in milliseconds; "0" switches it off.
bool parseCloseAfter(std::string_view text, ServerConfig& c) {
  // Without a dash both bounds parse the same text, so "250" gives 250-250, a fixed delay, and "0"
  // gives 0-0, which is off.
  std::string_view low = text, high = text;
  // Only the first dash splits, so "1-2-3" leaves "2-3" as the high part, which then fails to
  // parse. "-5" and "5-" fail on their empty side.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    low = text.substr(0, dash);
    high = text.substr(dash + 1);
  }
  // Both fields may already have been written when a later check fails; parse then returns kError
  // and the config is not used.
  return parseNumber<uint32_t>(low, c.closeAfterMinMs) &&
         parseNumber<uint32_t>(high, c.closeAfterMaxMs) && c.closeAfterMinMs <= c.closeAfterMaxMs;
}

bool parseDirection(std::string_view text, bool& unidirectional) {
  if (text != "bidi" && text != "uni") return false;
  unidirectional = text == "uni";
  return true;
}

bool parseMode(std::string_view text, ServerMode& mode) {
  if (text == "echo")
    mode = ServerMode::kEcho;
  else if (text == "sink")
    mode = ServerMode::kSink;
  else if (text == "push")
    mode = ServerMode::kPush;
  else if (text == "stamp")
    mode = ServerMode::kStamp;
  else
    return false;
  return true;
}

// Applies one option with its value; false when the value is malformed.
bool apply(std::string_view name, std::string_view value, ServerConfig& c) {
  // The assignment happens before the emptiness test, so "--address=" stores an empty string and
  // fails.
  if (name == "--address") return !(c.address = value).empty();
  if (name == "--port") return parseNumber<uint16_t>(value, c.port);
  if (name == "--mode") return parseMode(value, c.mode);
  // Capped at 65535 streams per connection.
  if (name == "--push-streams") return parseNumber<uint32_t>(value, c.pushStreams, 65535);
  if (name == "--push-bytes") return parseNumber<uint64_t>(value, c.pushBytes);
  if (name == "--push-direction") return parseDirection(value, c.pushUnidirectional);
  // Capped at 1u << 30 bytes, that is 1073741824 per send; 0 remains allowed and selects the
  // pattern's chunk.
  if (name == "--push-message") return parseNumber<uint64_t>(value, c.pushMessage, 1u << 30);
  if (name == "--sink-report") return parseNumber<uint64_t>(value, c.sinkReport);
  if (name == "--state-dir") return !(c.stateDir = value).empty();
  if (name == "--cert") return !(c.certFile = value).empty();
  if (name == "--key") return !(c.keyFile = value).empty();
  if (name == "--ready-file") return !(c.readyFile = value).empty();
  if (name == "--idle-timeout-ms") return parseNumber<uint64_t>(value, c.idleTimeoutMs);
  if (name == "--max-streams") return parseNumber<uint16_t>(value, c.peerBidiStreams);
  if (name == "--close-after-ms") return parseCloseAfter(value, c);
  if (name == "--cc") {
    // The name is stored even when it is not one of the four accepted ones; the false result makes
    // parse fail anyway.
    c.congestionControl = value;
    return value == "cubic" || value == "reno" || value == "bbr" || value == "bbr2";
  }
  if (name == "--qlog-dir") return !(c.qlogDir = value).empty();
  if (name == "--key-log-file") return !(c.keyLogFile = value).empty();
  if (name == "--content-port") {
    // Set before the port parses, so the content listener is enabled whenever this option is
    // given, including with port 0.
    c.contentEnabled = true;
    return parseNumber<uint16_t>(value, c.contentPort);
  }
  return false;
}

// Must list exactly the names apply handles, or a known name would be reported as a bad value
// instead of an unknown option. The two bare flags are deliberately absent, so "--no-datagrams=x"
// is an unknown option.
bool known(std::string_view name) {
  for (const char* n :
       {"--address", "--port", "--mode", "--push-streams", "--push-bytes", "--push-direction",
        "--push-message", "--sink-report", "--state-dir", "--cert", "--key", "--ready-file",
        "--idle-timeout-ms", "--max-streams", "--content-port", "--close-after-ms", "--cc",
        "--qlog-dir", "--key-log-file"}) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

const char* ServerOptions::modeName(ServerMode mode) {
  switch (mode) {
    case ServerMode::kEcho:
      return "echo";
    case ServerMode::kSink:
      return "sink";
    case ServerMode::kPush:
      return "push";
    case ServerMode::kStamp:
      return "stamp";
  }
  // Reached only for a value outside the four enumerators, since every enumerator returns inside
  // the switch.
  return "?";
}

ServerOptions::Result ServerOptions::parse(int argc, const char* const* argv, ServerConfig& config,
                                           std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Help wins wherever it appears, even after a bad option that has not been reached yet,
    // because arguments are examined in order.
    if (arg == "-h" || arg == "--help") return Result::kHelp;
    if (arg == "--no-datagrams") {
      config.datagrams = false;
      continue;
    }
    if (arg == "--no-early-data") {
      config.earlyData = false;
      continue;
    }
    // value stays empty until it is either split off after '=' or taken from the next argument.
    std::string_view name = arg, value;
    bool inlineValue = false;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    // Checked before a value is consumed, so an unknown option never swallows the argument that
    // follows it.
    if (!known(name)) {
      error = "unknown option '" + std::string(arg) + "'";
      return Result::kError;
    }
    if (!inlineValue) {
      // A trailing option with nothing after it fails here instead of reading past argv.
      if (i + 1 >= argc) {
        error = "option " + std::string(name) + " needs a value";
        return Result::kError;
      }
      // The next argument is taken verbatim even if it looks like an option, so "--port --mode"
      // tries to parse "--mode" as a port and fails.
      value = argv[++i];
    }
    if (!apply(name, value, config)) {
      error = "bad value '" + std::string(value) + "' for " + std::string(name);
      return Result::kError;
    }
  }
  // Exactly one of the two being set is an error; neither being set means the generated
  // certificate under stateDir is used.
  if (config.certFile.empty() != config.keyFile.empty()) {
    error = "--cert and --key go together";
    return Result::kError;
  }
  return Result::kRun;
}

std::string ServerOptions::usage() {
  return "Usage: tavo_server [options]\n"
         "QUIC reference server offering the ALPN ids \"player\", \"kinect\" and \"cg\".\n"
         "  --address A          listen address (default 127.0.0.1; :: or 0.0.0.0 for any)\n"
         "  --port P             UDP port (default 4433; 0 picks a free port)\n"
         "  --mode M             echo | sink | push | stamp (default echo)\n"
         "                       echo: every byte goes back on its stream, FIN answers FIN\n"
         "                       sink: counts and discards; on FIN replies with the 8-byte\n"
         "                             little-endian count and FIN\n"
         "                       push: after the handshake opens N streams and sends M pattern\n"
         "                             bytes on each, then FIN; client streams are echoed\n"
         "                       stamp: reads stamped messages (number, length, send time)\n"
         "                             and records when each is whole; a stream named rpt_\n"
         "                             gets the per-stream delays once a byte follows its name\n"
         "  --push-streams N     push mode: streams per connection (default 4)\n"
         "  --push-bytes M       push mode: bytes per stream (default 65536)\n"
         "  --push-direction D   push mode: bidi or uni streams (default bidi)\n"
         "  --push-message S     push mode: bytes per send (default 64256, the pattern's chunk)\n"
         "  --sink-report R      sink mode: each time the bytes after a stream's 4-byte name\n"
         "                       pass another multiple of R, send their count back (8 bytes,\n"
         "                       little-endian), so a client learns what arrived while the\n"
         "                       stream stays open\n"
         "  --state-dir D        where a generated CA and certificate are kept\n"
         "                       (default ./tavo-server-certs; clients trust D/ca.pem)\n"
         "  --cert F --key F     use this PEM certificate and key instead\n"
         "  --content-port P     also answer content-information requests on TCP port P\n"
         "                       (0 picks a free port)\n"
         "  --ready-file F       once listening, write \"quic=PORT\" and \"content=PORT\" lines\n"
         "  --idle-timeout-ms T  connection idle time-out (default: the engine's)\n"
         "  --max-streams N      bidirectional streams a client may open (default 1024)\n"
         "  --close-after-ms N   shut each connection down N ms after its handshake;\n"
         "                       N-M draws the time evenly from N to M for each one\n"
         "  --cc NAME            congestion control: cubic (default), reno, bbr or bbr2\n"
         "  --qlog-dir D         write one qlog file per connection into D (created)\n"
         "  --no-datagrams       do not offer DATAGRAM frames (offered and echoed by default)\n"
         "  --no-early-data      resume sessions but refuse 0-RTT data (taken by default)\n"
         "  --key-log-file F     append the TLS secrets to F in the NSS key log format (for\n"
         "                       Wireshark); created with mode 0600, refused when others\n"
         "                       may read it or it is a symbolic link\n";
}

}  // namespace tavo::server
