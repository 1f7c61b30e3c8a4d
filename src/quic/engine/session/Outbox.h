// The events one connection owes its application, in the order they
// happened. A command or a processing pass changes the session's state and
// appends what must be told here; once the change is complete, one drain
// delivers everything, oldest first, before the command returns. A handler
// runs only from a drain, so it always sees settled state, and whatever it
// calls is a new command, whose events the running drain delivers after the
// handler returns.
//
// The closes are synchronous: a close of the whole connection from a
// handler drains everything before it returns (drain() nests), and the
// close of a stream drains what its stream still has waiting, its last
// event included (drainFor()); the outer drain then finds them gone.
//
// Received bytes are not copied here: an offer names the stream, and the
// bytes are read from its inbox when the offer is delivered.
//
// Owned by its Session; session thread only. Streams named by entries stay
// allocated while any drain runs (the session reaps only outside drains).
#pragma once

#include <deque>
#include <variant>

#include "ConnectionEvent.h"
#include "StreamEvent.h"

namespace tavo::engine {

class SessionStream;

class Outbox {
 public:
  // Where a drain hands the entries.
  class Delivery {
   public:
    virtual ~Delivery() = default;
    virtual void deliver(const ConnectionEvent& event) = 0;
    virtual void deliver(SessionStream& stream, const StreamEvent& event) = 0;
    // The stream's oldest received block, offered to the application.
    virtual void offer(SessionStream& stream) = 0;
  };

  explicit Outbox(Delivery& delivery) : delivery_(delivery) {}

  void push(ConnectionEvent event) { entries_.push_back(Entry{nullptr, std::move(event)}); }
  void push(SessionStream& stream, StreamEvent event) {
    entries_.push_back(Entry{&stream, std::move(event)});
  }
  void pushOffer(SessionStream& stream) { entries_.push_back(Entry{&stream, Offer{}}); }

  // Delivers every entry, those appended meanwhile included.
  void drain();
  // Delivers the entries of one stream, in order, those appended meanwhile
  // included; the others wait.
  void drainFor(SessionStream& stream);
  [[nodiscard]] bool draining() const { return depth_ > 0; }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

 private:
  struct Offer {};
  struct Entry {
    SessionStream* stream;
    std::variant<ConnectionEvent, StreamEvent, Offer> what;
  };
  void deliver(Entry& e);

  Delivery& delivery_;
  std::deque<Entry> entries_;
  int depth_ = 0;
};

}  // namespace tavo::engine
