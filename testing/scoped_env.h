// testing/scoped_env.h
// Sets (or, with no value, unsets) one environment variable for the life of
// the object and puts the old value back. The environment is the process's:
// use it only in tests that run no other threads reading it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kavro::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kavro::testing
