// The one way the client's classes write to the library's log: a logger that
// may not exist yet (initialize() makes it, and a failed log set-up leaves
// none) and the tag of the class that writes. Each call writes nothing while
// there is no logger.
//
// Ownership: a view; it refers to the logger and the tag of its owner, which
// outlive it (the owners make one per call through a log() member).
// Threads: as the logger's own calls, from any thread.
#pragma once

#include "common/util/Logger.h"

namespace quicclient::client {

class TaggedLog {
 public:
  // logger may be null; tag must stay valid while the view is used.
  TaggedLog(xr::common::util::Logger* logger, const char* tag) : logger(logger), tag(tag) {}

  template <typename... Args>
  void error(const char* fmt, const Args&... args) const {
    if (logger) logger->error(tag, fmt, args...);
  }
  template <typename... Args>
  void warning(const char* fmt, const Args&... args) const {
    if (logger) logger->warning(tag, fmt, args...);
  }
  template <typename... Args>
  void info(const char* fmt, const Args&... args) const {
    if (logger) logger->info(tag, fmt, args...);
  }
  template <typename... Args>
  void debug(const char* fmt, const Args&... args) const {
    if (logger) logger->debug(tag, fmt, args...);
  }
  template <typename... Args>
  void verbose(const char* fmt, const Args&... args) const {
    if (logger) logger->verbose(tag, fmt, args...);
  }
  explicit operator bool() const { return logger != nullptr; }

 private:
  xr::common::util::Logger* logger;
  const char* tag;
};

}  // namespace quicclient::client
