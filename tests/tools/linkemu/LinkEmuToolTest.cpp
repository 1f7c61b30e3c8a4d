#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackPorts.h"
#include "TempDir.h"

namespace {

using tavo::test::ChildProcess;
using tavo::test::LoopbackPorts;
using tavo::test::readFile;
using tavo::test::TempDir;
using namespace std::chrono_literals;

bool waitForFile(const std::filesystem::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Datagrams that reach fd until 300 ms pass without one; the source of the
// last is kept in from.
int drain(int fd, sockaddr_in* from) {
  int count = 0;
  char buf[2048];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 300) > 0) {
    socklen_t len = sizeof *from;
    if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &len) >= 0) ++count;
  }
  return count;
}

TEST(LinkEmuTool, ForwardsBothWaysAndSummarisesWhatItDroppedOnSigterm) {
  const TempDir dir;
  const int server = LoopbackPorts::openUdp();
  const int client = LoopbackPorts::openUdp();
  ChildProcess tool;
  ASSERT_TRUE(tool.start({TAVO_LINKEMU_BINARY, "--port", "0", "--server",
                          "127.0.0.1:" + std::to_string(LoopbackPorts::portOf(server)),
                          "--ready-file", (dir / "ready").string(), "--report-ms", "50",
                          "--up-max-datagram", "100", "--down-delay-ms", "5"},
                         (dir / "log").string()));
  ASSERT_TRUE(waitForFile(dir / "ready")) << readFile(dir / "log");
  const std::string ready = readFile(dir / "ready");
  ASSERT_EQ(ready.rfind("port=", 0), 0u) << ready;
  const sockaddr_in emulator =
      LoopbackPorts::address(static_cast<uint16_t>(std::stoi(ready.substr(5))));

  const std::vector<size_t> sizes = {10, 100, 101, 50, 1200};
  for (size_t size : sizes) {
    const std::vector<char> datagram(size, 'x');
    sendto(client, datagram.data(), size, 0, reinterpret_cast<const sockaddr*>(&emulator),
           sizeof emulator);
  }
  sockaddr_in back{};
  EXPECT_EQ(drain(server, &back), 3);
  for (int i = 0; i < 4; ++i) {
    sendto(server, "reply", 5, 0, reinterpret_cast<const sockaddr*>(&back), sizeof back);
  }
  sockaddr_in ignored{};
  EXPECT_EQ(drain(client, &ignored), 4);

  tool.signal(SIGTERM);
  EXPECT_EQ(tool.wait(5000), 0);
  const std::string log = readFile(dir / "log");
  EXPECT_NE(log.find("to server: datagrams over 100 B dropped"), std::string::npos) << log;
  EXPECT_NE(log.find("to client: delay 5 ms"), std::string::npos) << log;
  EXPECT_NE(log.find("tavo_linkemu: after "), std::string::npos) << log;
  const std::string summary = log.substr(log.find("tavo_linkemu: stopping"));
  EXPECT_NE(summary.find("to server: 5 in (0.0 MB), 3 out, dropped 2 (too large 2)"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("to client: 4 in (0.0 MB), 4 out"), std::string::npos) << summary;
  close(server);
  close(client);
}

TEST(LinkEmuTool, BadOptionStopsWithUsage) {
  const TempDir dir;
  ChildProcess tool;
  ASSERT_TRUE(tool.start({TAVO_LINKEMU_BINARY, "--loss", "2"}, (dir / "log").string()));
  EXPECT_EQ(tool.wait(5000), 2);
  const std::string log = readFile(dir / "log");
  EXPECT_NE(log.find("loss must be between 0 and 1"), std::string::npos) << log;
  EXPECT_NE(log.find("--max-datagram-from-ms"), std::string::npos) << log;
}

}  // namespace
