#include "LinkEmuOptions.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace tavo::linkemu {
namespace {

constexpr double kNsPerMs = 1e6;

template <typename T>
bool parseInteger(std::string_view text, T& out) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > std::numeric_limits<T>::max()) {
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

bool parseDouble(std::string_view text, double& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// Milliseconds with decimals, up to a day, to nanoseconds.
bool parseMs(std::string_view text, uint64_t& ns) {
  double ms = 0;
  if (!parseDouble(text, ms) || ms < 0 || ms > 86'400'000) return false;
  ns = static_cast<uint64_t>(std::llround(ms * kNsPerMs));
  return true;
}

// "0.005" or "0.5%".
bool parseShare(std::string_view text, double& share) {
  const bool percent = !text.empty() && text.back() == '%';
  if (percent) text.remove_suffix(1);
  if (!parseDouble(text, share)) return false;
  if (percent) share /= 100;
  return true;
}

// "FROM,UNTIL" in milliseconds.
bool parseWindow(std::string_view text, TimeWindow& w) {
  const size_t comma = text.find(',');
  return comma != std::string_view::npos && parseMs(text.substr(0, comma), w.fromNs) &&
         parseMs(text.substr(comma + 1), w.untilNs);
}

// "HOST:PORT" or "[V6]:PORT".
bool parseEndpoint(std::string_view text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host = h;
  return !host.empty() && parseInteger<uint16_t>(text.substr(colon + 1), port);
}

struct LinkOption {
  const char* name;
  const char* value;
  const char* help;
  bool (*apply)(std::string_view, LinkProfile&);
};

// Each link option, in the order --help lists them.
const LinkOption kLinkOptions[] = {
    {"rate-mbit", "R", "serialisation rate in Mbit/s (default 0: no limit)",
     [](std::string_view v, LinkProfile& p) { return parseDouble(v, p.rateMbps); }},
    {"delay-ms", "D", "one-way delay (default 0)",
     [](std::string_view v, LinkProfile& p) { return parseMs(v, p.delayNs); }},
    {"queue-bytes", "N", "drop-tail queue in bytes, the datagram on the wire included (0: none)",
     [](std::string_view v, LinkProfile& p) { return parseInteger(v, p.queueBytes); }},
    {"queue-packets", "N", "drop-tail queue in datagrams (0: none)",
     [](std::string_view v, LinkProfile& p) { return parseInteger(v, p.queuePackets); }},
    {"loss", "P", "random loss, a share (0.005) or a percentage (0.5%)",
     [](std::string_view v, LinkProfile& p) { return parseShare(v, p.loss); }},
    {"burst-enter", "P", "burst loss: chance a datagram moves the chain to the bad state",
     [](std::string_view v, LinkProfile& p) { return parseShare(v, p.burst.enterBad); }},
    {"burst-leave", "P", "burst loss: chance a datagram moves it back to the good state",
     [](std::string_view v, LinkProfile& p) { return parseShare(v, p.burst.leaveBad); }},
    {"burst-loss-bad", "P", "burst loss: loss in the bad state (default 1)",
     [](std::string_view v, LinkProfile& p) { return parseShare(v, p.burst.lossBad); }},
    {"burst-loss-good", "P", "burst loss: loss in the good state (default 0)",
     [](std::string_view v, LinkProfile& p) { return parseShare(v, p.burst.lossGood); }},
    {"reorder", "P", "share of datagrams held back so that later ones overtake them",
     [](std::string_view v, LinkProfile& p) { return parseShare(v, p.reorder); }},
    {"reorder-delay-ms", "D", "how long they are held back (default 1)",
     [](std::string_view v, LinkProfile& p) { return parseMs(v, p.reorderDelayNs); }},
    {"duplicate", "P", "share of datagrams delivered twice",
     [](std::string_view v, LinkProfile& p) { return parseShare(v, p.duplicate); }},
    {"corrupt", "P", "share of datagrams with one random bit flipped",
     [](std::string_view v, LinkProfile& p) { return parseShare(v, p.corrupt); }},
    {"blackhole-dark-ms", "T", "blackhole: dark this long (0: no periodic blackhole) ...",
     [](std::string_view v, LinkProfile& p) { return parseMs(v, p.blackhole.darkNs); }},
    {"blackhole-light-ms", "T", "... then light this long, over and over (0: dark for good)",
     [](std::string_view v, LinkProfile& p) { return parseMs(v, p.blackhole.lightNs); }},
    {"blackhole-start-ms", "T", "... the first dark phase starting this long after start",
     [](std::string_view v, LinkProfile& p) { return parseMs(v, p.blackhole.startNs); }},
    {"blackhole-window", "A,B", "also dark from A to B ms after start (repeatable)",
     [](std::string_view v, LinkProfile& p) {
       TimeWindow w;
       if (!parseWindow(v, w)) return false;
       p.blackhole.windows.push_back(w);
       return true;
     }},
    {"max-datagram", "N", "datagrams larger than N bytes are dropped (0: no limit) ...",
     [](std::string_view v, LinkProfile& p) { return parseInteger(v, p.maxDatagram); }},
    {"max-datagram-from-ms", "T", "... from this long after start on (default 0)",
     [](std::string_view v, LinkProfile& p) { return parseMs(v, p.maxDatagramFromNs); }},
};

const LinkOption* findLinkOption(std::string_view name) {
  for (const LinkOption& o : kLinkOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// Applies a link option to the direction(s) its prefix names; false when the
// name is no link option, with known set when it is one whose value failed.
bool applyLinkOption(std::string_view name, std::string_view value, LinkEmulatorConfig& c,
                     bool& known) {
  LinkProfile* targets[2] = {&c.toServer, &c.toClient};
  if (name.starts_with("up-")) {
    name.remove_prefix(3);
    targets[1] = nullptr;
  } else if (name.starts_with("down-")) {
    name.remove_prefix(5);
    targets[0] = nullptr;
  }
  const LinkOption* option = findLinkOption(name);
  known = option != nullptr;
  if (!option) return false;
  for (LinkProfile* p : targets) {
    if (p && !option->apply(value, *p)) return false;
  }
  return true;
}

enum class Applied { kDone, kBadValue, kUnknown };

Applied apply(std::string_view name, std::string_view value, LinkEmuSettings& s) {
  bool ok = false;
  if (name == "address") {
    ok = !(s.emulator.listenAddress = value).empty();
  } else if (name == "port") {
    ok = parseInteger(value, s.emulator.listenPort);
  } else if (name == "server") {
    ok = parseEndpoint(value, s.emulator.serverAddress, s.emulator.serverPort);
  } else if (name == "seed") {
    ok = parseInteger(value, s.emulator.seed);
  } else if (name == "ready-file") {
    ok = !(s.readyFile = value).empty();
  } else if (name == "report-ms") {
    ok = parseInteger(value, s.reportMs);
  } else {
    bool known = false;
    ok = applyLinkOption(name, value, s.emulator, known);
    if (!known) return Applied::kUnknown;
  }
  return ok ? Applied::kDone : Applied::kBadValue;
}

}  // namespace

LinkEmuOptions::Result LinkEmuOptions::parse(int argc, const char* const* argv,
                                             LinkEmuSettings& settings, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return Result::kHelp;
    if (!arg.starts_with("--")) {
      error = "unexpected argument '" + std::string(arg) + "'";
      return Result::kError;
    }
    std::string_view name = arg.substr(2), value;
    const size_t eq = name.find('=');
    const bool inlineValue = eq != std::string_view::npos;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[i + 1];
    }
    if (!inlineValue && i + 1 >= argc) {
      error = "option --" + std::string(name) + " needs a value";
      return Result::kError;
    }
    switch (apply(name, value, settings)) {
      case Applied::kUnknown:
        error = "unknown option '" + std::string(arg) + "'";
        return Result::kError;
      case Applied::kBadValue:
        error = "bad value '" + std::string(value) + "' for --" + std::string(name);
        return Result::kError;
      case Applied::kDone:
        i += inlineValue ? 0 : 1;
        break;
    }
  }
  for (Direction d : {Direction::kToServer, Direction::kToClient}) {
    const LinkProfile& p =
        d == Direction::kToServer ? settings.emulator.toServer : settings.emulator.toClient;
    if (const std::string problem = p.check(); !problem.empty()) {
      error = std::string(directionName(d)) + ": " + problem;
      return Result::kError;
    }
  }
  return Result::kRun;
}

std::string LinkEmuOptions::usage() {
  std::string text =
      "Usage: tavo_linkemu [options]\n"
      "User-space UDP link emulator: forwards one client's datagrams to a server and the\n"
      "server's back, each direction through a seeded model of a path. Prints a summary of\n"
      "what it dropped and delayed on SIGINT or SIGTERM.\n"
      "  --address A               listen address (default 127.0.0.1)\n"
      "  --port P                  UDP port clients send to (default 4434; 0 picks a free one)\n"
      "  --server HOST:PORT        where datagrams go (default 127.0.0.1:4433; [::1]:PORT)\n"
      "  --seed N                  seed of the random decisions (default 1); the same seed and\n"
      "                            the same datagrams give the same decisions\n"
      "  --ready-file F            once listening, write \"port=PORT\" to F\n"
      "  --report-ms T             print the counters every T ms (default 0: at the end only)\n"
      "Link options apply to both directions; --up-NAME sets client to server only,\n"
      "--down-NAME server to client only (for example --up-loss 1% --down-delay-ms 30).\n"
      "Times are milliseconds (decimals allowed) counted from the start; shares are\n"
      "between 0 and 1 or percentages.\n";
  for (const LinkOption& o : kLinkOptions) {
    std::string left = std::string("  --") + o.name + " " + o.value;
    left.resize(std::max<size_t>(left.size() + 1, 28), ' ');
    text += left + o.help + "\n";
  }
  return text;
}

}  // namespace tavo::linkemu
