// base/os_error.h
// Operating-system failures as text: the system's description followed by
// " (os error N)". Every errno in the code goes through here.
#pragma once

#include <string>
#include <system_error>

#include "base/status.h"

namespace kavro {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);
Status os_error(int err);
Status os_error(const std::error_code& ec);

// Retries `call` while it fails with EINTR; returns its last result.
template <typename F>
auto retry_on_eintr(F&& call) {
  for (;;) {
    auto r = call();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

}  // namespace kavro
