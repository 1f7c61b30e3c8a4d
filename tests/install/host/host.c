/* A C99 host built against the installed package only. */
#include <stdio.h>
#include <tavoquic.h>

int main(int argc, char** argv) {
  tavoquic_client* client = NULL;
  uint32_t count = 0;
  if (argc < 2 || tavoquic_abi_version() != TAVOQUIC_ABI_VERSION) return 2;
  if (tavoquic_client_new(argv[1], "info", 0, &client) != TAVOQUIC_OK) return 1;
  int ok = tavoquic_set_client_as_kinect(client) == TAVOQUIC_OK &&
           tavoquic_initialize(client) == TAVOQUIC_OK &&
           tavoquic_get_num_quic_connections(client, &count) == TAVOQUIC_OK && count == 3400;
  tavoquic_client_free(client);
  printf("c host %s\n", ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
