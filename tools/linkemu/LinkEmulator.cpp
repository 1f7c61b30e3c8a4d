#include "LinkEmulator.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavo::linkemu {
namespace {

// Batches read from one socket per wake-up before due datagrams go out, so a
// flood on one side cannot hold back the other side's deliveries.
constexpr int kReadBatchesPerWake = 8;
constexpr int kSocketBuffer = 8 << 20;
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint64_t kToClientSeedMix = 0x9e3779b97f4a7c15ULL;

uint64_t readClockNs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t monotonicNs() { return readClockNs(CLOCK_MONOTONIC); }

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool resolve(const std::string& host, uint16_t port, sockaddr_storage& out, socklen_t& len,
             std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot resolve '" + host + "': " + ::gai_strerror(rc);
    return false;
  }
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  len = found->ai_addrlen;
  ::freeaddrinfo(found);
  return true;
}

// Room for a full flight of a fast sender, so the emulator's own sockets drop
// nothing; beyond the system's limit (rmem_max) where the process may.
void prepareSocket(int fd) {
  const std::pair<int, int> sizes[] = {{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}};
  for (auto [force, plain] : sizes) {
    if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

socklen_t addressLength(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
         std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

}  // namespace

const char* directionName(Direction direction) {
  return direction == Direction::kToServer ? "to server" : "to client";
}

LinkEmulator::LinkEmulator(LinkEmulatorConfig config)
    : config_(std::move(config)),
      lanes_{Lane(Direction::kToServer, config_.toServer, config_.seed),
             Lane(Direction::kToClient, config_.toClient, config_.seed ^ kToClientSeedMix)} {}

LinkEmulator::~LinkEmulator() { stop(); }

bool LinkEmulator::start(std::string& error) {
  if (phase_ != Phase::kIdle) {
    error = "the emulator was started before";
    return false;
  }
  for (Direction d : {Direction::kToServer, Direction::kToClient}) {
    const std::string problem = lane(d).model.profile().check();
    if (!problem.empty()) {
      error = std::string(directionName(d)) + ": " + problem;
      return false;
    }
  }
  if (!openSockets(error)) {
    closeAll();
    return false;
  }
  phase_ = Phase::kRunning;
  startNs_ = monotonicNs();
  thread_ = std::thread([this] { run(); });
  return true;
}

void LinkEmulator::stop() {
  if (phase_ != Phase::kRunning) return;
  phase_ = Phase::kStopped;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  thread_.join();
  closeAll();
  std::lock_guard lock(mutex_);
  queue_.clear();
  for (Lane& l : lanes_) l.outbox.clear();
}

bool LinkEmulator::openSockets(std::string& error) {
  sockaddr_storage listen{}, server{};
  socklen_t listenLen = 0, serverLen = 0;
  if (!resolve(config_.listenAddress, config_.listenPort, listen, listenLen, error) ||
      !resolve(config_.serverAddress, config_.serverPort, server, serverLen, error)) {
    return false;
  }
  front_ = ::socket(listen.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  back_ = ::socket(server.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (front_ < 0 || back_ < 0) {
    error = systemError("socket");
    return false;
  }
  if (::bind(front_, reinterpret_cast<sockaddr*>(&listen), listenLen) != 0) {
    error = systemError("bind " + config_.listenAddress + " port " +
                        std::to_string(config_.listenPort));
    return false;
  }
  if (::connect(back_, reinterpret_cast<sockaddr*>(&server), serverLen) != 0) {
    error = systemError("connect to " + config_.serverAddress + " port " +
                        std::to_string(config_.serverPort));
    return false;
  }
  prepareSocket(front_);
  prepareSocket(back_);
  socklen_t len = sizeof listen;
  ::getsockname(front_, reinterpret_cast<sockaddr*>(&listen), &len);
  port_ = ntohs(listen.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(listen).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(listen).sin_port);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) {
    error = systemError("epoll or eventfd");
    return false;
  }
  const std::pair<int, Tag> watched[] = {{front_, kFrontTag}, {back_, kBackTag}, {wake_, kWakeTag}};
  for (auto [fd, tag] : watched) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = tag;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      error = systemError("epoll_ctl");
      return false;
    }
  }
  lane(Direction::kToServer).in = lane(Direction::kToClient).out = front_;
  lane(Direction::kToClient).in = lane(Direction::kToServer).out = back_;
  return true;
}

void LinkEmulator::closeAll() {
  for (int* fd : {&front_, &back_, &epoll_, &wake_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

uint64_t LinkEmulator::nowNs() const { return startNs_ ? monotonicNs() - startNs_ : 0; }

bool LinkEmulator::setProfile(Direction direction, const LinkProfile& profile) {
  if (!profile.check().empty()) return false;
  std::lock_guard lock(mutex_);
  lane(direction).model.setProfile(profile, nowNs());
  return true;
}

void LinkEmulator::acceptNewClient() {
  std::lock_guard lock(mutex_);
  // The old client's datagrams still on their way (read after this call)
  // must not name it again: the new socket would then be ignored.
  if (clientLen_ != 0) {
    replaced_ = client_;
    replacedLen_ = clientLen_;
  }
  clientLen_ = 0;
}

LinkProfile LinkEmulator::profile(Direction direction) const {
  std::lock_guard lock(mutex_);
  return lane(direction).model.profile();
}

EmulatorCounters LinkEmulator::counters() const {
  EmulatorCounters c;
  std::lock_guard lock(mutex_);
  for (Direction d : {Direction::kToServer, Direction::kToClient}) {
    const Lane& l = lane(d);
    EmulatorCounters::Side& s = d == Direction::kToServer ? c.toServer : c.toClient;
    s.link = l.model.counters();
    s.received = l.received;
    s.sent = l.sent;
    s.sendErrors = l.sendErrors;
    s.socketDrops = l.kernelDrops;
    s.waiting = l.waiting;
    s.lateTotalNs = l.lateTotalNs;
    s.lateMaxNs = l.lateMaxNs;
  }
  c.foreign = foreign_;
  c.elapsedNs = nowNs();
  c.cpuNs = loopClock_ ? readClockNs(*loopClock_) : loopCpuNs_;
  return c;
}

void LinkEmulator::run() {
  ::pthread_setname_np(::pthread_self(), "tavo_linkemu");
  // Deliveries are timed to the microsecond; the default 50 us timer slack
  // would blur them.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  {
    std::lock_guard lock(mutex_);
    clockid_t clock;
    if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) loopClock_ = clock;
  }
  epoll_event events[3];
  uint64_t wakeAt = 0;
  for (;;) {
    timespec timeout{};
    if (wakeAt > 0) {
      const uint64_t now = monotonicNs();
      const uint64_t wait = wakeAt > now ? wakeAt - now : 0;
      timeout = {static_cast<time_t>(wait / kNsPerSecond), static_cast<long>(wait % kNsPerSecond)};
    }
    const int n = ::epoll_pwait2(epoll_, events, 3, wakeAt > 0 ? &timeout : nullptr, nullptr);
    const bool failed = n < 0 && errno != EINTR;
    std::lock_guard lock(mutex_);
    if (failed || !handle(events, std::max(n, 0))) {
      // The clock goes with the thread; keep what it read.
      loopCpuNs_ = readClockNs(CLOCK_THREAD_CPUTIME_ID);
      loopClock_.reset();
      return;
    }
    const uint64_t woke = monotonicNs();
    releaseDue(woke - startNs_);
    for (Lane& l : lanes_) flush(l, woke - startNs_);
    wakeAt = nextWakeNs(woke);
  }
}

bool LinkEmulator::handle(const epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    const uint32_t ready = events[i].events;
    switch (events[i].data.u32) {
      case kWakeTag:
        return false;
      case kFrontTag:
        if (ready & EPOLLOUT) watchWritable(lane(Direction::kToClient), false);
        if (ready & (EPOLLIN | EPOLLERR)) readLane(lane(Direction::kToServer));
        break;
      case kBackTag:
        if (ready & EPOLLOUT) watchWritable(lane(Direction::kToServer), false);
        if (ready & (EPOLLIN | EPOLLERR)) readLane(lane(Direction::kToClient));
        break;
    }
  }
  return true;
}

uint64_t LinkEmulator::nextWakeNs(uint64_t wokeNs) const {
  if (queue_.empty()) return 0;
  return std::max(startNs_ + queue_.front().dueNs, wokeNs + kWakeGapNs);
}

void LinkEmulator::readLane(Lane& lane) {
  for (int round = 0; round < kReadBatchesPerWake; ++round) {
    // A socket error (an ICMP unreachable on the server side) is taken off
    // the socket by the failed read; the next wake-up reads on.
    const int n = batch_.receive(lane.in, &lane.kernelDrops);
    if (n <= 0) return;
    const uint64_t now = nowNs();
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (lane.direction == Direction::kToServer && !fromClient(batch_.from(i))) {
        ++foreign_;
        continue;
      }
      admit(lane, now, batch_.bytes(i));
    }
    if (static_cast<size_t>(n) < DatagramBatch::kMax) return;
  }
}

