// shell/store_services.h
// The local data store's long-lived pieces in the running program: the one
// secret store of the process (its backend chosen by $KAVRO_SECRET_STORE,
// its warnings in the log) and the loopback endpoint through which media
// elements play local recordings. StoreServices holds both; start() makes
// them once, on the main thread in the setup hook (after logging is up). It
// is part of the program's services, so it outlives the App and the endpoint
// stops when the services end. Also the `local-media` scheme's handler for
// the web view and the control-socket seam "media_url".
//
// Threading: each piece is set once (start() or the test setters) and never
// replaced; the getters may be called from any thread (mu_ guards the set).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "framework/local_media.h"
#include "store/media_endpoint.h"
#include "store/secrets.h"

namespace kavro::shell {

// The `local-media` scheme's handler: the store's handler for `paths`,
// answering only the program's own origin. It copies the request in and the
// status, the headers (in order) and the streamed body out.
framework::LocalMediaHandler make_scheme_media_handler(const AppPaths& paths);

class StoreServices {
 public:
  // Opens the secret store and starts the media endpoint. A failure is logged
  // and leaves that piece out: the secret commands then fail with "Couldn't
  // access platform secure storage: ...", and no loopback URL can be made.
  // Main thread, once; a piece already set is kept.
  void start(const AppPaths& paths);

  // Null until started, or when it could not be made.
  secrets::SecretStore* secret_store() const;
  // The secret store, or the secret commands' failure when there is none.
  Result<secrets::SecretStore*> require_secret_store() const;
  const local_media::MediaEndpoint* media_endpoint() const;

  // Set a piece directly (tests); false when it is already set.
  bool set_secret_store(std::unique_ptr<secrets::SecretStore> store);
  bool set_media_endpoint(std::unique_ptr<local_media::MediaEndpoint> endpoint);

  // The URL a media element should play for a record id and an optional
  // asset (a track's file name), with "?v=<version>" when a version is given;
  // "the media endpoint is not running" when it could not start.
  Result<std::string> loopback_media_url(
      std::string_view id, std::string_view asset = {},
      std::optional<std::string_view> version = std::nullopt) const;

 private:
  mutable std::mutex mu_;  // guards secret_store_ and media_endpoint_ (set once)
  std::unique_ptr<secrets::SecretStore> secret_store_;
  std::unique_ptr<local_media::MediaEndpoint> media_endpoint_;
};

// The program's control-socket seam {"seam":"media_url","mediaId":...,"asset":...,
// "version":...}: answers loopback_media_url() (the request's "id" is the
// control socket's own). False for any other seam.
bool handle_store_seam(const StoreServices& store, const Json& request,
                       const framework::ReplyFn& reply);

}  // namespace kavro::shell
