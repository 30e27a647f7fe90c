// framework/gtk_app.h
// The GTK 3 + WebKitGTK 4.1 realisation of the App: each window is an
// undecorated GtkWindow holding one WebKitWebView that loads a page of the app
// scheme "kavro://app/". It lives in the GTK module beside the program
// (framework/gtk_module.h), so only a run with windows loads GTK and WebKit.
// Must be made and run on the thread that will run the GTK main loop.
#pragma once

#include <memory>

#include "base/status.h"
#include "framework/app_core.h"
#include "framework/asset_source.h"

namespace kavro::framework {

// Scheme and host of the program's own pages.
inline constexpr char kAppScheme[] = "kavro";
inline constexpr char kAppHost[] = "app";
// The origin of the program's own pages, as a response's CORS header names it.
inline constexpr char kAppOrigin[] = "kavro://app";
inline constexpr char kLocalMediaScheme[] = "local-media";

// Loads the GTK module beside the program and makes the App through it. Fails
// with "cannot load the window module <path>: <reason>" when the module is
// missing or not of this build, and with "cannot open display" when GTK finds
// no display. `assets` must outlive the App.
Result<std::unique_ptr<AppCore>> make_gtk_app(AppCore::Options options, const AssetSource& assets);

}  // namespace kavro::framework
