// framework/gtk_app.cpp
// The GTK 3 + WebKitGTK 4.1 realisation: the GLib main loop, the app and
// `local-media` schemes, the command bridge, link policy, file drop, dialogs
// and the opener. Every GTK and WebKit call happens on the main thread; work
// from other threads is posted there. Part of the GTK module (kavro_gtk.so)
// with gtk_window.cpp and gtk_clipboard.cpp, the only files that include GTK
// or WebKit.
#include "framework/gtk_app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <future>
#include <map>

#include "framework/asset_serving.h"
#include "framework/gtk_internal.h"
#include "framework/local_media.h"
#include "framework/media_input_stream.h"
#include "framework/tray_sni.h"

namespace kavro::framework {
namespace {

// Finishes a scheme request: the status, the headers in their order and a
// body that WebKit reads from `stream` (of `length` bytes). Main thread.
void finish_request(WebKitURISchemeRequest* request, int status,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    GRef<GInputStream> stream, std::uint64_t length) {
  auto response = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    } else {
      soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes it
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A response whose body is held in memory (an embedded asset or a short text).
void finish_with_text(WebKitURISchemeRequest* request, int status,
                      const std::map<std::string, std::string>& headers, std::string body) {
  const std::uint64_t length = body.size();
  finish_request(
      request, status, {headers.begin(), headers.end()},
      GRef<GInputStream>::adopt(media_input_stream_new(media_body_from_text(std::move(body)))),
      length);
}

}  // namespace

GtkApp::GtkApp(Options options, const AssetSource& assets)
    : AppCore(std::move(options)), assets_(assets) {
  context_ = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context_, kAppScheme, &GtkApp::on_app_scheme, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context_, kLocalMediaScheme, &GtkApp::on_media_scheme,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  for (const char* scheme : {kAppScheme, kLocalMediaScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  if (automation()) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkApp::on_automation_started),
                     this);
  }
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  if (!self->program_name().empty()) {
    webkit_application_info_set_name(info, self->program_name().c_str());
  }
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_create_web_view), self);
}

// The driver's new browsing context is the main window's page: the program
// has one main view and never opens another for a driver.
WebKitWebView* GtkApp::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  auto* main = dynamic_cast<GtkWebWindow*>(self->live_window("main"));
  if (main == nullptr) return nullptr;
  gtk_window_present(main->gtk_window());
  return main->web_view();
}

GtkApp::~GtkApp() {
  stop_runtimes();
  for (GtkWebWindow* w : all_windows_) w->detach();
}

void GtkApp::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  auto held = GRef<WebKitURISchemeRequest>::share(request);
  std::string path = webkit_uri_scheme_request_get_path(request)
                         ? webkit_uri_scheme_request_get_path(request)
                         : "";
  self->blocking_pool().post([self, held, path = std::move(path)] {
    std::optional<Asset> asset = serve_asset(self->assets_, path);
    self->main_loop().post([held, asset = std::move(asset)]() mutable {
      if (!asset) {
        finish_with_text(held.get(), 404, app_scheme_headers("text/plain"), "not found");
        return;
      }
      finish_with_text(held.get(), 200, app_scheme_headers(asset->mime_type),
                       std::move(asset->bytes));
    });
  });
}

void GtkApp::on_media_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  auto held = GRef<WebKitURISchemeRequest>::share(request);
  MediaRequest media;
  media.uri = webkit_uri_scheme_request_get_uri(request);
  if (const char* method = webkit_uri_scheme_request_get_http_method(request))
    media.method = method;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) media.headers[name] = value;
  }
  // The handler opens the file and reads its first piece on the blocking pool;
  // WebKit then reads the rest from the stream, off the main thread.
  self->blocking_pool().post([self, held, media = std::move(media)] {
    const LocalMediaHandler& handler = self->hooks().local_media;
    auto response =
        std::make_shared<MediaResponse>(handler ? handler(media) : local_media_not_found(media));
    self->main_loop().post([held, response] {
      const std::uint64_t length = response->body ? response->body->length() : 0;
      finish_request(held.get(), response->status, response->headers,
                     GRef<GInputStream>::adopt(media_input_stream_new(std::move(response->body))),
                     length);
    });
  });
}

Result<std::unique_ptr<WindowBase>> GtkApp::make_window(const WindowConfig& config) {
  auto w = std::make_unique<GtkWebWindow>(*this, config);
  all_windows_.push_back(w.get());
  return std::unique_ptr<WindowBase>(std::move(w));
}

Result<std::unique_ptr<TrayIcon>> GtkApp::make_tray(TrayIconOptions options) {
  return create_sni_tray(std::move(options), main_loop());
}

