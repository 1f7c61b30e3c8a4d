// Message types of the content-information channel. Each type travels as a
// four-character tag (Helpers::typeToTag / Helpers::tagToType).
#pragma once

#include <cstdint>

namespace quicclient::quic::quicutils {

enum MessageType : int32_t {
  NONE = -1,  // a tag outside the table
  RQSL = 0,
  RQFL = 1,
  CRSV = 2,
  DLSV = 3,
  DLDF = 5,
  ULDF = 6,
  UPDT = 7,
  RPLY = 8,
  RQCL = 9,
  RSPS = 20,
  RSSL = 21,
  RSDF = 22,
  RSFL = 23,
  RSCL = 24,
  VID = 30,
  IMU = 31,
};

}  // namespace quicclient::quic::quicutils
