/*
 * Holds a stream's host messages between send and the engine's completion. admit() copies a
 * message in under the limit and overflow policy, and takeNext() or takeOne() move the oldest
 * waiting one in flight under a handle generation. complete() or releaseGeneration() then either
 * frees it and updates the counters, or keeps it for open() to put back ahead of the waiting ones.
 * One mutex guards all state, and the room condition wakes Wait senders whenever bytes leave or
 * the settings change. Expired messages are dropped lazily whenever the queue is touched.
 */
#include "client/SendQueue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace quicclient::client {

namespace {
constexpr auto kDropLogInterval = std::chrono::seconds(1);
// Shared by every queue in the process, so sequences are unique; the first message gets 1, since
// fetch_add returns the old value.
std::atomic<uint64_t> lastSequence{0};
}  // namespace

// The buffer is never null: a zero-length message still gets one byte, so descriptor.Buffer always
// points at owned memory while nothing is copied.
SendQueue::Message::Message(const uint8_t* data, uint32_t length, QUIC_SEND_FLAGS sendFlags,
                            bool host)
    : bytes(new uint8_t[length > 0 ? length : 1]),
      flags(sendFlags),
      fromHost(host),
      sequence(lastSequence.fetch_add(1) + 1) {
  if (length > 0) std::memcpy(bytes.get(), data, length);
  descriptor.Length = length;
  descriptor.Buffer = bytes.get();
}

SendQueue::SendQueue(uint64_t bytes, OverflowPolicy overflow, Clock time)
    : limit(bytes), policy(overflow), clock(std::move(time)) {
  // An empty clock falls back to steady_clock, so now() can always call it.
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
}

std::chrono::steady_clock::time_point SendQueue::now() const { return clock(); }

bool SendQueue::fits(uint32_t length) const {
  // An empty queue fits anything: with limit 1000 and nothing queued, a 5000-byte message fits;
  // with 800 queued, a 300-byte one does not (1100 > 1000).
  return figures.bytesQueued == 0 || figures.bytesQueued + length <= limit;
}

SendQueue::Admission SendQueue::admit(std::unique_ptr<Message> message, bool mayWait,
                                      DropReport& report) {
  const uint32_t length = message->descriptor.Length;
  // Stamped before the lock is taken, so a sender held up here still counts its deadline from the
  // call; this is why waiting can be slightly out of sentAt order.
  message->sentAt = now();
  std::unique_lock<std::mutex> guard(mutex);
  if (phase == Phase::Closed) return Admission::Closed;
  // Expiring first may free room before the fit check.
  expireWaiting();
  // The policy is read again after every wake: the host may change it
  // while a sender waits.
  while (!fits(length)) {
    if (policy == OverflowPolicy::DropOldest) {
      // The message is then accepted even if it still does not fit, because only in-flight or kept
      // bytes remain above the limit.
      dropOldestFor(length);
      break;
    }
    if (policy == OverflowPolicy::Refuse || !mayWait) {
      ++figures.messagesRefused;
      return Admission::Refused;
    }
    // Woken by completions, releases, expiries, configure and close; a spurious wake only loops
    // back to the fit check.
    room.wait(guard);
    // The refused message is freed with its unique_ptr; Ended, not Closed, tells the caller it had
    // waited.
    if (phase == Phase::Closed) {
      ++figures.messagesRefused;
      return Admission::Ended;
    }
    expireWaiting();
  }
  figures.bytesQueued += length;
  waiting.push_back(std::move(message));
  // Only an accepted message carries a drop report; the refused paths leave report untouched.
  report = dueDropReport();
  return Admission::Queued;
}

SendQueue::Message* SendQueue::handOver(std::unique_ptr<Message> message, uint64_t generation) {
  std::lock_guard<std::mutex> guard(mutex);
  return moveInFlight(std::move(message), generation);
}

void SendQueue::dropOldestFor(uint32_t length) {
  // Only whole messages that never reached the engine are dropped, so the
  // peer still sees whole messages in order.
  while (!fits(length) && !waiting.empty()) {
    // waiting holds only host messages, so every dropped one comes off bytesQueued.
    const uint32_t dropped = waiting.front()->descriptor.Length;
    waiting.pop_front();
    countDropped(dropped, false);
  }
}

void SendQueue::expireWaiting() {
  if (deadline.count() <= 0) return;
  const auto at = now();
  bool dropped = false;
  // Messages queue in the order of their sends (a Wait sender's may be a
  // little older than the one before it): the oldest expire first.
  while (!waiting.empty() && !waiting.front()->sentBefore &&
         at - waiting.front()->sentAt >= deadline) {
    countDropped(waiting.front()->descriptor.Length, true);
    waiting.pop_front();
    dropped = true;
  }
  // Expiry frees room, so Wait senders re-check.
  if (dropped) room.notify_all();
}

void SendQueue::countDropped(uint32_t length, bool expired) {
  figures.bytesQueued -= length;
  ++figures.messagesDropped;
  figures.bytesDropped += length;
  if (expired) {
    ++unloggedExpired;
    unloggedExpiredBytes += length;
  } else {
    ++unloggedDrops;
    unloggedDropBytes += length;
  }
}

