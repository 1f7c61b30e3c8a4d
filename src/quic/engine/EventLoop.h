// One worker thread running an epoll loop. Every connection and listener is
// owned by exactly one loop; all of its state is touched only on that thread.
//
// Other threads reach a loop only through post() and runSync(), which queue a
// task and wake the loop through an eventfd. Objects registered with add() are
// called back on the loop thread; deferDelete() lets an object that may still
// be on the call stack be destroyed once the current dispatch has unwound.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavoquic::engine {

class EventLoop {
 public:
  // Receives readiness for one file descriptor on the loop thread.
  class IoHandler {
   public:
    virtual ~IoHandler() = default;
    virtual void onIo(int fd, uint32_t events) = 0;
  };

  EventLoop();
  // Stops the thread and joins it. Queued tasks that never ran are dropped.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when epoll or the eventfd could not be created.
  [[nodiscard]] bool valid() const { return epollFd_ >= 0 && wakeFd_ >= 0; }
  [[nodiscard]] bool onLoopThread() const;

  // Queues a task for the loop thread; never runs it inline.
  void post(std::function<void()> task);
  // Runs the task on the loop thread and returns after it ran: inline when
  // already there, otherwise posted and waited for.
  void runSync(const std::function<void()>& task);

  // The handler must stay alive until remove() (and the end of the current
  // dispatch). Loop thread only. False when epoll refuses the descriptor.
  bool add(int fd, uint32_t events, IoHandler* handler);
  bool modify(int fd, uint32_t events, IoHandler* handler);
  void remove(int fd);

  // Runs after the current batch of dispatches; loop thread only.
  void deferDelete(std::function<void()> task);

  // How many connections and listeners this loop serves; used to spread load.
  std::atomic<int> load{0};

 private:
  void run();
  void drainTasks();
  void drainDeferred();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::function<void()>> deferred_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace tavoquic::engine
