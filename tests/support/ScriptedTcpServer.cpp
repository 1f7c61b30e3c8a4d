#include "support/ScriptedTcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace tavo::test {

namespace {

constexpr int kPollMs = 20;
constexpr auto kStepLimit = std::chrono::seconds(5);

bool readable(int socket) {
  pollfd entry{socket, POLLIN, 0};
  return poll(&entry, 1, kPollMs) > 0;
}

}  // namespace

Script& Script::expect(size_t count) {
  list.push_back({Step::Kind::Expect, {}, count});
  return *this;
}

Script& Script::send(std::string bytes, size_t pieceSize) {
  list.push_back({Step::Kind::Send, std::move(bytes), pieceSize});
  return *this;
}

Script& Script::pause(int milliseconds) {
  list.push_back({Step::Kind::Pause, {}, static_cast<size_t>(milliseconds)});
  return *this;
}

Script& Script::hold() {
  list.push_back({Step::Kind::Hold, {}, 0});
  return *this;
}

Script& Script::abort() {
  list.push_back({Step::Kind::Abort, {}, 0});
  return *this;
}

ScriptedTcpServer::ScriptedTcpServer(Script script) : script(std::move(script)) {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) throw std::runtime_error("test server: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(listener);
    throw std::runtime_error("test server: bind/listen");
  }
  boundPort = ntohs(address.sin_port);
  thread = std::thread([this] { run(); });
}

ScriptedTcpServer::~ScriptedTcpServer() {
  stopping = true;
  thread.join();
  close(listener);
}

std::vector<std::string> ScriptedTcpServer::received() {
  std::unique_lock lock(mutex);
  idle.wait_for(lock, kStepLimit, [this] { return !busy; });
  return records;
}

size_t ScriptedTcpServer::connectionCount() { return received().size(); }

void ScriptedTcpServer::run() {
  while (!stopping) {
    if (!readable(listener)) continue;
    const int socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    {
      std::lock_guard lock(mutex);
      busy = true;
      records.emplace_back();
    }
    serve(socket);
    {
      std::lock_guard lock(mutex);
      busy = false;
    }
    idle.notify_all();
  }
}

void ScriptedTcpServer::serve(int socket) {
  std::string record;
  bool open = true;
  for (const auto& step : script.steps()) {
    if (!open) break;
    switch (step.kind) {
      case Script::Step::Kind::Expect:
        open = readInto(socket, step.count, record);
        break;
      case Script::Step::Kind::Send:
        writeAll(socket, step.bytes, step.count);
        break;
      case Script::Step::Kind::Pause:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.count));
        break;
      case Script::Step::Kind::Hold:
        while (!stopping && readInto(socket, 1, record)) {
        }
        open = false;
        break;
      case Script::Step::Kind::Abort: {
        const linger reset{1, 0};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        open = false;
        break;
      }
    }
  }
  if (open) {
    // An orderly end: half-close, then take whatever the client still sends
    // until it closes, so that no unread byte turns the close into a reset.
    shutdown(socket, SHUT_WR);
    while (readInto(socket, 1, record)) {
    }
  }
  close(socket);
  std::lock_guard lock(mutex);
  records.back() = std::move(record);
}

bool ScriptedTcpServer::readInto(int socket, size_t count, std::string& record) {
  const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
  size_t got = 0;
  char buffer[65536];
  while (got < count) {
    if (stopping || std::chrono::steady_clock::now() > deadline) return false;
    if (!readable(socket)) continue;
    const ssize_t n = recv(socket, buffer, std::min(sizeof(buffer), count - got), 0);
    if (n <= 0) return false;
    record.append(buffer, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return true;
}

void ScriptedTcpServer::writeAll(int socket, const std::string& bytes, size_t pieceSize) {
  const int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  const size_t piece = pieceSize == 0 ? bytes.size() : pieceSize;
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = std::min(bytes.size(), at + piece);
    while (at < end) {
      const ssize_t n = ::send(socket, bytes.data() + at, end - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
    if (pieceSize != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

uint16_t closedLoopbackPort() {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  bind(probe, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  close(probe);
  return ntohs(address.sin_port);
}

std::string le32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::string packet(const std::string& tag, uint32_t bodySize, uint32_t serviceId,
                   const std::string& body) {
  return tag + le32(bodySize) + le32(serviceId) + body;
}

std::string packet(const std::string& tag, const std::string& body) {
  return packet(tag, static_cast<uint32_t>(body.size()), 0, body);
}

}  // namespace tavo::test
