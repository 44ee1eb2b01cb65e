// For tests: waiting for a condition that another thread brings about,
// with a generous bound as the failure, never a fixed sleep before a check.
#pragma once

#include <chrono>
#include <thread>

namespace linkrill::testing {

// Whether `cond` came true within `limit`.
template <class F>
bool eventually(std::chrono::milliseconds limit, F cond) {
  for (auto end = std::chrono::steady_clock::now() + limit; !cond();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace linkrill::testing
