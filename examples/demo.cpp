// Demo host: builds a client, picks a role and VV mode, initialises it with
// QUIC off into a log directory and reports where the log went.
#include <cstdio>
#include <filesystem>
#include <string>

#include "TavoQuicClient.h"

int main(int argc, char** argv) {
  const std::string logDir = argc > 1 ? argv[1] : "tavo-demo-logs";
  quicclient::client::TavoQuicClient client(logDir.c_str(), "debug", false, 0);
  client.setClientAsKinect()->setVVMode(true);
  if (!client.initialize()) {
    std::fprintf(stderr, "initialize failed\n");
    return 1;
  }
  std::printf("\nLog written to %s\n",
              (std::filesystem::absolute(logDir) / "log.log").string().c_str());
  return 0;
}