bool LinkEmulator::fromClient(const sockaddr_storage& from) {
  if (clientLen_ == 0 && replacedLen_ != 0 && sameAddress(replaced_, from)) return false;
  if (clientLen_ == 0) {
    client_ = from;
    clientLen_ = addressLength(from);
    return true;
  }
  return sameAddress(client_, from);
}

void LinkEmulator::admit(Lane& lane, uint64_t nowNs, std::span<uint8_t> datagram) {
  ++lane.received;
  const Verdict v = lane.model.offer(nowNs, datagram);
  for (int copy = 0; copy < v.copies; ++copy) {
    queue_.push(v.arrivalNs, static_cast<int>(lane.direction), datagram);
  }
  lane.waiting += static_cast<uint64_t>(v.copies);
}

void LinkEmulator::releaseDue(uint64_t nowNs) {
  while (!queue_.empty() && queue_.front().dueNs <= nowNs) {
    DeliveryQueue::Item item = queue_.take();
    lanes_[item.lane].outbox.push_back(std::move(item));
  }
}

void LinkEmulator::flush(Lane& lane, uint64_t nowNs) {
  const bool toClient = lane.direction == Direction::kToClient;
  const sockaddr* dest = toClient ? reinterpret_cast<const sockaddr*>(&client_) : nullptr;
  const std::vector<uint8_t>* batch[DatagramBatch::kMax];
  while (!lane.outbox.empty() && !lane.blocked) {
    const size_t n = std::min(lane.outbox.size(), DatagramBatch::kMax);
    for (size_t i = 0; i < n; ++i) batch[i] = &lane.outbox[i].bytes;
    const int rc = DatagramBatch::send(lane.out, dest, clientLen_, {batch, n});
    if (rc == -EAGAIN || rc == -EWOULDBLOCK) {
      watchWritable(lane, true);
      return;
    }
    // A refused datagram is counted and skipped; the rest are tried again.
    const size_t done = rc > 0 ? static_cast<size_t>(rc) : 1;
    if (rc <= 0) ++lane.sendErrors;
    for (size_t i = 0; i < done; ++i) {
      DeliveryQueue::Item& item = lane.outbox.front();
      if (rc > 0) {
        const uint64_t late = nowNs - std::min(nowNs, item.dueNs);
        ++lane.sent;
        lane.lateTotalNs += late;
        lane.lateMaxNs = std::max(lane.lateMaxNs, late);
      }
      queue_.recycle(std::move(item.bytes));
      lane.outbox.pop_front();
    }
    lane.waiting -= done;
  }
}

void LinkEmulator::watchWritable(Lane& lane, bool on) {
  lane.blocked = on;
  epoll_event ev{};
  ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
  ev.data.u32 = lane.out == front_ ? kFrontTag : kBackTag;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, lane.out, &ev);
}

}  // namespace tavo::linkemu
