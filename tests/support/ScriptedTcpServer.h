// A TCP server on 127.0.0.1 (ephemeral port) for tests of the content
// channel. It plays one script on every connection it accepts, one
// connection at a time on its own thread, and records every byte each
// connection sent, in order.
//
// After the last step the server half-closes and reads until the client
// closes, so the client always sees an orderly end (never a reset) unless the
// script aborts. Destroying the server stops it and joins its thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavo::test {

class Script {
 public:
  struct Step {
    enum class Kind { Expect, Send, Pause, Hold, Abort };
    Kind kind;
    std::string bytes;
    size_t count = 0;  // Expect: bytes to read; Send: piece size (0 = all at once)
  };

  // Reads until count bytes of this step have arrived (or the client closes,
  // or 5 s pass).
  Script& expect(size_t count);
  // Writes bytes, in pieces of pieceSize bytes with a short pause between
  // them when pieceSize is not 0, so that the client receives them apart.
  Script& send(std::string bytes, size_t pieceSize = 0);
  Script& pause(int milliseconds);
  // Keeps the connection open without sending until the client closes it or
  // the server is destroyed.
  Script& hold();
  // Resets the connection (RST) instead of closing it in order.
  Script& abort();

  const std::vector<Step>& steps() const { return list; }

 private:
  std::vector<Step> list;
};

class ScriptedTcpServer {
 public:
  explicit ScriptedTcpServer(Script script);
  ~ScriptedTcpServer();
  ScriptedTcpServer(const ScriptedTcpServer&) = delete;
  ScriptedTcpServer& operator=(const ScriptedTcpServer&) = delete;

  uint16_t port() const { return boundPort; }
  // What each connection sent, first connection first. Waits (up to 5 s)
  // until no connection is in progress.
  std::vector<std::string> received();
  size_t connectionCount();

 private:
  void run();
  void serve(int socket);
  bool readInto(int socket, size_t count, std::string& record);
  void writeAll(int socket, const std::string& bytes, size_t pieceSize);

  Script script;
  int listener = -1;
  uint16_t boundPort = 0;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable idle;
  bool busy = false;
  std::vector<std::string> records;
  std::thread thread;
};

// A loopback port on which nothing listens (bound once, then released).
uint16_t closedLoopbackPort();

// A content-channel packet: tag, little-endian body size, little-endian
// service id, then body. bodySize is written as given.
std::string packet(const std::string& tag, uint32_t bodySize, uint32_t serviceId,
                   const std::string& body);
// A packet whose announced size is the body's own size.
std::string packet(const std::string& tag, const std::string& body);
// A little-endian 32-bit number as four bytes.
std::string le32(uint32_t value);

}  // namespace tavo::test
