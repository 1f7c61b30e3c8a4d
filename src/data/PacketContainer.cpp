/*
 * Holds a header and a shared body vector; setData replaces the constructor's empty vector instead
 * of filling it.
 */
#include "data/PacketContainer.h"

#include <utility>

namespace quicclient::data {

PacketContainer::PacketContainer(std::shared_ptr<PacketHeader> header)
    : header(std::move(header)), data(std::make_shared<quic::quicutils::ByteVector>()) {}

void PacketContainer::setData(quic::quicutils::SharedBytes body) { data = std::move(body); }

}  // namespace quicclient::data
