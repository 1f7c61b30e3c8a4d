// A UDP link emulator on real sockets and real time. A client sends to the
// emulator's port; the emulator forwards each datagram to the server through
// the client-to-server LinkModel and the server's datagrams back through the
// server-to-client one, so both directions are delayed, rate-limited, queued,
// lost, reordered, duplicated and corrupted as their profiles say. Accepted
// datagrams wait in one queue ordered by arrival time and leave in batches
// when their time comes. Timed wake-ups are at least kWakeGapNs apart, so a
// datagram may leave up to that much after its time (the counters say how
// late); a fast rate-limited flow then costs a wake-up per batch rather than
// per datagram. Needs Linux 5.11 or later (epoll_pwait2).
//
// One client address is served: the first one that sends. Datagrams from any
// other address are counted as foreign and dropped. The server sees every
// datagram come from the emulator's own socket.
//
// Ownership: owns its sockets and one loop thread, started by start() and
// joined by stop() or the destructor. Threads: start() and stop() on the
// owner's thread; the other calls from any thread. Profile changes and
// counter reads take the lock that the loop holds while it handles a wake-up,
// so they see whole wake-ups.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DatagramBatch.h"
#include "DeliveryQueue.h"
#include "LinkModel.h"

namespace tavo::linkemu {

enum class Direction : uint8_t { kToServer, kToClient };
const char* directionName(Direction direction);  // "to server", "to client"

struct LinkEmulatorConfig {
  std::string listenAddress = "127.0.0.1";
  uint16_t listenPort = 0;  // 0: a free port
  std::string serverAddress = "127.0.0.1";
  uint16_t serverPort = 0;
  LinkProfile toServer;
  LinkProfile toClient;
  uint64_t seed = 1;  // each direction's model gets a seed derived from it
};

struct EmulatorCounters {
  struct Side {
    LinkCounters link;
    uint64_t received = 0;     // datagrams read from the sending side
    uint64_t sent = 0;         // datagrams written to the receiving side, copies included
    uint64_t sendErrors = 0;   // datagrams the socket refused (not counting a full socket)
    uint64_t socketDrops = 0;  // dropped by the kernel before the emulator could read them
    uint64_t waiting = 0;      // accepted and not yet sent
    uint64_t lateTotalNs = 0;  // how long after their arrival time sent datagrams left
    uint64_t lateMaxNs = 0;
  };
  Side toServer;
  Side toClient;
  uint64_t foreign = 0;    // datagrams from an address other than the client's
  uint64_t elapsedNs = 0;  // since start()
  uint64_t cpuNs = 0;      // CPU time the emulator's loop thread has used

  const Side& side(Direction d) const { return d == Direction::kToServer ? toServer : toClient; }
};

class LinkEmulator {
 public:
  static constexpr uint64_t kWakeGapNs = 100'000;

  explicit LinkEmulator(LinkEmulatorConfig config);
  ~LinkEmulator();
  LinkEmulator(const LinkEmulator&) = delete;
  LinkEmulator& operator=(const LinkEmulator&) = delete;

  // Opens the sockets and starts the loop. False with a message when a
  // profile is unusable, an address does not resolve or a socket cannot be
  // made; nothing is left open then. A second start fails.
  [[nodiscard]] bool start(std::string& error);
  // Stops the loop and closes the sockets; datagrams still waiting are
  // discarded (they stay counted as waiting). Idempotent.
  void stop();
  // The port clients send to (after start).
  uint16_t port() const { return port_; }

  // The emulator's clock: nanoseconds since start().
  uint64_t nowNs() const;
  // From now on, datagrams entering in this direction meet this profile;
  // its times count from now. False (nothing changes) when the profile does
  // not pass check().
  [[nodiscard]] bool setProfile(Direction direction, const LinkProfile& profile);
  LinkProfile profile(Direction direction) const;
  // From now on the next datagram from any address but the current
  // client's names the client: a client that reconnects from a new socket
  // is served on, whatever the old one still had on its way.
  void acceptNewClient();
  EmulatorCounters counters() const;

 private:
  // One direction: its model, the socket it reads from and the one it writes to.
  struct Lane {
    Lane(Direction d, const LinkProfile& profile, uint64_t seed)
        : direction(d), model(profile, seed) {}
    Direction direction;
    LinkModel model;
    int in = -1;
    int out = -1;
    uint64_t received = 0;
    uint64_t sent = 0;
    uint64_t sendErrors = 0;
    uint64_t waiting = 0;
    uint64_t lateTotalNs = 0;
    uint64_t lateMaxNs = 0;
    uint32_t kernelDrops = 0;
    std::deque<DeliveryQueue::Item> outbox;  // due, not yet taken by the socket
    bool blocked = false;                    // the socket was full; waiting for EPOLLOUT
  };
  enum Tag : uint32_t { kFrontTag, kBackTag, kWakeTag };

  bool openSockets(std::string& error);
  void run();
  // Handles the events of one wake-up; false when the loop is to end.
  bool handle(const epoll_event* events, int count);
  // Reads what waits on the lane's input socket, a bounded number of batches.
  void readLane(Lane& lane);
  // True for the client's address; the first sender becomes the client.
  bool fromClient(const sockaddr_storage& from);
  void admit(Lane& lane, uint64_t nowNs, std::span<uint8_t> datagram);
  // Moves every datagram due by nowNs to its lane's outbox.
  void releaseDue(uint64_t nowNs);
  void flush(Lane& lane, uint64_t nowNs);
  void watchWritable(Lane& lane, bool on);
  // When the loop must wake next for deliveries (CLOCK_MONOTONIC), or 0.
  uint64_t nextWakeNs(uint64_t wokeNs) const;
  void closeAll();
  Lane& lane(Direction d) { return lanes_[static_cast<size_t>(d)]; }
  const Lane& lane(Direction d) const { return lanes_[static_cast<size_t>(d)]; }

  enum class Phase { kIdle, kRunning, kStopped };

  LinkEmulatorConfig config_;
  Phase phase_ = Phase::kIdle;  // start() and stop() run on the owner's thread
  int front_ = -1;              // faces the client
  int back_ = -1;               // connected to the server
  int epoll_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  uint64_t startNs_ = 0;  // CLOCK_MONOTONIC at start()
  std::thread thread_;

  mutable std::mutex mutex_;  // the loop holds it while it handles a wake-up
  Lane lanes_[2];
  sockaddr_storage client_{};
  socklen_t clientLen_ = 0;  // 0 until the first client datagram
  // The client acceptNewClient() let go of: never named again.
  sockaddr_storage replaced_{};
  socklen_t replacedLen_ = 0;
  uint64_t foreign_ = 0;
  std::optional<clockid_t> loopClock_;  // the loop thread's CPU clock while it runs
  uint64_t loopCpuNs_ = 0;              // what the loop thread used, once it ended
  DatagramBatch batch_;
  DeliveryQueue queue_;
};

}  // namespace tavo::linkemu
