// The texts that getContentInfos() and the HTTP members hand back, one slot
// per calling thread: a text stays readable until the same thread stores
// its next one here, that thread ends, or the slots are destroyed; threads
// that query at once never overwrite each other's text.
//
// Ownership: the client holds its AnswerSlots through std::shared_ptr. Each
// thread that stored a text keeps a weak reference and releases its slot
// when it ends, so a host that queries from short-lived threads leaves no
// text behind per ended thread; slots destroyed first are simply skipped.
// Threads: keep() and size() from any thread, under one mutex.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quicclient::client {

class AnswerSlots : public std::enable_shared_from_this<AnswerSlots> {
 public:
  // Stores text in the calling thread's slot, replacing its earlier text, and
  // returns the stored copy, NUL-terminated.
  const char* keep(std::string text);
  // The number of slots held: threads that stored a text and have not ended.
  size_t size() const;

 private:
  friend class AnswerSlotsThreadExit;
  void release(std::thread::id thread);

  mutable std::mutex mutex;
  // Map nodes do not move, so a text handed out stays put while other
  // threads add theirs.
  std::map<std::thread::id, std::string> slots;
};

}  // namespace quicclient::client
