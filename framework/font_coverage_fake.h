// framework/font_coverage_fake.h
// FontCoverage for tests: covers every character, or every one but those the
// test says are missing. Threading: any thread.
#pragma once

#include <mutex>
#include <set>

#include "framework/font_coverage.h"

namespace kavro::framework {

class FakeFontCoverage final : public FontCoverage {
 public:
  // From now on every character but `missing` is covered.
  void lack(std::set<char32_t> missing) {
    std::lock_guard<std::mutex> hold(mu_);
    missing_ = std::move(missing);
  }
  bool covers(char32_t code_point) const override {
    std::lock_guard<std::mutex> hold(mu_);
    return !missing_.contains(code_point);
  }

 private:
  mutable std::mutex mu_;  // guards missing_
  std::set<char32_t> missing_;
};

}  // namespace kavro::framework
