// A host built against the installed package only.
#include <TavoQuicClient.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  quicclient::client::TavoQuicClient client(argv[1], "info", false, 0);
  if (!client.setClientAsKinect()->setVVMode(true)->initialize()) return 1;
  std::printf("host ok\n");
  return client.getNumQuicConnections() == 3400 ? 0 : 1;
}
