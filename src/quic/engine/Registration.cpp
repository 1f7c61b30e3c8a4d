#include "Registration.h"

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
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return children_ == 0; });
}

}  // namespace tavo::engine
