#include "Registration.h"

#include <algorithm>

#include "Connection.h"
#include "EventLoop.h"

namespace tavo::engine {

Registration::Registration(const QUIC_REGISTRATION_CONFIG* config)
    : Handle(Type::Registration),
      appName_(config && config->AppName ? config->AppName : ""),
      profile_(config ? config->ExecutionProfile : QUIC_EXECUTION_PROFILE_LOW_LATENCY) {}

void Registration::attach() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++children_;
}

void Registration::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--children_ == 0) idle_.notify_all();
}

void Registration::waitIdle() {
  std::vector<Ref<Connection>> cut;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    // The reference keeps each alive until its loop has ended it; one that
    // ends meanwhile on its own finds nothing left to do.
    for (Connection* c : lingering_) cut.emplace_back(c);
  }
  for (Ref<Connection>& c : cut) {
    EventLoop* loop = c->loop();
    loop->post([c = std::move(c)] { c->endLinger(); });
  }
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return children_ == 0; });
}

bool Registration::lingerStarted(Connection* c) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return false;
  lingering_.push_back(c);
  return true;
}

void Registration::lingerEnded(Connection* c) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(lingering_, c);
}

}  // namespace tavo::engine