SendQueue::DropReport SendQueue::dueDropReport() {
  const auto at = now();
  // Returns an all-zero report when nothing was dropped or less than kDropLogInterval passed; the
  // unlogged counts keep growing into the next report.
  if (unloggedDrops + unloggedExpired == 0 || at - lastDropLog < kDropLogInterval) return {};
  lastDropLog = at;
  DropReport due{unloggedDrops, unloggedDropBytes, unloggedExpired, unloggedExpiredBytes};
  unloggedDrops = unloggedDropBytes = unloggedExpired = unloggedExpiredBytes = 0;
  return due;
}

SendQueue::DropReport SendQueue::takeDropReport() {
  std::lock_guard<std::mutex> guard(mutex);
  // Ignores the interval and leaves lastDropLog unchanged.
  DropReport due{unloggedDrops, unloggedDropBytes, unloggedExpired, unloggedExpiredBytes};
  unloggedDrops = unloggedDropBytes = unloggedExpired = unloggedExpiredBytes = 0;
  return due;
}

SendQueue::DropReport SendQueue::dueReport() {
  std::lock_guard<std::mutex> guard(mutex);
  return dueDropReport();
}

SendQueue::Message* SendQueue::moveInFlight(std::unique_ptr<Message> message, uint64_t generation) {
  Message* raw = message.get();
  raw->generation = generation;
  raw->handedAt = now();
  const uint32_t length = raw->descriptor.Length;
  // Counts the library's own bytes too, unlike bytesQueued.
  inFlightBytes += length;
  // A kept message was counted when first taken; counting it again would double messagesSent.
  if (raw->fromHost && !raw->sentBefore) {
    ++figures.messagesSent;
    figures.bytesSent += length;
  }
  // Keyed by the Message's address, the context StreamSend hands back to complete().
  inFlight.emplace(raw, std::move(message));
  inFlightOf[generation].insert(raw);
  return raw;
}

SendQueue::Message* SendQueue::takeWaiting(uint64_t generation) {
  std::unique_ptr<Message> message = std::move(waiting.front());
  waiting.pop_front();
  return moveInFlight(std::move(message), generation);
}

SendQueue::Message* SendQueue::takeNext(uint64_t generation) {
  std::lock_guard<std::mutex> guard(mutex);
  if (phase != Phase::Open) return nullptr;
  expireWaiting();
  if (waiting.empty()) return nullptr;
  const uint32_t length = waiting.front()->descriptor.Length;
  // With nothing in flight the message always goes, so one larger than the budget still moves
  // alone. Budget 128 KiB with 100 KiB in flight holds back a 40 KiB message (140 > 128).
  if (inFlightBytes > 0 && inFlightBytes + length > budgetNow()) return nullptr;
  return takeWaiting(generation);
}

SendQueue::Message* SendQueue::takeOne(uint64_t generation) {
  std::lock_guard<std::mutex> guard(mutex);
  if (phase != Phase::Open) return nullptr;
  expireWaiting();
  if (waiting.empty()) return nullptr;
  return takeWaiting(generation);
}

uint64_t SendQueue::budgetNow() const {
  // Without a deadline the budget is just the engine's buffer, never below kMinEngineBytes.
  if (deadline.count() <= 0) return engineBudget;
  const auto at = now();
  const uint64_t rate = delivered.bytesPerSecond(at);
  if (rate == 0) return engineBudget;  // nothing measured yet
  // What is on its way (about a round trip's worth) and the deadline's worth
  // behind it.
  const auto span =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline) +
      std::chrono::duration_cast<std::chrono::microseconds>(delivered.shortestTime(at));
  const auto us = static_cast<uint64_t>(span.count());
  // Checked before multiplying so rate * us cannot overflow.
  if (us != 0 && rate > UINT64_MAX / us) return engineBudget;  // weeks of deadline
  // Example: rate 1,000,000 B/s, deadline 200 ms, shortest time 50 ms give 250,000 µs and 250,000
  // bytes; a result of 50,000 would be raised to 131,072.
  const uint64_t worth = rate * us / 1'000'000;
  if (worth >= engineBudget) return engineBudget;
  return std::max(worth, kMinEngineBytes);
}

uint64_t SendQueue::budget() {
  std::lock_guard<std::mutex> guard(mutex);
  return budgetNow();
}

