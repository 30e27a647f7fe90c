// bench/apache_server.h
// The private Apache with mod_dav (testing/apache_dav.h) that a WebDAV
// benchmark syncs against: started at the first call and kept for the run; a
// server that does not start ends the benchmark with its reason; and an
// installation's WebDAV settings turned on against a folder of it.
// Benchmark code only; the first call from one thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <string>

#include "base/app_paths.h"
#include "store/secrets.h"
#include "testing/apache_dav.h"
#include "webdav/config.h"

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

// Turns WebDAV sync on for the installation at `paths` against the folder
// `remote` of apache(), as its Basic user.
inline void turn_on_sync(const AppPaths& paths, secrets::SecretStore& secrets,
                         const std::string& remote) {
  webdav::WebdavConfig config;
  config.enabled = true;
  config.url = apache().http_url() + "/basic/";
  config.username = testing::ApacheDav::kUser;
  config.remote_path = remote;
  (void)webdav::webdav_config_save(paths, secrets, config);
  (void)webdav::webdav_set_password(secrets, testing::ApacheDav::kPassword);
}

}  // namespace kavro::bench