void GtkApp::run_loop() { gtk_main(); }

void GtkApp::quit_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkApp::wake_loop() {
  g_idle_add(
      [](gpointer data) -> gboolean {
        static_cast<GtkApp*>(data)->queue().drain();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApp::wake_loop_after(std::chrono::milliseconds d) {
  // One more than the delay, so the queue finds the task due when it drains.
  g_timeout_add(
      static_cast<guint>(d.count()) + 1,
      [](gpointer data) -> gboolean {
        static_cast<GtkApp*>(data)->queue().drain();
        return G_SOURCE_REMOVE;
      },
      this);
}

Status GtkApp::open_url(std::string_view url) {
  const std::string text(url);
  GUriPtr parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return InvalidArgument("not a URL: " + text);
  const std::string scheme = g_uri_get_scheme(parsed.get());
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel" &&
      scheme != "file") {
    return InvalidArgument("the opener does not open " + scheme + " URLs");
  }
  // An argument vector, never a shell line.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(text.c_str()), nullptr};
  GErrorPtr error;
  if (!g_spawn_async(nullptr, argv, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, error.out())) {
    return Error(std::string("xdg-open: ") + error.message());
  }
  return Status::Ok();
}

void GtkApp::show_dialog(const DialogRequest& request, DialogReply done) {
  if (!on_main_thread()) {
    main_loop().post([this, request, done = std::move(done)] { show_dialog(request, done); });
    return;
  }
  GtkWindow* parent = nullptr;
  if (auto* main = dynamic_cast<GtkWebWindow*>(live_window("main"))) parent = main->gtk_window();
  auto* reply = new DialogReply(std::move(done));
  if (request.kind == DialogRequest::Kind::kMessage) {
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                       std::unique_ptr<DialogReply> reply(static_cast<DialogReply*>(data));
                       gtk_widget_destroy(GTK_WIDGET(d));
                       if (*reply) (*reply)(std::nullopt);
                     }),
                     reply);
    gtk_widget_show(dialog);
    return;
  }
  GtkFileChooserAction action =
      request.kind == DialogRequest::Kind::kOpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
      : request.kind == DialogRequest::Kind::kSaveFile ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr);
  if (!request.default_path.empty()) {
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.default_path.c_str());
    } else {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), request.default_path.c_str());
    }
  }
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<DialogReply> reply(static_cast<DialogReply*>(data));
                     std::optional<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GChars path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                       if (!path.null()) chosen = path.get();
                     }
                     g_object_unref(d);
                     if (*reply) (*reply)(chosen);
                   }),
                   reply);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

bool GtkApp::handle_own_seam(const Json& request, const ReplyFn& reply) {
  if (request.value("seam", Json()) != "eval") return false;
  const std::string label = request.contains("window") && request["window"].is_string()
                                ? request["window"].get<std::string>()
                                : std::string("main");
  auto* w = dynamic_cast<GtkWebWindow*>(live_window(label));
  if (w == nullptr) {
    reply(NotFound("window not found: " + label));
    return true;
  }
  if (!request.contains("script") || !request["script"].is_string()) {
    reply(InvalidArgument("eval: `script` must be a string"));
    return true;
  }
  w->evaluate(request["script"].get<std::string>(), reply);
  return true;
}

Result<std::unique_ptr<AppCore>> GtkApp::make(Options options, const AssetSource& assets) {
  // Before GTK starts: the windows' class (WM_CLASS) is made from it.
  if (!options.program_name.empty()) g_set_prgname(options.program_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return FailedPrecondition("cannot open display");
  if (options.window_icon.valid()) {
    const TrayImage& icon = options.window_icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    g_bytes_unref(bytes);  // the pixbuf holds its own reference
    // Every window created from now on.
    gtk_window_set_default_icon(pixbuf.get());
  }
  return std::unique_ptr<AppCore>(new GtkApp(std::move(options), assets));
}

Result<MonitorInfo> GtkApp::primary_monitor() const {
  auto question = []() -> Result<MonitorInfo> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return FailedPrecondition("no display");
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return FailedPrecondition("no monitor");
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);  // logical pixels
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return MonitorInfo{
        WindowRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale},
        static_cast<double>(scale)};
  };
  if (on_main_thread()) return question();
  auto promise = std::make_shared<std::promise<Result<MonitorInfo>>>();
  auto answer = promise->get_future();
  const_cast<GtkApp*>(this)->main_loop().post(
      [promise, question] { promise->set_value(question()); });
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return Status(StatusCode::kDeadlineExceeded, "the main loop did not answer");
  }
  return answer.get();
}

}  // namespace kavro::framework
