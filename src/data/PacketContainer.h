// A decoded content-channel packet: its header and its body. Made by
// TcpDecapsulator and shared through a shared_ptr.
//
// The body vector is shared, not copied: getData() hands out the same vector,
// so whoever changes it changes the container's body. No locking; callers
// that share a container between threads serialise their changes.
#pragma once

#include <memory>

#include "data/PacketHeader.h"
#include "quic/quicutils/Helpers.h"

namespace quicclient::data {

class PacketContainer {
 public:
  // The body starts empty until setData() gives it one.
  explicit PacketContainer(std::shared_ptr<PacketHeader> header);

  const std::shared_ptr<PacketHeader>& getHeader() const { return header; }
  quic::quicutils::SharedBytes getData() const { return data; }
  void setData(quic::quicutils::SharedBytes body);

 private:
  std::shared_ptr<PacketHeader> header;
  quic::quicutils::SharedBytes data;
};

}  // namespace quicclient::data
