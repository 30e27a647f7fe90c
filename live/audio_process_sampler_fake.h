// live/audio_process_sampler_fake.h
// A scripted AudioProcessSampler for tests: each call takes the next scripted
// answer (the last one repeats); the coarse fallback answers what the test
// set. Thread-safe.
#pragma once

#include <deque>
#include <mutex>

#include "live/audio_process_sampler.h"

namespace kavro::live {

class FakeAudioProcessSampler final : public AudioProcessSampler {
 public:
  void script(Result<std::vector<ActiveProcess>> answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  // Replaces every scripted answer by this one.
  void set(Result<std::vector<ActiveProcess>> answer) {
    std::lock_guard lock(mu_);
    answers_.clear();
    answers_.push_back(std::move(answer));
  }
  void set_fallback(std::optional<std::vector<ActiveProcess>> fallback) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(fallback);
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<std::vector<ActiveProcess>> active_processes() override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (answers_.empty()) return std::vector<ActiveProcess>{};
    Result<std::vector<ActiveProcess>> answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }
  std::optional<std::vector<ActiveProcess>> coarse_fallback() override {
    std::lock_guard lock(mu_);
    return fallback_;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::deque<Result<std::vector<ActiveProcess>>> answers_;
  std::optional<std::vector<ActiveProcess>> fallback_;
  int calls_ = 0;
};

}  // namespace kavro::live
