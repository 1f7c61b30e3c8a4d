#include "Engine.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <unordered_map>

namespace tavo::engine {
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
  std::unordered_map<uintptr_t, Handle*> live;  // by id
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
  if (onLoopThread()) {
    std::fprintf(stderr,
                 "tavoquic: MsQuicClose inside an event handler was refused; call it from an "
                 "application thread\n");
    return;
  }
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
  r.live.emplace(h->id, h);
}

bool Engine::unregisterHandle(Handle* h) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.live.erase(h->id) > 0;
}

Ref<Handle> Engine::lookupAny(HQUIC h) {
  if (h == nullptr) return {};
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.live.find(reinterpret_cast<uintptr_t>(h));
  // Registered objects hold the application's reference, so the count is
  // above zero; the check costs nothing and keeps the rule local.
  if (it == r.live.end() || !it->second->tryAddRef()) return {};
  return Ref<Handle>::adopt(it->second);
}

Ref<Handle> Engine::lookup(HQUIC h, Handle::Type type) {
  Ref<Handle> found = lookupAny(h);
  if (found && found->type != type) return {};
  return found;
}

}  // namespace tavo::engine
