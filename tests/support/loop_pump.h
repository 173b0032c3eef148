// Drives an EventLoop from a test until a condition holds, with a bound: tests never sleep to
// synchronise.
#pragma once

#include <chrono>
#include <functional>

#include "event_loop.h"

namespace brevan::test {

inline bool pumpUntil(brevand::EventLoop& loop, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    loop.runOnce(10);
  }
  return true;
}

// Runs the loop for a while regardless of conditions: only to show that something does NOT happen.
inline void pumpFor(brevand::EventLoop& loop, std::chrono::milliseconds span) {
  auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) loop.runOnce(5);
}

}  // namespace brevan::test
