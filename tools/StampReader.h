// Splits the bytes of one stream into stamped messages, as the real-time
// benchmark sends them: after the stream's 4-byte name, each message starts
// with a 16-byte stamp (little-endian: its number in 32 bits, its whole
// length, stamp included, in 32 bits, and the sender's CLOCK_MONOTONIC time
// in nanoseconds in 64 bits), followed by the rest of its length.
//
// Bytes in, messages out: feed() is given the time the bytes were read and
// returns each message whose last byte it saw. A stamp whose length is
// shorter than the stamp itself makes the stream malformed: nothing more is
// read from it. Nothing is allocated per message; the body is skipped.
// Threads: one caller at a time (a stream's worker thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavo::server {

class StampReader {
 public:
  static constexpr size_t kNameSize = 4;
  static constexpr size_t kStampSize = 16;

  struct Arrival {
    uint32_t number;
    uint64_t sentNs;
    uint64_t completeNs;  // when the message's last byte was read
  };

  // Appends the messages completed by these bytes, read at nowNs, to done.
  void feed(const uint8_t* data, size_t length, uint64_t nowNs, std::vector<Arrival>& done);
  bool malformed() const { return malformed_; }

 private:
  // Takes stamp bytes; true when the stamp is whole (and valid).
  bool takeStamp(const uint8_t*& data, size_t& length);

  size_t nameLeft_ = kNameSize;
  uint8_t stamp_[kStampSize] = {};
  size_t stampHave_ = 0;
  uint64_t bodyLeft_ = 0;
  bool inBody_ = false;
  bool malformed_ = false;
};

}  // namespace tavo::server
