// tavo_server: the reference QUIC server (see ServerOptions::usage()).
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "CertificateStore.h"
#include "ContentResponder.h"
#include "ReadyFile.h"
#include "ReferenceServer.h"
#include "ServerOptions.h"
#include "StopSignals.h"

using namespace tavo::server;

namespace {

std::mutex gOutput;

void printLine(const std::string& line) {
  std::lock_guard lock(gOutput);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool resolveCertificates(const ServerConfig& config, CertificatePaths& certs, std::string& error) {
  if (!config.certFile.empty()) {
    certs = {config.certFile, config.keyFile, ""};
    return true;
  }
  return CertificateStore(config.stateDir).ensure(certs, error);
}

std::string contentText(const ServerConfig& config) {
  return std::string("TavoQuic reference server 0.1.0, mode ") +
         ServerOptions::modeName(config.mode) + ", ALPN player kinect cg";
}

}  // namespace

int main(int argc, char** argv) {
  ServerConfig config;
  std::string error;
  switch (ServerOptions::parse(argc, argv, config, error)) {
    case ServerOptions::Result::kHelp:
      std::fputs(ServerOptions::usage().c_str(), stdout);
      return 0;
    case ServerOptions::Result::kError:
      std::fprintf(stderr, "tavo_server: %s\n\n%s", error.c_str(), ServerOptions::usage().c_str());
      return 2;
    case ServerOptions::Result::kRun:
      break;
  }
  const sigset_t stopSignals = tavo::tools::StopSignals::block();

  CertificatePaths certs;
  if (!resolveCertificates(config, certs, error)) {
    std::fprintf(stderr, "tavo_server: %s\n", error.c_str());
    return 1;
  }
  ReferenceServer server(config, certs, printLine);
  if (!server.start(error)) {
    std::fprintf(stderr, "tavo_server: %s\n", error.c_str());
    return 1;
  }
  ContentResponder content(contentText(config));
  if (config.contentEnabled && !content.start(config.address, config.contentPort, error)) {
    std::fprintf(stderr, "tavo_server: %s\n", error.c_str());
    return 1;
  }
  printLine("tavo_server: listening on " + config.address + " UDP port " +
            std::to_string(server.port()) + ", mode " + ServerOptions::modeName(config.mode));
  if (!certs.caFile.empty()) printLine("tavo_server: clients trust CA file " + certs.caFile);
  if (config.contentEnabled) {
    printLine("tavo_server: content information on TCP port " + std::to_string(content.port()));
  }
  if (!config.readyFile.empty() &&
      !tavo::tools::ReadyFile::write(config.readyFile,
                                     "quic=" + std::to_string(server.port()) +
                                         "\ncontent=" + std::to_string(content.port()) + "\n")) {
    std::fprintf(stderr, "tavo_server: cannot write ready file '%s'\n", config.readyFile.c_str());
    return 1;
  }
  int signal = 0;
  sigwait(&stopSignals, &signal);
  printLine("tavo_server: stopping");
  content.stop();
  server.stop();
  return 0;
}
