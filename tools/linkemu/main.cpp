// tavo_linkemu: the link emulator as a command (see LinkEmuOptions::usage()).
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "LinkEmuOptions.h"
#include "LinkEmulator.h"
#include "LinkReport.h"

using namespace tavo::linkemu;

namespace {

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Written to a temporary name first so a reader polling for the file never
// sees it half-written.
bool writeReadyFile(const std::string& path, uint16_t port) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "port=" << port << "\n";
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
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
  // Blocked before the loop thread exists, so only sigtimedwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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
  if (!settings.readyFile.empty() && !writeReadyFile(settings.readyFile, emulator.port())) {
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
