// bench/apache_server.h
// The private Apache with mod_dav (testing/apache_dav.h) that a WebDAV
// benchmark syncs against: started at the first call and kept for the run; a
// server that does not start ends the benchmark with its reason.
// Benchmark code only; the first call from one thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "testing/apache_dav.h"

namespace kavro::bench {

inline testing::ApacheDav& apache() {
  static std::unique_ptr<testing::ApacheDav> server = [] {
    Result<std::unique_ptr<testing::ApacheDav>> started = testing::ApacheDav::start();
    if (!started.ok()) {
      std::fprintf(stderr, "bench: Apache did not start: %s\n", started.error().c_str());
      std::exit(1);
    }
    return std::move(started).value();
  }();
  return *server;
}

}  // namespace kavro::bench
