#include "client/AnswerSlots.h"

#include <vector>

namespace quicclient::client {

// The slots the current thread stored into; its destructor runs when the
// thread ends and releases the thread's slot in each that still exists.
class AnswerSlotsThreadExit {
 public:
  AnswerSlotsThreadExit() = default;
  AnswerSlotsThreadExit(const AnswerSlotsThreadExit&) = delete;
  AnswerSlotsThreadExit& operator=(const AnswerSlotsThreadExit&) = delete;
  ~AnswerSlotsThreadExit() {
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& weak : tables) {
      if (auto table = weak.lock()) table->release(self);
    }
  }

  void add(std::weak_ptr<AnswerSlots> table) {
    // Forget destroyed clients so that a long-lived thread querying many
    // short-lived clients does not grow this list either.
    std::erase_if(tables, [](const auto& weak) { return weak.expired(); });
    tables.push_back(std::move(table));
  }

 private:
  std::vector<std::weak_ptr<AnswerSlots>> tables;
};

namespace {
thread_local AnswerSlotsThreadExit threadExit;
}  // namespace

const char* AnswerSlots::keep(std::string text) {
  bool added = false;
  const char* stored = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto [it, inserted] = slots.try_emplace(std::this_thread::get_id());
    it->second = std::move(text);
    stored = it->second.c_str();
    added = inserted;
  }
  // Outside the lock: a thread ending meanwhile locks its own list only.
  if (added) threadExit.add(weak_from_this());
  return stored;
}

size_t AnswerSlots::size() const {
  std::lock_guard<std::mutex> guard(mutex);
  return slots.size();
}

void AnswerSlots::release(std::thread::id thread) {
  std::lock_guard<std::mutex> guard(mutex);
  slots.erase(thread);
}

}  // namespace quicclient::client
