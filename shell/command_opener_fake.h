// shell/command_opener_fake.h
// A UrlOpener for tests that records every address it is given. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/command_opener.h"

namespace kavro::shell {

class RecordingUrlOpener final : public UrlOpener {
 public:
  void open_url(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;  // guards opened_
  std::vector<std::string> opened_;
};

}  // namespace kavro::shell
