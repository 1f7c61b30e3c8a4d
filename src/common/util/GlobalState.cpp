#include "common/util/GlobalState.h"

#include "common/util/Logger.h"

namespace xr::common::util {

// Defined in one translation unit so that the registry is built before the
// constants and destroyed after them, and exists once for the whole library.
std::mutex loggerRegistryMutex;
std::map<std::string, std::shared_ptr<Logger>> loggerRegistry;

const std::string kContentKindMpd = "mpd_";
const std::string kContentKindAvfs = "avfs";
const std::string kContentKindAvfc = "avfc";
const std::string kContentKindStr = "str_";
const std::string kContentKindVv = "vv__";

}  // namespace xr::common::util
