// The messages a stream holds for the engine: whole messages in the order
// the host sent them, a budget of bytes handed to the engine at once, the
// host's limit with its overflow policy, its delivery deadline, and the
// stream's counters.
//
// A message moves through three places: waiting here (accepted by send, not
// yet handed over), in flight (handed to StreamSend, owned here until its
// SEND_COMPLETE) and done (completed, canceled or dropped while waiting).
// The bytes are copied once, when the message is made; the engine reads
// that copy. Every step is constant work per message: nothing walks the
// waiting messages except to drop or cancel them.
//
// A queue may be held across a dropped connection (a client that
// reconnects): hold() keeps the waiting messages and goes on accepting new
// ones, while nothing is taken; the host's messages the engine returns
// canceled, or that a closed handle took with it, are kept (Kept, or
// releaseGeneration with keep) instead of freed. open() then puts those kept
// messages back ahead of the waiting ones, in the order the host sent them,
// to be sent again whole.
//
// The limit counts the host's bytes accepted and not yet completed, waiting,
// in flight and kept alike. A message that does not fit is refused (Refuse),
// waited for (Wait) or makes room by dropping the oldest waiting messages
// (DropOldest, which accepts the new one even when the bytes in flight keep
// the total over the limit). A message larger than the limit fits when
// nothing of the host's is queued.
//
// A deadline (0: none) drops a waiting message whole once that long has
// passed since its send (admit), counted with the drops; it is dropped when
// the queue is next used (a send, a hand-over, a completion, a look at the
// counters), never after it was handed to an engine (a message kept from a
// dropped connection included). With a deadline the budget is also held to
// what the engine sends within the deadline at the stream's measured
// delivery rate (DeliveryRate, from the completions), on top of what it has
// on the way: rate × (deadline + the shortest hand-over to completion), so
// that what cannot go yet waits here, where it can still be dropped, rather
// than in the engine. Any overflow policy works
// with a deadline. Time comes from the clock given at construction.
//
// Ownership: a stream owns its queue through std::shared_ptr; the streams of
// unnamed sends share their connection's queue, each taking one message.
// Threads: every member is safe from any thread. admit() may block its
// caller (Wait); nothing here calls the engine or the host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "TavoQuicClient.h"
#include "client/DeliveryRate.h"
#include "quic/engine/QuicApi.h"

namespace quicclient::client {

// What a queued message keeps of the host's send flags: whether it may go
// in 0-RTT on a resumed connection (send type 1). The rest (FIN, START) is
// the library's to set.
inline QUIC_SEND_FLAGS earlyFlag(QUIC_SEND_FLAGS flags) {
  return static_cast<QUIC_SEND_FLAGS>(flags & QUIC_SEND_FLAG_ALLOW_0_RTT);
}

class SendQueue {
 public:
  // One message: the copy of its bytes and the descriptor StreamSend reads;
  // its address is the send's context.
  struct Message {
    Message(const uint8_t* data, uint32_t length, QUIC_SEND_FLAGS flags, bool fromHost);
    QUIC_BUFFER descriptor{};
    std::unique_ptr<uint8_t[]> bytes;
    QUIC_SEND_FLAGS flags;
    // False for what the library sends of its own (a stream's name): not
    // counted, never waiting, never refused or dropped.
    bool fromHost;
    // The handle generation it was handed to (see HandleLease).
    uint64_t generation = 0;
    // An engine had it before (it was kept from a dropped connection): it
    // counts in messagesSent and bytesSent once, when first taken.
    bool sentBefore = false;
    // Names the message in the process, so that a sender can tell its own
    // message among others without touching one that may be freed.
    const uint64_t sequence;
    // When the host's send() began (admit): the deadline counts from here.
    std::chrono::steady_clock::time_point sentAt{};
    // When it was last handed to an engine.
    std::chrono::steady_clock::time_point handedAt{};
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  enum class Admission {
    Queued,
    Refused,  // no room, and the policy says so (a Wait inside a callback too)
    Closed,   // the queue is closed
    Ended,    // the queue closed while the caller waited for room
  };

  // Drops that are due to be logged: at most one report a second. The
  // deadline's drops are told apart (expired) and counted in both.
  struct DropReport {
    uint64_t messages = 0;
    uint64_t bytes = 0;
    uint64_t expired = 0;
    uint64_t expiredBytes = 0;
  };

  // Until the engine reports its ideal send buffer, and below it, this many
  // bytes may be in the engine's hands at once.
  static constexpr uint64_t kMinEngineBytes = uint64_t{128} << 10;

  // clock: the time deadlines and delivery rates are measured in (a test's
  // fake; steady_clock by default).
  SendQueue(uint64_t limit, OverflowPolicy policy, Clock clock = {});

