#include "Stream.h"

namespace tavoquic::engine {

Stream::Stream(Connection* c, bool uni, bool isLocal)
    : Handle(Type::Stream), conn(c), unidirectional(uni), local(isLocal) {}

QUIC_STATUS Stream::emit(QUIC_STREAM_EVENT& ev) {
  if (appClosed) return QUIC_STATUS_SUCCESS;
  auto* fn = reinterpret_cast<QUIC_STREAM_CALLBACK_HANDLER>(handler.load());
  if (!fn) return QUIC_STATUS_SUCCESS;
  // Nothing may unwind from the application's handler into the engine.
  try {
    return fn(this, context.load(), &ev);
  } catch (...) {
    return QUIC_STATUS_INTERNAL_ERROR;
  }
}

}  // namespace tavoquic::engine
