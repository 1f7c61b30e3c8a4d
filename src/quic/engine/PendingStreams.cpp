#include "PendingStreams.h"

#include "Session.h"
#include "SessionStream.h"
#include "Stream.h"

namespace tavo::engine {

void PendingStreams::push(Stream* s) {
  s->addRef();
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.push_back(s);
}

void PendingStreams::adopt() {
  std::vector<Stream*> list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list.swap(waiting_);
  }
  // The waiting reference becomes the connection's.
  for (Stream* s : list) {
    SessionStream& state = session_.openStream(*s, s->unidirectional);
    s->bindState(state);
    session_.setStreamPriority(state, s->priority.load());
  }
  if (ended_ && !list.empty()) session_.retireAll();
}

}  // namespace tavo::engine
