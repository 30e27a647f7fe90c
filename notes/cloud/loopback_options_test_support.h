// HTTP options for tests that talk to a fake note service on loopback.
#pragma once

#include "notes/cloud/memory_client.h"

namespace kavro::notes::cloud::test {

// Loopback only: no proxy from the environment.
inline HttpClientOptions loopback_options() {
  HttpClientOptions options = note_service_http_options(std::nullopt);
  options.proxy = "";
  return options;
}

}  // namespace kavro::notes::cloud::test
