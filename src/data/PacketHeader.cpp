/*
 * Stores the decoded header fields by value; the id string is moved into place by the constructor
 * and by setId.
 */
#include "data/PacketHeader.h"

#include <utility>

namespace quicclient::data {

PacketHeader::PacketHeader(std::string id, uint32_t size, uint32_t serviceId,
                           quic::quicutils::MessageType type)
    : id(std::move(id)), size(size), serviceId(serviceId), type(type) {}

void PacketHeader::setId(std::string value) { id = std::move(value); }

}  // namespace quicclient::data
