// The decoded 12-byte header of a content-channel packet: the tag as
// received, the announced body size, the service id and the tag's message
// type. Made by TcpDecapsulator and shared through a shared_ptr; a plain
// value with no locking, so one thread writes it at a time.
#pragma once

#include <cstdint>
#include <string>

#include "quic/quicutils/MessageType.h"

namespace quicclient::data {

class PacketHeader {
 public:
  PacketHeader() = default;
  PacketHeader(std::string id, uint32_t size, uint32_t serviceId,
               quic::quicutils::MessageType type);

  const std::string& getId() const { return id; }
  uint32_t getSize() const { return size; }
  uint32_t getServiceId() const { return serviceId; }
  quic::quicutils::MessageType getType() const { return type; }

  void setId(std::string value);
  void setSize(uint32_t value) { size = value; }
  void setServiceId(uint32_t value) { serviceId = value; }
  void setType(quic::quicutils::MessageType value) { type = value; }

 private:
  std::string id;
  // The body size as announced; the body held beside it may be shorter.
  uint32_t size = 0;
  uint32_t serviceId = 0;
  quic::quicutils::MessageType type = quic::quicutils::NONE;
};

}  // namespace quicclient::data
