// The library's diagnostic log: one entry per event, stamped with the local
// time to the microsecond, tagged by component and filtered by level, written
// to <directory>/<name>.log and, when switched on, echoed to standard output.
//
// Entry layout: "[YYYYMMDD:HHMMSS.uuuuuu][tag][LEVL] message". Entries are
// separated by a newline written at the start of the next one, so the file
// never ends in a newline; console entries all start with one.
//
// Durability: each entry reaches the file with one write(2) as it is logged,
// nothing is held back in the process, so a host that crashes or is killed
// loses no entry it logged before.
//
// Ownership: getLogger() hands out one shared Logger per (directory, name)
// and the process-wide registry keeps it until the library is unloaded, when
// the Logger closes its file.
// Threads: log() and the level calls are safe from any thread; one recursive
// mutex serialises the entries of a Logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace xr::common::util {

enum LogLevel : uint32_t {
  VERB = 1,
  DEBG = 2,
  INFO = 3,
  WARN = 4,
  ERR = 5,
};

class Logger {
 public:
  // The registered Logger for directory / name, made (and its file opened and
  // an old file rotated aside) on first use. The key is the directory as
  // spelled, so "logs" and its absolute form are two Loggers. Throws
  // std::filesystem::filesystem_error when the directory cannot be made
  // absolute or created or the old file cannot be moved aside; nothing is
  // registered then.
  static std::shared_ptr<Logger> getLogger(const std::string& name,
                                           const std::filesystem::path& directory);

  // Opens <directory>/<name>.log (see getLogger for failures). If the file
  // cannot be opened the Logger still works for the console; write errors on
  // the file are ignored.
  Logger(const char* name, const char* directory);
  virtual ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void setLevel(LogLevel level);
  void setConsoleOutput(bool on);

  // Writes one entry when level >= the threshold: to the file with one write
  // call, before returning. The message is written up to its first NUL.
  void log(const char* tag, LogLevel level, const std::string& message);

  // printf-style formatting into a string of exactly the needed length. A
  // format the platform cannot encode yields an empty string.
  static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  template <typename... Args>
  void error(const char* tag, const char* fmt, const Args&... args) {
    logAt(tag, ERR, fmt, args...);
  }
  template <typename... Args>
  void error(const std::string& tag, const std::string& fmt, const Args&... args) {
    logAt(tag.c_str(), ERR, fmt.c_str(), args...);
  }
  template <typename... Args>
  void info(const char* tag, const char* fmt, const Args&... args) {
    logAt(tag, INFO, fmt, args...);
  }
  template <typename... Args>
  void info(const std::string& tag, const std::string& fmt, const Args&... args) {
    logAt(tag.c_str(), INFO, fmt.c_str(), args...);
  }
  template <typename... Args>
  void debug(const char* tag, const char* fmt, const Args&... args) {
    logAt(tag, DEBG, fmt, args...);
  }
  template <typename... Args>
  void debug(const std::string& tag, const std::string& fmt, const Args&... args) {
    logAt(tag.c_str(), DEBG, fmt.c_str(), args...);
  }
  template <typename... Args>
  void warning(const char* tag, const char* fmt, const Args&... args) {
    logAt(tag, WARN, fmt, args...);
  }
  template <typename... Args>
  void warning(const std::string& tag, const std::string& fmt, const Args&... args) {
    logAt(tag.c_str(), WARN, fmt.c_str(), args...);
  }
  template <typename... Args>
  void verbose(const char* tag, const char* fmt, const Args&... args) {
    logAt(tag, VERB, fmt, args...);
  }
  template <typename... Args>
  void verbose(const std::string& tag, const std::string& fmt, const Args&... args) {
    logAt(tag.c_str(), VERB, fmt.c_str(), args...);
  }

  // Entries are written through as they are logged, so nothing waits in the
  // process; this only orders the caller after any entry being written now.
  void flush();

  // Where the entries go (for the host's information and the tests).
  const std::filesystem::path& getFilePath() const { return filePath; }

 private:
  template <typename... Args>
  void logAt(const char* tag, LogLevel level, const char* fmt, const Args&... args) {
    // The format is applied even when the entry is then suppressed; with no
    // arguments the format is the message (a lone "%" must not be expanded).
    if constexpr (sizeof...(Args) == 0) {
      log(tag, level, fmt);
    } else {
      log(tag, level, format(fmt, args...));
    }
  }

  void openLogFile();
  const char* timestamp();
  static const char* levelName(uint32_t level);
  // "[stamp][tag][LEVL] " with a fresh stamp.
  std::string header(const char* tag, uint32_t level);
  // One entry to the file, whole; errors drop it. Under lock.
  void writeToFile(const std::string& entry);

  std::atomic<bool> consoleOutput{false};
  std::atomic<uint32_t> threshold{INFO};
  std::recursive_mutex lock;
  std::string name;
  std::filesystem::path directory;
  std::filesystem::path filePath;
  // The log file, opened for appending; -1 when it could not be opened.
  int fd = -1;
  static constexpr const char* kStampFormat = "%Y%m%d:%H%M%S.";
  static constexpr size_t kStampPrefixLength = 16;
  static constexpr size_t kStampLength = 22;
  std::unique_ptr<char[]> stampBuffer;
  bool firstEntry = true;
};

}  // namespace xr::common::util
