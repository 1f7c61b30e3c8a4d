#include "ServerConnection.h"

#include <cstdio>
#include <sstream>

#include "ReferenceServer.h"
#include "ServerStream.h"

namespace tavo::server {
namespace {

std::string printableLabel(const std::string& label) {
  if (label.empty()) return "(empty)";
  std::string out;
  for (unsigned char c : label) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string statusText(QUIC_STATUS status) {
  switch (status) {
    case QUIC_STATUS_CONNECTION_IDLE:
      return "idle time-out";
    case QUIC_STATUS_CONNECTION_TIMEOUT:
      return "no response";
    case QUIC_STATUS_ALPN_NEG_FAILURE:
      return "no common ALPN";
    case QUIC_STATUS_BAD_CERTIFICATE:
      return "bad certificate";
    default:
      break;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "status 0x%08x", static_cast<unsigned>(status));
  return buf;
}

}  // namespace

ServerConnection::ServerConnection(ReferenceServer& server, HQUIC handle, uint64_t id)
    : server_(server), handle_(handle), id_(id) {}

const QUIC_API_TABLE* ServerConnection::api() const { return server_.api(); }

QUIC_STATUS QUIC_API ServerConnection::callback(HQUIC, void* context,
                                                QUIC_CONNECTION_EVENT* event) {
  try {
    return static_cast<ServerConnection*>(context)->onEvent(event);
  } catch (...) {
    // Allocation failure while adopting a stream or building the summary.
    return QUIC_STATUS_OUT_OF_MEMORY;
  }
}

void ServerConnection::shutdown() {
  api()->ConnectionShutdown(handle_, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
}

QUIC_STATUS ServerConnection::onEvent(QUIC_CONNECTION_EVENT* event) {
  switch (event->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED:
      onConnected(event->CONNECTED.NegotiatedAlpn, event->CONNECTED.NegotiatedAlpnLength);
      break;
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED:
      onPeerStream(event->PEER_STREAM_STARTED.Stream, event->PEER_STREAM_STARTED.Flags);
      break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
      closeReason_ =
          "closed by transport: " + statusText(event->SHUTDOWN_INITIATED_BY_TRANSPORT.Status);
      break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
      closeReason_ =
          "closed by client, code " + std::to_string(event->SHUTDOWN_INITIATED_BY_PEER.ErrorCode);
      break;
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
      onShutdownComplete();  // deletes this
      break;
    case QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED:
      // Echoed as it came; the engine copies it. One the path cannot take
      // now is lost, as datagrams may be.
      ++datagrams_;
      if (server_.config().mode == ServerMode::kStamp) {
        recordDatagram(*event->DATAGRAM_RECEIVED.Buffer);
        break;
      }
      api()->DatagramSend(handle_, event->DATAGRAM_RECEIVED.Buffer, 1, QUIC_SEND_FLAG_NONE,
                          nullptr);
      break;
    default:
      break;
  }
  return QUIC_STATUS_SUCCESS;
}

void ServerConnection::onConnected(const uint8_t* alpn, uint8_t alpnLength) {
  if (alpn) alpn_.assign(reinterpret_cast<const char*>(alpn), alpnLength);
  server_.connectionEstablished(id_);
  if (server_.events().connected) server_.events().connected(handle_);
  if (server_.config().mode == ServerMode::kPush) openPushStreams();
}

void ServerConnection::onPeerStream(HQUIC stream, QUIC_STREAM_OPEN_FLAGS flags) {
  ServerStream::Role role = ServerStream::Role::kEcho;
  if (flags & QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL) {
    role = ServerStream::Role::kDiscard;
  } else if (server_.config().mode == ServerMode::kSink) {
    role = ServerStream::Role::kSink;
  } else if (server_.config().mode == ServerMode::kStamp) {
    role = ServerStream::Role::kStamp;
  }
  (new ServerStream(*this, role))->adopt(stream);  // deletes itself at its end
}

void ServerConnection::recordDatagram(const QUIC_BUFFER& datagram) {
  // Each datagram is one whole message with no stream name ahead of it.
  StampReader reader;
  static const uint8_t kNoName[StampReader::kNameSize] = {};
  std::vector<StampReader::Arrival> done;
  const uint64_t now = OneWayLog::nowNs();
  reader.feed(kNoName, sizeof kNoName, now, done);
  reader.feed(datagram.Buffer, datagram.Length, now, done);
  oneWayLog_.record(OneWayLog::kDatagrams, done);
}

void ServerConnection::openPushStreams() {
  const ServerConfig& config = server_.config();
  for (uint32_t i = 0; i < config.pushStreams; ++i) {
    auto* stream = new ServerStream(*this, ServerStream::Role::kPush);
    if (!stream->openPush(handle_, config.pushBytes, config.pushUnidirectional)) {
      delete stream;
      closeReason_ = "could not open push stream " + std::to_string(i);
      shutdown();
      return;
    }
  }
}

void ServerConnection::streamEnded(const std::string& label, uint64_t bytesIn, uint64_t bytesOut) {
  ++streams_;
  ++streamsByLabel_[printableLabel(label)];
  bytesIn_ += bytesIn;
  bytesOut_ += bytesOut;
}

std::string ServerConnection::summary() const {
  std::ostringstream line;
  line << "connection " << id_ << ": alpn=" << (alpn_.empty() ? "-" : alpn_)
       << " streams=" << streams_;
  if (!streamsByLabel_.empty()) {
    line << " [";
    const char* sep = "";
    for (const auto& [label, count] : streamsByLabel_) {
      line << sep << label << " x" << count;
      sep = ", ";
    }
    line << "]";
  }
  line << " bytes_in=" << bytesIn_ << " bytes_out=" << bytesOut_;
  if (datagrams_ > 0) line << " datagrams=" << datagrams_;
  QUIC_STATISTICS st{};
  uint32_t size = sizeof st;
  if (QUIC_SUCCEEDED(api()->GetParam(handle_, QUIC_PARAM_CONN_STATISTICS, &size, &st))) {
    line << " udp_in=" << st.Recv.TotalPackets << "/" << st.Recv.TotalBytes
         << " udp_out=" << st.Send.TotalPackets << "/" << st.Send.TotalBytes
         << " lost=" << st.Send.SuspectedLostPackets;
    if (st.ResumptionSucceeded) line << " resumed";
    if (st.EarlyDataAccepted) line << " early_bytes=" << st.EarlyStreamBytesReceived;
  }
  line << " (" << closeReason_ << ")";
  return line.str();
}

void ServerConnection::onShutdownComplete() {
  const QUIC_API_TABLE* table = api();
  HQUIC handle = handle_;
  // After this call stop() no longer reaches this connection, so the handle
  // can be closed and the object freed.
  server_.connectionClosed(id_, summary());
  table->ConnectionClose(handle);
  delete this;
}

}  // namespace tavo::server
