#include "Engine.h"

#include <algorithm>
#include <thread>

namespace tavoquic::engine {
namespace {

struct State {
  std::mutex mutex;
  int opens = 0;
  std::vector<std::unique_ptr<EventLoop>> loops;
};

State& state() {
  static State s;
  return s;
}

struct Registry {
  std::mutex mutex;
  std::unordered_set<Handle*> live;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

QUIC_STATUS Engine::open() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.opens == 0) {
    // One loop per core (at least two, so that a client and a listener in
    // one process do not share a thread by default).
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < n; ++i) {
      auto loop = std::make_unique<EventLoop>();
      if (!loop->valid()) {
        s.loops.clear();
        return QUIC_STATUS_OUT_OF_MEMORY;
      }
      s.loops.push_back(std::move(loop));
    }
  }
  ++s.opens;
  return QUIC_STATUS_SUCCESS;
}

void Engine::close() {
  std::vector<std::unique_ptr<EventLoop>> loops;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.opens == 0) return;
    if (--s.opens > 0) return;
    loops.swap(s.loops);
  }
  loops.clear();  // joins outside the lock: a loop task may call pickLoop()
}

EventLoop* Engine::pickLoop() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  EventLoop* best = nullptr;
  for (auto& l : s.loops) {
    if (!best || l->load.load() < best->load.load()) best = l.get();
  }
  return best;
}

void Engine::registerHandle(Handle* h) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live.insert(h);
}

void Engine::unregisterHandle(Handle* h) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live.erase(h);
}

Handle* Engine::lookup(HQUIC h, Handle::Type type) {
  if (h == nullptr) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.live.count(h) == 0 || h->type != type) return nullptr;
  return h;
}

Handle* Engine::lookupAny(HQUIC h) {
  if (h == nullptr) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.live.count(h) ? h : nullptr;
}

}  // namespace tavoquic::engine
