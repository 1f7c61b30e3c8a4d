#include "SessionStream.h"

namespace tavo::engine {

SessionStream::SessionStream(StreamSink* sink, bool uni, bool isLocal)
    : unidirectional(uni),
      local(isLocal),
      lifecycle(isLocal ? Lifecycle::Unstarted : Lifecycle::Open),
      send(uni && !isLocal ? SendPhase::None : SendPhase::Ready),
      recv(uni && isLocal ? RecvPhase::None : RecvPhase::Open),
      sink_(sink) {}

QUIC_STATUS SessionStream::emit(QUIC_STREAM_EVENT& event) {
  if (appClosed || lifecycle == Lifecycle::Retired || sink_ == nullptr) return QUIC_STATUS_SUCCESS;
  return sink_->onEvent(event);
}

}  // namespace tavo::engine
