// tavo_tcp_bench: the plain-TCP baseline of the benchmark.
//   tavo_tcp_bench sink --port-file F      accept one connection on 127.0.0.1
//                                          (free port written to F), read to EOF
//   tavo_tcp_bench send --port P --bytes N write N bytes, then close
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "LoopbackAddress.h"

namespace {

constexpr size_t kBlock = 256 * 1024;

int sink(const std::string& portFile) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopbackAddress(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("sink");
    return 1;
  }
  std::ofstream(portFile) << ntohs(a.sin_port) << "\n";
  int c = accept(fd, nullptr, nullptr);
  std::vector<char> buf(kBlock);
  unsigned long long total = 0;
  for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  std::printf("received=%llu\n", total);
  close(c);
  close(fd);
  return 0;
}

int send(uint16_t port, unsigned long long bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopbackAddress(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 1;
  }
  std::vector<char> buf(kBlock, 'x');
  while (bytes > 0) {
    const size_t want = bytes < kBlock ? static_cast<size_t>(bytes) : kBlock;
    const ssize_t n = write(fd, buf.data(), want);
    if (n <= 0) {
      std::perror("write");
      return 1;
    }
    bytes -= static_cast<size_t>(n);
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "sink") == 0 && std::strcmp(argv[2], "--port-file") == 0)
    return sink(argv[3]);
  if (argc == 6 && std::strcmp(argv[1], "send") == 0 && std::strcmp(argv[2], "--port") == 0 &&
      std::strcmp(argv[4], "--bytes") == 0)
    return send(static_cast<uint16_t>(std::stoul(argv[3])), std::stoull(argv[5]));
  std::fprintf(stderr, "usage: tavo_tcp_bench sink --port-file F | send --port P --bytes N\n");
  return 2;
}
