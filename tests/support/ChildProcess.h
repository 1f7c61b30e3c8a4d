// A program started by a test (a peer server), ended when the object goes.
// Ownership: owns the child; the destructor sends SIGTERM, waits up to two
// seconds, then SIGKILLs and reaps it. Threads: one test thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavo::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (searched in PATH) with stdout and stderr sent to logFile.
  [[nodiscard]] bool start(const std::vector<std::string>& argv, const std::string& logFile);
  // True while the child has not exited; reaps it when it has.
  bool running();
  // Waits up to timeoutMs for the child to exit; its exit status, or -1.
  int wait(int timeoutMs);
  // Sends a signal to a running child.
  void signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace tavo::test
