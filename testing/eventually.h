// Polls a condition that another thread makes true: true as soon as it holds,
// false when it still does not hold after the limit.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kavro::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace kavro::testing
