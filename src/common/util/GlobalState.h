// The library's process-wide state: the registry of Loggers and the
// content-kind constants. Both are static objects, built when the library is
// loaded (which does no I/O) and destroyed when it is unloaded; destroying
// the registry releases its Loggers, which closes their files.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace xr::common::util {

class Logger;

// Loggers by key (directory / name as spelled by the caller). Guarded by
// loggerRegistryMutex: clients may initialise on several threads at once.
extern std::map<std::string, std::shared_ptr<Logger>> loggerRegistry;
extern std::mutex loggerRegistryMutex;

// Content kinds, as four-character texts. They are no message tags.
extern const std::string kContentKindMpd;
extern const std::string kContentKindAvfs;
extern const std::string kContentKindAvfc;
extern const std::string kContentKindStr;
extern const std::string kContentKindVv;

}  // namespace xr::common::util
