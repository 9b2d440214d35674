#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tq_system {

// Polls `done` every `step` until it holds (true) or `limit` has passed (its last answer).
inline bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& done,
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace tq_system
