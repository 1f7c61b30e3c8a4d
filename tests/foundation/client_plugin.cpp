// A module that a test loads with dlopen: it pulls in the shared library, so
// unloading the module unloads the library too.
#include <cstdio>

#include "TavoQuicClient.h"

extern "C" __attribute__((visibility("default"))) int tavo_plugin_log_once(const char* dir) {
  quicclient::client::TavoQuicClient client(dir, "info", false, 0);
  return client.initialize() ? 0 : 1;
}
