/*
 * Turns received bytes into a PacketContainer in place. A string is first copied into a new
 * vector. parseHeader then takes three 4-byte fields off the vector's front and checks the tag,
 * and makeContainer pairs the header with that same vector as the body. The one vector travels the
 * whole path, so its remaining bytes become the body with no further copy.
 */
#include "connection/tcp/TcpDecapsulator.h"

#include <cstdio>
#include <utility>

namespace quicclient::connection::tcp {

using data::PacketContainer;
using data::PacketHeader;
using quic::quicutils::ByteVector;
using quic::quicutils::SharedBytes;

namespace {

constexpr size_t kHeaderSize = 12;
// Tag, size and service id are each four bytes, and together they make up kHeaderSize.
constexpr int32_t kFieldSize = 4;

}  // namespace

std::shared_ptr<PacketContainer> TcpDecapsulator::decapsulate(const std::string& packet) const {
  // There is no newline, so the next output continues on the same line.
  std::printf("received string length: %d", static_cast<int>(packet.size()));
  // The copy leaves the caller's string unchanged, because the vector decoder consumes its front.
  return decapsulate(std::make_shared<ByteVector>(packet.begin(), packet.end()));
}

std::shared_ptr<PacketContainer> TcpDecapsulator::decapsulate(const SharedBytes& packet) const {
  auto header = parseHeader(packet);
  if (!header) return nullptr;
  return makeContainer(std::move(header), packet);
}

std::shared_ptr<PacketHeader> TcpDecapsulator::parseHeader(const SharedBytes& packet) const {
  // A short input has no header to take; leave it whole rather than read
  // past its end.
  if (!packet || packet->size() < kHeaderSize) return nullptr;
  auto tag = std::make_shared<ByteVector>();
  auto size = std::make_shared<ByteVector>();
  auto serviceId = std::make_shared<ByteVector>();
  // The order matters: each moveBytes takes from the vector's current front, so the fields come
  // out as tag, then size, then service id.
  helpers.moveBytes(kFieldSize, packet, tag);
  helpers.moveBytes(kFieldSize, packet, size);
  helpers.moveBytes(kFieldSize, packet, serviceId);

  std::string id = helpers.bytesToString(tag);
  const int32_t type = helpers.tagToType(id);
  if (type == quic::quicutils::NONE) return nullptr;
  // The header keeps the tag text as received, next to its decoded type.
  return std::make_shared<PacketHeader>(std::move(id), helpers.bytesToUint32(size),
                                        helpers.bytesToUint32(serviceId),
                                        static_cast<quic::quicutils::MessageType>(type));
}

std::shared_ptr<PacketContainer> TcpDecapsulator::makeContainer(
    std::shared_ptr<PacketHeader> header, SharedBytes body) const {
  auto container = std::make_shared<PacketContainer>(std::move(header));
  container->setData(std::move(body));
  return container;
}

}  // namespace quicclient::connection::tcp