  // Admits a message under the policy. mayWait false turns a Wait that
  // would block into a refusal. A due drop report is stored in report.
  Admission admit(std::unique_ptr<Message> message, bool mayWait, DropReport& report);
  // Moves a message of the library's own (a stream's name) straight in
  // flight under generation, whatever the limit and budget.
  Message* handOver(std::unique_ptr<Message> message, uint64_t generation);

  // The oldest waiting message, moved in flight under generation, when the
  // engine's budget has room for it (always when nothing is in flight); null
  // otherwise. The message stays owned here until complete().
  Message* takeNext(uint64_t generation);
  // As takeNext, whatever the budget: a stream of an unnamed send carries
  // exactly one message.
  Message* takeOne(uint64_t generation);
  enum class Outcome {
    Completed,   // SEND_COMPLETE
    Canceled,    // SEND_COMPLETE with Canceled
    Kept,        // SEND_COMPLETE with Canceled, kept to be sent again (the library's own: freed)
    KeptUnsent,  // StreamSend failed as the connection dropped: kept, as never sent
    Refused,     // StreamSend failed: the engine never had it, so it was not sent
  };
  // A message in flight is done. False when context is not a message in
  // flight here.
  bool complete(void* context, Outcome outcome);
  // The handle of that generation is closed: its messages in flight will
  // never complete. Returns how many of them were freed; with keep, the
  // host's are kept instead (and not counted).
  uint64_t releaseGeneration(uint64_t generation, bool keep = false);

  // Open accepts messages and lets them be taken, the kept ones first.
  // close() refuses new ones, cancels those waiting and kept (returned: how
  // many of the host's) and wakes every waiting sender. hold() turns an open
  // queue held: it accepts and keeps, and gives nothing out, until open()
  // or close(); a closed queue stays closed.
  void open();
  uint64_t close();
  void hold();
  bool isOpen() const;
  bool isHeld() const;

  void configure(uint64_t limit, OverflowPolicy policy, std::chrono::milliseconds deadline);
  // The engine's ideal send buffer for the stream. True when the budget grew.
  bool setIdealBytes(uint64_t bytes);
  bool hasWaiting() const;

  // Drops the expired messages first, so that the counts are those of now.
  StreamCounters counters();
  // The drops not yet reported, whenever the last report was; the caller
  // logs them (the queue's end, so that the last drops are told too).
  DropReport takeDropReport();
  // The drops not yet reported, when a second passed since the last report
  // (none otherwise): for a caller that took messages (expiry) to log.
  DropReport dueReport();
  // What the engine may hold of this stream now (see the deadline above).
  uint64_t budget();

 private:
  enum class Phase { Closed, Open, Held };

  std::chrono::steady_clock::time_point now() const;
  bool fits(uint32_t length) const;
  // Drops the waiting messages past the deadline, oldest first, stopping at
  // the first one in time or handed over before. Caller holds mutex.
  void expireWaiting();
  // Counts a dropped waiting message of the host's. Caller holds mutex.
  void countDropped(uint32_t length, bool expired);
  uint64_t budgetNow() const;
  // Drops the oldest waiting host messages until length fits or none is
  // left. Caller holds mutex.
  void dropOldestFor(uint32_t length);
  DropReport dueDropReport();
  Message* moveInFlight(std::unique_ptr<Message> message, uint64_t generation);
  Message* takeWaiting(uint64_t generation);

  mutable std::mutex mutex;
  std::condition_variable room;
  Phase phase = Phase::Closed;
  uint64_t limit;
  OverflowPolicy policy;
  uint64_t engineBudget = kMinEngineBytes;
  Clock clock;
  std::chrono::milliseconds deadline{0};
  DeliveryRate delivered;
  std::deque<std::unique_ptr<Message>> waiting;  // the host's messages only
  // The host's messages kept from a dropped connection, by sequence (the
  // order of the host's calls).
  std::map<uint64_t, std::unique_ptr<Message>> kept;
  std::unordered_map<void*, std::unique_ptr<Message>> inFlight;
  // The same messages by handle generation, so that a closing handle finds
  // its own without looking at those of other handles (the shared queue of
  // unnamed sends has one handle per message).
  std::unordered_map<uint64_t, std::unordered_set<void*>> inFlightOf;
  uint64_t inFlightBytes = 0;  // everything handed over, the library's own bytes too
  StreamCounters figures{};
  uint64_t unloggedDrops = 0;
  uint64_t unloggedDropBytes = 0;
  uint64_t unloggedExpired = 0;
  uint64_t unloggedExpiredBytes = 0;
  std::chrono::steady_clock::time_point lastDropLog{};
};

}  // namespace quicclient::client
