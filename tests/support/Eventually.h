// Polling for a condition another thread makes true, for tests that cannot
// wait on an event of their own.
#pragma once

#include <chrono>
#include <thread>

namespace tavo::test {

// Polls until done() holds or the patience runs out; the result of done().
// The default is generous: a loaded 2-core machine under a sanitizer is
// slow, and only a failing test waits that long.
template <typename F>
bool eventually(F done, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tavo::test
