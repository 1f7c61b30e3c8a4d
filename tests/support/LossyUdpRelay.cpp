#include "LossyUdpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace tavo::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHoldLimit = std::chrono::milliseconds(5);

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The decisions and the held datagram of one direction.
struct Direction {
  explicit Direction(uint64_t seed) : rng(seed) {}
  std::mt19937_64 rng;
  std::vector<uint8_t> held;
  bool holding = false;
  Clock::time_point holdUntil{};

  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }
};

}  // namespace

LossyUdpRelay::LossyUdpRelay(RelayProfile profile) : profile_(profile) {}

LossyUdpRelay::~LossyUdpRelay() { stop(); }

bool LossyUdpRelay::start(uint16_t serverPort, std::string& error) {
  front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in front = loopback(0);
  sockaddr_in server = loopback(serverPort);
  if (front_ < 0 || back_ < 0 || wake_ < 0 ||
      ::bind(front_, reinterpret_cast<sockaddr*>(&front), sizeof front) != 0 ||
      ::connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    error = std::string("relay sockets: ") + std::strerror(errno);
    stop();
    return false;
  }
  // Room for a full flight of a fast sender, so the relay itself loses little.
  int size = 8 << 20;
  for (int fd : {front_, back_}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  socklen_t len = sizeof front;
  ::getsockname(front_, reinterpret_cast<sockaddr*>(&front), &len);
  port_ = ntohs(front.sin_port);
  thread_ = std::thread([this] { run(); });
  return true;
}

void LossyUdpRelay::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  for (int* fd : {&front_, &back_, &wake_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

LossyUdpRelay::Counters LossyUdpRelay::counters() const {
  return {received_.load(), dropped_.load(), duplicated_.load(), reordered_.load()};
}

void LossyUdpRelay::run() {
  Direction toServer(profile_.seed);
  Direction toClient(profile_.seed ^ 0x9e3779b97f4a7c15ULL);
  sockaddr_in client{};
  bool haveClient = false;
  std::vector<uint8_t> buf(65536);

  auto emit = [&](bool up, const uint8_t* data, size_t len) {
    if (up) {
      ::send(back_, data, len, 0);
    } else if (haveClient) {
      ::sendto(front_, data, len, 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    }
  };
  auto release = [&](bool up, Direction& d) {
    if (!d.holding) return;
    d.holding = false;
    emit(up, d.held.data(), d.held.size());
  };
  auto forward = [&](bool up, Direction& d, size_t len) {
    ++received_;
    if (d.chance(profile_.drop)) {
      ++dropped_;
      return;
    }
    const bool dup = d.chance(profile_.duplicate);
    if (!d.holding && d.chance(profile_.reorder)) {
      ++reordered_;
      d.held.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
      d.holding = true;
      d.holdUntil = Clock::now() + kHoldLimit;
      return;
    }
    emit(up, buf.data(), len);
    if (dup) {
      ++duplicated_;
      emit(up, buf.data(), len);
    }
    release(up, d);
  };

  for (;;) {
    long timeout = -1;
    const auto now = Clock::now();
    for (Direction* d : {&toServer, &toClient}) {
      if (!d->holding) continue;
      const long ms = std::max<long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(d->holdUntil - now).count() + 1);
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 3, static_cast<int>(timeout)) < 0 && errno != EINTR) return;
    if (fds[2].revents) return;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLen);
      if (n >= 0 && (!haveClient || (from.sin_port == client.sin_port &&
                                     from.sin_addr.s_addr == client.sin_addr.s_addr))) {
        client = from;
        haveClient = true;
        forward(true, toServer, static_cast<size_t>(n));
      }
    }
    if (fds[1].revents & POLLIN) {
      ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
      if (n >= 0) forward(false, toClient, static_cast<size_t>(n));
    }
    const auto later = Clock::now();
    if (toServer.holding && later >= toServer.holdUntil) release(true, toServer);
    if (toClient.holding && later >= toClient.holdUntil) release(false, toClient);
  }
}

}  // namespace tavo::test
