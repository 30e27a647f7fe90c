// framework/gtk_app.h
// The GTK 3 + WebKitGTK 4.1 realisation of the App: each window is an
// undecorated GtkWindow holding one WebKitWebView that loads a page of the app
// scheme "kavro://app/". GTK and WebKit headers stay in the gtk_*.cpp files.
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

// Fails with "cannot open display" when GTK finds no display. `assets` must
// outlive the App.
Result<std::unique_ptr<AppCore>> make_gtk_app(AppCore::Options options, const AssetSource& assets);

}  // namespace kavro::framework
