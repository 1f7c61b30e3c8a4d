/*
 * Builds content-channel request bytes by appending encoded pieces to a shared byte vector,
 * turning tags and numbers into bytes through Helpers. The order of the append calls is the order
 * on the wire. createContentInfoRequest fills a new vector; appendHeader and appendString extend
 * the caller's vector, which must not be null.
 */
#include "connection/tcp/RequestCreator.h"

namespace quicclient::connection::tcp {

using quic::quicutils::ByteVector;
using quic::quicutils::SharedBytes;

namespace {

// Both pointers are dereferenced, so neither may be null; an empty bytes vector appends nothing.
void append(const SharedBytes& to, const SharedBytes& bytes) {
  to->insert(to->end(), bytes->begin(), bytes->end());
}

}  // namespace

SharedBytes RequestCreator::createContentInfoRequest() const {
  auto packet = std::make_shared<ByteVector>();
  append(packet, helpers.stringToBytes(helpers.typeToTag(quic::quicutils::RQCL)));
  append(packet, helpers.uint32ToBytes(0));
  append(packet, helpers.uint32ToBytes(0));
  return packet;
}

void RequestCreator::appendHeader(const SharedBytes& packet, quic::quicutils::MessageType type,
                                  uint32_t size, uint32_t serviceId) const {
  // The fields go in the same order that TcpDecapsulator::parseHeader takes them back off: tag,
  // then size, then service id.
  append(packet, helpers.stringToBytes(helpers.typeToTag(type)));
  append(packet, helpers.uint32ToBytes(size));
  append(packet, helpers.uint32ToBytes(serviceId));
}

void RequestCreator::appendString(const SharedBytes& packet, const std::string& text,
                                  uint32_t length) const {
  append(packet, helpers.uint32ToBytes(length));
  append(packet, helpers.stringToBytes(text));
}

}  // namespace quicclient::connection::tcp
