// Settings of the tavo_linkemu command and their command-line form. Every
// link parameter applies to both directions, or to one with the prefix
// "--up-" (client to server) or "--down-" (server to client).
// Threads: plain values and stateless calls.
#pragma once

#include <cstdint>
#include <string>

#include "LinkEmulator.h"

namespace tavo::linkemu {

struct LinkEmuSettings {
  LinkEmuSettings() {
    emulator.listenPort = 4434;  // beside the reference server's 4433
    emulator.serverPort = 4433;
  }

  LinkEmulatorConfig emulator;
  std::string readyFile;  // written once listening: "port=PORT"
  uint64_t reportMs = 0;  // a report line this often; 0: only the summary at the end
};

class LinkEmuOptions {
 public:
  enum class Result { kRun, kHelp, kError };

  // Fills settings from argv (argv[0] is skipped); both "--name value" and
  // "--name=value". kError comes with a message.
  static Result parse(int argc, const char* const* argv, LinkEmuSettings& settings,
                      std::string& error);
  static std::string usage();
};

}  // namespace tavo::linkemu
