// tavo_linkemu: the link emulator as a command (see LinkEmuOptions::usage()).
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "LinkEmuOptions.h"
#include "LinkEmulator.h"
#include "LinkReport.h"
#include "ReadyFile.h"
#include "StopSignals.h"

using namespace tavo::linkemu;

namespace {

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  LinkEmuSettings settings;
  std::string error;
  switch (LinkEmuOptions::parse(argc, argv, settings, error)) {
    case LinkEmuOptions::Result::kHelp:
      print(LinkEmuOptions::usage());
      return 0;
    case LinkEmuOptions::Result::kError:
      std::fprintf(stderr, "tavo_linkemu: %s\n\n%s", error.c_str(),
                   LinkEmuOptions::usage().c_str());
      return 2;
    case LinkEmuOptions::Result::kRun:
      break;
  }
  const sigset_t stopSignals = tavo::tools::StopSignals::block();

  const LinkEmulatorConfig& config = settings.emulator;
  LinkEmulator emulator(config);
  if (!emulator.start(error)) {
    std::fprintf(stderr, "tavo_linkemu: %s\n", error.c_str());
    return 1;
  }
  print("tavo_linkemu: listening on " + config.listenAddress + " UDP port " +
        std::to_string(emulator.port()) + ", forwarding to " + config.serverAddress + " port " +
        std::to_string(config.serverPort) + ", seed " + std::to_string(config.seed) + "\n");
  print("tavo_linkemu: to server: " + LinkReport::profile(config.toServer) + "\n");
  print("tavo_linkemu: to client: " + LinkReport::profile(config.toClient) + "\n");
  if (!settings.readyFile.empty() &&
      !tavo::tools::ReadyFile::write(settings.readyFile,
                                     "port=" + std::to_string(emulator.port()) + "\n")) {
    std::fprintf(stderr, "tavo_linkemu: cannot write ready file '%s'\n",
                 settings.readyFile.c_str());
    return 1;
  }
  const timespec every{static_cast<time_t>(settings.reportMs / 1000),
                       static_cast<long>(settings.reportMs % 1000 * 1'000'000)};
  for (;;) {
    const int signal = sigtimedwait(&stopSignals, nullptr, settings.reportMs ? &every : nullptr);
    if (signal > 0) break;
    if (errno == EAGAIN) {
      const EmulatorCounters c = emulator.counters();
      print("tavo_linkemu: after " + std::to_string(c.elapsedNs / 1'000'000) + " ms\n" +
            LinkReport::counters(c));
    }
  }
  emulator.stop();
  const EmulatorCounters c = emulator.counters();
  print("tavo_linkemu: stopping after " + std::to_string(c.elapsedNs / 1'000'000) + " ms\n" +
        LinkReport::counters(c));
  return 0;
}
