// testing/fake_secret_backend.h
// An in-memory SecretBackend for tests: items in a map, a count of writes and
// erasures, and failures or exceptions injected per operation. Thread-safe
// (one mutex guards everything); header-only.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "store/secrets_backend.h"

namespace kavro::testing {

class FakeSecretBackend final : public secrets::SecretBackend {
 public:
  Result<std::optional<std::string>> read(std::string_view account) override {
    std::lock_guard lock(mu_);
    if (throw_on_read_) throw std::runtime_error("injected fault");
    if (!fail_.ok()) return fail_;
    auto it = items_.find(std::string(account));
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status write(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mu_);
    if (!fail_.ok()) return fail_;
    ++writes_;
    items_[std::string(account)] = std::string(secret);
    return Status::Ok();
  }
  Status erase(std::string_view account) override {
    std::lock_guard lock(mu_);
    if (!fail_.ok()) return fail_;
    ++erasures_;
    items_.erase(std::string(account));
    return Status::Ok();
  }

  // Test controls.
  void put(const std::string& account, const std::string& bytes) {
    std::lock_guard lock(mu_);
    items_[account] = bytes;
  }
  std::optional<std::string> get(const std::string& account) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(account);
    return it == items_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::map<std::string, std::string> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int erasures() const {
    std::lock_guard lock(mu_);
    return erasures_;
  }
  // Every later operation fails with `status` (Ok to stop).
  void fail_with(Status status) {
    std::lock_guard lock(mu_);
    fail_ = std::move(status);
  }
  // The next reads throw (simulates a fault that unwinds the caller).
  void throw_on_read(bool on) {
    std::lock_guard lock(mu_);
    throw_on_read_ = on;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::string> items_;
  int writes_ = 0;
  int erasures_ = 0;
  Status fail_;
  bool throw_on_read_ = false;
};

}  // namespace kavro::testing
