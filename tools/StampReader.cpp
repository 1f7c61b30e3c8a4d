#include "StampReader.h"

#include <algorithm>

namespace tavo::server {

namespace {
uint64_t littleEndian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}
}  // namespace

void StampReader::feed(const uint8_t* data, size_t length, uint64_t nowNs,
                       std::vector<Arrival>& done) {
  const size_t name = std::min(nameLeft_, length);
  nameLeft_ -= name;
  data += name;
  length -= name;
  while (length > 0 && !malformed_) {
    if (!inBody_ && !takeStamp(data, length)) return;
    const size_t body = static_cast<size_t>(std::min<uint64_t>(bodyLeft_, length));
    bodyLeft_ -= body;
    data += body;
    length -= body;
    if (bodyLeft_ > 0) return;
    inBody_ = false;
    done.push_back(
        {static_cast<uint32_t>(littleEndian(stamp_, 4)), littleEndian(stamp_ + 8, 8), nowNs});
  }
}

bool StampReader::takeStamp(const uint8_t*& data, size_t& length) {
  const size_t take = std::min(kStampSize - stampHave_, length);
  std::copy(data, data + take, stamp_ + stampHave_);
  stampHave_ += take;
  data += take;
  length -= take;
  if (stampHave_ < kStampSize) return false;
  stampHave_ = 0;
  const uint64_t whole = littleEndian(stamp_ + 4, 4);
  if (whole < kStampSize) {
    malformed_ = true;
    return false;
  }
  bodyLeft_ = whole - kStampSize;
  inBody_ = true;
  return true;
}

}  // namespace tavo::server
