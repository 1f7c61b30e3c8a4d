/*
 * Delivers the entries to the Delivery in order, either all of them (drain()) or one stream's
 * (drainFor()). depth_ counts the drains on the stack, so draining() stays true while any handler
 * runs, nested drains included.
 */
#include "Outbox.h"

#include <algorithm>

namespace tavo::engine {

void Outbox::drain() {
  ++depth_;
  while (!entries_.empty()) {
    // Off the queue before delivery: the handler may drain the rest.
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    deliver(e);
  }
  --depth_;
}

void Outbox::drainFor(SessionStream& stream) {
  ++depth_;
  for (;;) {
    // The search starts from the front on each pass, since a handler may append or remove entries
    // while it runs.
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.stream == &stream; });
    if (it == entries_.end()) break;
    Entry e = std::move(*it);
    entries_.erase(it);
    deliver(e);
  }
  --depth_;
}

void Outbox::deliver(Entry& e) {
  if (auto* c = std::get_if<ConnectionEvent>(&e.what)) {
    delivery_.deliver(*c);
  } else if (auto* s = std::get_if<StreamEvent>(&e.what)) {
    delivery_.deliver(*e.stream, *s);
  } else {
    delivery_.offer(*e.stream);
  }
}

}  // namespace tavo::engine
