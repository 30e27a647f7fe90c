// webdav/services.h
// What the WebDAV operations that talk to the server take from the program:
// its folders, the secret store, the clock, the client's options, the
// progress event sink and the wait between the passes of a sync. Built by
// the caller per command; the references must outlive the call.
#pragma once

#include <chrono>
#include <functional>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "store/secrets.h"
#include "webdav/client.h"

namespace kavro::webdav {

inline constexpr char kSyncProgressEvent[] = "webdav-sync-progress";

// Receives one "webdav-sync-progress" payload (members sorted by key).
using ProgressFn = std::function<void(const OrderedJson& payload)>;

struct WebdavServices {
  const AppPaths& paths;
  secrets::SecretStore& secrets;
  const Clock& clock;
  ClientOptions client;
  ProgressFn progress;
  // Waits that long (a sync's pause before it reads a folder again that
  // another device wrote meanwhile); unset, the calling thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

}  // namespace kavro::webdav
