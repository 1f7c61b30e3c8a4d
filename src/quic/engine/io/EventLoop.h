// One worker thread running an epoll loop. Every connection and listener is
// owned by exactly one loop; all of its state is touched only on that thread.
//
// Other threads reach a loop only through post() and runSync(), which queue a
// task and wake the loop through an eventfd. One pass of the loop reads the
// ready descriptors, then runs the tasks queued so far (urgent ones first),
// then the work asked for with afterTasks(); dispose() frees an object once
// the dispatch that may still use it has unwound.
//
// A loop thread that must wait for another loop (runSync from a handler)
// runs its own queued tasks while it waits, in order, so two loops waiting
// for each other both go on. Those nested tasks run as an application
// handler's calls into the engine do: objects are freed, and afterTasks()
// work done, only once the outer dispatch has unwound.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavo::engine {

class EventLoop {
 public:
  // Receives readiness for one file descriptor on the loop thread.
  class IoHandler {
   public:
    virtual ~IoHandler() = default;
    virtual void onIo(uint32_t events) = 0;
  };

  // Queued: behind the tasks already queued. First: ahead of them, behind
  // only other First tasks and the dispatch running now.
  enum class Order { Queued, First };

  EventLoop();
  // Stops the thread and joins it, then runs what is still queued on the
  // calling thread (which counts as the loop thread meanwhile).
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when epoll or the eventfd could not be created.
  [[nodiscard]] bool valid() const { return epollFd_ >= 0 && wakeFd_ >= 0; }
  [[nodiscard]] bool onLoopThread() const { return current() == this; }
  // The loop whose thread is calling, or null off the engine's threads.
  static EventLoop* current();

  // Queues a task for the loop thread; never runs it inline.
  void post(std::function<void()> task, Order order = Order::Queued);
  // Runs the task on the loop thread and returns after it ran: inline when
  // already there, otherwise queued and waited for (running the calling
  // loop's own tasks meanwhile when the caller is another loop).
  void runSync(const std::function<void()>& task, Order order = Order::Queued);

  // The handler must stay alive until remove() (and the end of the current
  // dispatch). Loop thread only. False when epoll refuses the descriptor.
  bool add(int fd, uint32_t events, IoHandler* handler);
  bool modify(int fd, uint32_t events, IoHandler* handler);
  void remove(int fd);

  // Runs once the current dispatch has unwound; loop thread only.
  void defer(std::function<void()> task);
  // Runs fn on the loop after the dispatch that may still use the object has
  // unwound; any thread. For the last release of an object.
  void dispose(std::function<void()> fn);
  // Runs after the tasks of the current pass (or the I/O dispatch running
  // now); loop thread only. Work that many tasks ask for and that should
  // happen once for all of them.
  void afterTasks(std::function<void()> task);

  // How many connections and listeners this loop serves; used to spread load.
  std::atomic<int> load{0};

 private:
  void run();
  // Runs queued tasks: urgent ones first, then at most the number of normal
  // tasks queued when it began. Nested: inside a handler's wait, so nothing
  // deferred or asked for afterwards runs yet.
  void runTasks(bool nested);
  void runDeferred();
  void runAfterTasks();
  // Runs this loop's tasks until done is set (by the waited-for task).
  void serveUntil(const bool& done);
  void wake();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;   // under mutex_
  std::deque<std::function<void()>> urgent_;  // under mutex_
  std::condition_variable nestedWake_;        // with mutex_
  int nestedWaiters_ = 0;                     // under mutex_
  std::vector<std::function<void()>> deferred_;
  std::vector<std::function<void()>> after_;
  std::thread thread_;
};

}  // namespace tavo::engine
