#include "Outbox.h"

namespace tavo::engine {

void Outbox::drain() {
  ++depth_;
  while (!entries_.empty()) {
    // Off the queue before delivery: the handler may drain the rest.
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    if (auto* c = std::get_if<ConnectionEvent>(&e.what)) {
      delivery_.deliver(*c);
    } else if (auto* s = std::get_if<StreamEvent>(&e.what)) {
      delivery_.deliver(*e.stream, *s);
    } else {
      delivery_.offer(*e.stream);
    }
  }
  --depth_;
}

}  // namespace tavo::engine
