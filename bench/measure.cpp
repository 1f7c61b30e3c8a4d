// tavo_measure: runs one command and reports what it cost.
//   tavo_measure [--server-pid PID] -- COMMAND [ARGS...]
// Prints key=value lines: wall_seconds, client_cpu_seconds (user+system of
// the command and its children), client_peak_rss_kb, and with --server-pid the
// CPU seconds that process used meanwhile (from /proc/PID/stat). The exit
// status is the command's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// utime + stime of a process in seconds; -1 when it cannot be read.
double processCpu(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // The command name may hold spaces; fields resume after its ')'.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  long serverPid = 0;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--server-pid") == 0 && i + 1 < argc) serverPid = std::stol(argv[++i]);
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: tavo_measure [--server-pid PID] -- COMMAND [ARGS...]\n");
    return 2;
  }
  char** command = argv + i + 1;
  const double serverBefore = serverPid ? processCpu(serverPid) : 0;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execvp(command[0], command);
    std::perror(command[0]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) < 0) {
    std::perror("tavo_measure");
    return 1;
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("wall_seconds=%.3f\nclient_cpu_seconds=%.3f\nclient_peak_rss_kb=%ld\n", wall,
              seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss);
  if (serverPid) std::printf("server_cpu_seconds=%.3f\n", processCpu(serverPid) - serverBefore);
  std::fflush(stdout);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
