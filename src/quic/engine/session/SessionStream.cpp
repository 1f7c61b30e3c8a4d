/*
 * Sets up a stream whose usable directions and starting lifecycle depend on who opened it.
 */
#include "SessionStream.h"

namespace tavo::engine {

// A peer's unidirectional stream gets send(false), recv(true); a local one the reverse;
// bidirectional streams get both.
SessionStream::SessionStream(StreamSink* sink, bool uni, bool isLocal)
    : unidirectional(uni),
      local(isLocal),
      send(!(uni && !isLocal)),
      recv(!(uni && isLocal)),
      lifecycle_(isLocal ? Lifecycle::Unstarted : Lifecycle::Open),
      sink_(sink) {}

}  // namespace tavo::engine
