#include "EventLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace tavo::engine {
namespace {

thread_local EventLoop* tCurrent = nullptr;

// Marks the calling thread as loop's for the object's life.
class OnLoop {
 public:
  explicit OnLoop(EventLoop* loop) : previous_(std::exchange(tCurrent, loop)) {}
  ~OnLoop() { tCurrent = previous_; }
  OnLoop(const OnLoop&) = delete;
  OnLoop& operator=(const OnLoop&) = delete;

 private:
  EventLoop* previous_;
};

}  // namespace

EventLoop::EventLoop() {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (!valid()) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor is the only one without a handler
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] { run(); });
}

EventLoop::~EventLoop() {
  if (thread_.joinable()) {
    stop_.store(true);
    wake();
    thread_.join();
  }
  {
    // Whatever was queued last still runs, so that no waiter is left behind
    // and no reference held by a task is lost.
    OnLoop here(this);
    for (;;) {
      runTasks(false);
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty() && urgent_.empty()) break;
    }
  }
  if (wakeFd_ >= 0) close(wakeFd_);
  if (epollFd_ >= 0) close(epollFd_);
}

EventLoop* EventLoop::current() { return tCurrent; }

void EventLoop::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof(one));
}

void EventLoop::post(std::function<void()> task, Order order) {
  bool wasIdle;
  bool nested;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wasIdle = tasks_.empty() && urgent_.empty();
    (order == Order::First ? urgent_ : tasks_).push_back(std::move(task));
    nested = nestedWaiters_ > 0;
  }
  if (nested) nestedWake_.notify_all();
  if (wasIdle) wake();
}

void EventLoop::runSync(const std::function<void()>& task, Order order) {
  if (onLoopThread()) {
    task();
    return;
  }
  EventLoop* caller = current();
  bool done = false;
  std::mutex m;
  std::condition_variable cv;
  // caller by value: once done is set the waiter may return, and nothing of
  // its frame may be touched after that.
  post(
      [&task, &done, &m, &cv, caller] {
        task();
        if (caller != nullptr) {
          {
            std::lock_guard<std::mutex> lock(caller->mutex_);
            done = true;
          }
          caller->nestedWake_.notify_all();
        } else {
          std::lock_guard<std::mutex> lock(m);
          done = true;
          cv.notify_one();
        }
      },
      order);
  if (caller != nullptr) {
    // Blocking here could leave this loop and the other one each waiting
    // for the other: keep serving this loop's queue instead.
    caller->serveUntil(done);
  } else {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }
}

void EventLoop::serveUntil(const bool& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++nestedWaiters_;
  while (!done) {
    if (!urgent_.empty() || !tasks_.empty()) {
      lock.unlock();
      runTasks(true);
      lock.lock();
      continue;
    }
    nestedWake_.wait(lock);
  }
  --nestedWaiters_;
}

bool EventLoop::add(int fd, uint32_t events, IoHandler* handler) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = handler;
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::modify(int fd, uint32_t events, IoHandler* handler) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = handler;
  return epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::remove(int fd) { epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::defer(std::function<void()> task) { deferred_.push_back(std::move(task)); }

void EventLoop::dispose(std::function<void()> fn) {
  if (onLoopThread()) {
    defer(std::move(fn));
    return;
  }
  post([this, fn = std::move(fn)]() mutable { defer(std::move(fn)); });
}

void EventLoop::afterTasks(std::function<void()> task) { after_.push_back(std::move(task)); }

void EventLoop::runTasks(bool nested) {
  size_t budget;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    budget = tasks_.size();
  }
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!urgent_.empty()) {
        task = std::move(urgent_.front());
        urgent_.pop_front();
      } else if (budget > 0 && !tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
        --budget;
      } else {
        break;
      }
    }
    task();
    task = nullptr;  // drops what it held before deferred frees run
    if (!nested) runDeferred();
  }
  if (nested) return;
  runAfterTasks();
  bool more;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    more = !tasks_.empty() || !urgent_.empty();
  }
  // Tasks queued during this pass found the queue busy and did not wake us.
  if (more) wake();
}

void EventLoop::runDeferred() {
  while (!deferred_.empty()) {
    std::vector<std::function<void()>> d;
    d.swap(deferred_);
    for (auto& t : d) t();
  }
}

void EventLoop::runAfterTasks() {
  while (!after_.empty()) {
    std::vector<std::function<void()>> list;
    list.swap(after_);
    for (auto& t : list) t();
    list.clear();
    runDeferred();
  }
}

void EventLoop::run() {
  OnLoop here(this);
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  while (!stop_.load()) {
    int n = epoll_wait(epollFd_, events, kMaxEvents, -1);
    if (n < 0) continue;  // EINTR
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof(v));
        continue;
      }
      static_cast<IoHandler*>(events[i].data.ptr)->onIo(events[i].events);
    }
    // Handlers removed during this batch are freed only now, so a later
    // event of the same batch never reaches freed memory.
    runDeferred();
    runTasks(false);
  }
}

}  // namespace tavo::engine
