#pragma once
// Waits for another thread to reach a state, bounded so that a fault ends the
// test instead of hanging it. No assertion depends on how long this takes.

#include <chrono>
#include <functional>
#include <thread>

namespace quarn::disk::testing {

inline bool awaitState(const std::function<bool()>& reached, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace quarn::disk::testing
