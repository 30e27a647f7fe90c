// shell/store_services.h
// The local data store's long-lived pieces in the running program: the one
// secret store of the process (its backend chosen by $KAVRO_SECRET_STORE,
// its warnings in the log) and the loopback endpoint through which media
// elements play local recordings. start_store_services() makes both once, on
// the main thread in the setup hook (after logging is up), and registers them
// as application state; the App owns them from then on, so the endpoint stops
// when the App ends. Also the `local-media` scheme's handler for the web view
// and the control-socket seam "media_url".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "framework/local_media.h"

namespace kavro::shell {

// The `local-media` scheme's handler: the store's handler for `paths`,
// answering only the program's own origin. It copies the request in and the
// status, the headers (in order) and the streamed body out.
framework::LocalMediaHandler make_scheme_media_handler(const AppPaths& paths);

// Opens the secret store and starts the media endpoint, and registers both
// with `app`. A failure is logged and leaves that piece out: the secret
// commands then fail with "Couldn't access platform secure storage: ...",
// and no loopback URL can be made. Main thread, once.
void start_store_services(framework::App& app);

// The URL a media element should play for a record id and an optional asset
// (a track's file name), with "?v=<version>" when a version is given;
// "the media endpoint is not running" when it could not start.
Result<std::string> loopback_media_url(framework::App& app, std::string_view id,
                                       std::string_view asset = {},
                                       std::optional<std::string_view> version = std::nullopt);

// The program's control-socket seam {"seam":"media_url","mediaId":...,"asset":...,
// "version":...}: answers loopback_media_url() (the request's "id" is the
// control socket's own). False for any other seam.
bool handle_store_seam(framework::App& app, const Json& request, const framework::ReplyFn& reply);

}  // namespace kavro::shell
