// sonotap/track_failures.h
// Remembers the first failure to write a recording file (a full disk, a file
// size limit), so that the capture ends in an `error` line instead of a
// `stopped` that would claim complete tracks.
// Thread-safe: its own lock around the one field.
#pragma once

#include <mutex>
#include <optional>

#include "base/status.h"

namespace kavro::sonotap {

class TrackFailures {
 public:
  // Keeps `status` if it is the first failure; ok does nothing.
  void note(const Status& status) {
    if (status.ok()) return;
    std::lock_guard lock(mu_);
    if (!first_) first_ = status;
  }
  std::optional<Status> first() const {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  mutable std::mutex mu_;        // guards first_
  std::optional<Status> first_;  // guarded by mu_
};

}  // namespace kavro::sonotap