bool SendQueue::complete(void* context, Outcome outcome) {
  std::unique_ptr<Message> done;
  {
    std::lock_guard<std::mutex> guard(mutex);
    const auto it = inFlight.find(context);
    // Not in flight here: another queue's context, or one already released by releaseGeneration.
    if (it == inFlight.end()) return false;
    done = std::move(it->second);
    inFlight.erase(it);
    // moveInFlight indexes each in-flight message under its generation as well; an emptied set is
    // erased so releaseGeneration finds only handles with messages.
    const auto handle = inFlightOf.find(done->generation);
    handle->second.erase(context);
    if (handle->second.empty()) inFlightOf.erase(handle);
    const uint32_t length = done->descriptor.Length;
    inFlightBytes -= length;
    if (outcome == Outcome::Completed) {
      const auto at = now();
      // Only completed sends feed the delivery rate, with the time from hand-over to completion.
      delivered.onDelivered(length, at, at - done->handedAt);
    }
    // The engine never had it, so the first-time sent count is undone.
    if (done->fromHost && outcome == Outcome::KeptUnsent && !done->sentBefore) {
      --figures.messagesSent;
      figures.bytesSent -= length;
    }
    // Returns before notifying: kept bytes still count against the limit, so no room was made.
    if (done->fromHost && (outcome == Outcome::Kept || outcome == Outcome::KeptUnsent)) {
      if (outcome == Outcome::Kept) done->sentBefore = true;
      // Keyed by sequence so open() restores the host's order whatever order the cancellations
      // arrive in.
      kept.emplace(done->sequence, std::move(done));
      return true;
    }
    // The library's own messages are just freed; they never counted in bytesQueued.
    if (done->fromHost) {
      figures.bytesQueued -= length;
      if (outcome == Outcome::Completed) figures.bytesAcked += length;
      if (outcome == Outcome::Refused) {
        // Counted as sent only if an engine once had it.
        if (!done->sentBefore) {
          --figures.messagesSent;
          figures.bytesSent -= length;
        }
        ++figures.messagesRefused;
      }
    }
  }
  // Notified outside the lock; the message is freed when done leaves scope.
  room.notify_all();
  return true;
}

uint64_t SendQueue::releaseGeneration(uint64_t generation, bool keep) {
  std::vector<std::unique_ptr<Message>> done;
  {
    std::lock_guard<std::mutex> guard(mutex);
    const auto handle = inFlightOf.find(generation);
    if (handle == inFlightOf.end()) return 0;
    // Returns how many were freed, the library's included; kept ones are not counted.
    for (void* context : handle->second) {
      const auto it = inFlight.find(context);
      const uint32_t length = it->second->descriptor.Length;
      inFlightBytes -= length;
      // Marked sentBefore because the engine may have had them: requeued, they are not counted
      // sent again and never expire.
      if (keep && it->second->fromHost) {
        it->second->sentBefore = true;
        kept.emplace(it->second->sequence, std::move(it->second));
        inFlight.erase(it);
        continue;
      }
      if (it->second->fromHost) figures.bytesQueued -= length;
      done.push_back(std::move(it->second));
      inFlight.erase(it);
    }
    inFlightOf.erase(handle);
  }
  room.notify_all();
  return done.size();
}

void SendQueue::open() {
  std::lock_guard<std::mutex> guard(mutex);
  phase = Phase::Open;
  // Kept messages were sent before every waiting one: they go first again.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) waiting.push_front(std::move(it->second));
  kept.clear();
}

uint64_t SendQueue::close() {
  std::deque<std::unique_ptr<Message>> canceled;
  std::map<uint64_t, std::unique_ptr<Message>> dropped;
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Messages in flight are untouched; they still end through complete() or releaseGeneration().
    phase = Phase::Closed;
    canceled.swap(waiting);
    dropped.swap(kept);
    for (const auto& message : canceled) figures.bytesQueued -= message->descriptor.Length;
    for (const auto& entry : dropped) figures.bytesQueued -= entry.second->descriptor.Length;
  }
  room.notify_all();
  // Messages are freed when the local containers leave scope, after the lock and the notify.
  return canceled.size() + dropped.size();
}

void SendQueue::hold() {
  std::lock_guard<std::mutex> guard(mutex);
  // Only Open becomes Held; Closed stays Closed.
  if (phase == Phase::Open) phase = Phase::Held;
}

bool SendQueue::isOpen() const {
  std::lock_guard<std::mutex> guard(mutex);
  return phase == Phase::Open;
}

bool SendQueue::isHeld() const {
  std::lock_guard<std::mutex> guard(mutex);
  return phase == Phase::Held;
}

void SendQueue::configure(uint64_t bytes, OverflowPolicy overflow,
                          std::chrono::milliseconds maxWait) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    limit = bytes;
    policy = overflow;
    deadline = maxWait;
  }
  // Wakes Wait senders to re-check against the new limit and policy.
  room.notify_all();
}

bool SendQueue::setIdealBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(mutex);
  // Floored at kMinEngineBytes: a reported 64 KiB still leaves 128 KiB; true only when the budget
  // rose.
  const uint64_t budget = std::max(bytes, kMinEngineBytes);
  const bool grew = budget > engineBudget;
  engineBudget = budget;
  return grew;
}

bool SendQueue::hasWaiting() const {
  std::lock_guard<std::mutex> guard(mutex);
  return !waiting.empty();
}

StreamCounters SendQueue::counters() {
  std::lock_guard<std::mutex> guard(mutex);
  // Expire first so the counts include messages already past the deadline.
  expireWaiting();
  return figures;
}

}  // namespace quicclient::client
