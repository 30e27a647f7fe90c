// framework/gtk_window.cpp
// One GtkWindow (undecorated unless asked) with one WebKitWebView: window
// operations, window events, the command bridge (script messages with reply),
// events into the page, page loads, link policy and file drop.
#include <chrono>
#include <future>
#include <memory>

#include "base/json_parse.h"
#include "base/json_unique_keys.h"
#include "base/log.h"
#include "framework/bridge_script.h"
#include "framework/gtk_app.h"
#include "framework/gtk_internal.h"

namespace kavro::framework {
namespace {

constexpr auto kAnswerTimeout = std::chrono::seconds(5);
constexpr char kWindowLogTarget[] = "kavro_desk::window";

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was terminated";
  }
  return "unknown reason";
}

bool is_app_uri(const char* uri) {
  if (uri == nullptr) return false;
  GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed.get());
  const char* host = g_uri_get_host(parsed.get());
  return scheme != nullptr && host != nullptr && g_strcmp0(scheme, kAppScheme) == 0 &&
         g_strcmp0(host, kAppHost) == 0;
}

bool is_external_link(const char* uri) {
  return uri != nullptr && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://") ||
                            g_str_has_prefix(uri, "mailto:") || g_str_has_prefix(uri, "tel:"));
}

// Page calls are answered asynchronously, as WebKit documents for
// script-message-with-reply: the handler returns TRUE and keeps the
// WebKitScriptMessageReply (webkit_script_message_reply_ref) until the answer
// is handed over with webkit_script_message_reply_return_value or
// _return_error_message, then lets it go (webkit_script_message_reply_unref).
//
// WebKit reads an answer's value with the script context it keeps for script
// messages, and drops that context after some seconds without use, making a
// new one on the next message. So no script context is kept across a call:
// a context kept from the message would outlive WebKit's use of it, the
// answer would be made in one virtual machine and read in another, and the
// last release of the old context would tear its machine down under WebKit
// (the crash after long page calls). Instead the answer's value is made at
// answer time, in the context of a value WebKit has just made itself (the
// result of evaluating "null" in a world of our own), and handed over in the
// same main-loop turn. Everything that touches the reply or a script value
// runs on the main thread.
constexpr char kReplyWorld[] = "kavro-replies";

// The reply handle, owned from the message handler to the answer. Whichever
// thread drops the last reference, it is let go on the main thread.
struct HeldReply {
  WebKitScriptMessageReply* reply;
  ~HeldReply() { webkit_script_message_reply_unref(reply); }
};

std::shared_ptr<HeldReply> hold_reply(WebKitScriptMessageReply* reply) {
  auto* held = new HeldReply{webkit_script_message_reply_ref(reply)};
  return std::shared_ptr<HeldReply>(held, [](HeldReply* h) {
    // Runs at once on the main thread (it owns the default context), through
    // an idle source from any other thread.
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          delete static_cast<HeldReply*>(data);
          return G_SOURCE_REMOVE;
        },
        h);
  });
}

// One answer on its way to the page. Main thread.
struct ReplyDelivery {
  std::shared_ptr<HeldReply> held;
  std::string text;  // the JSON envelope {"ok": ...} or {"err": ...}
};

// Hands `text` over as the answer of `held`, its value made in the context of
// a value WebKit made a moment ago. Main thread.
void deliver_reply(WebKitWebView* view, std::shared_ptr<HeldReply> held, std::string text) {
  auto* delivery = new ReplyDelivery{std::move(held), std::move(text)};
  webkit_web_view_evaluate_javascript(
      view, "null", -1, kReplyWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ReplyDelivery> delivery(static_cast<ReplyDelivery*>(data));
        GErrorPtr error;
        auto fresh = GRef<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(
            WEBKIT_WEB_VIEW(source), result, error.out()));
        if (!fresh) {
          // The page is going (a reload, a navigation): its call ends with
          // the reason, and no script value is made at all.
          const std::string why = std::string("the page went away before the answer: ") +
                                  (error ? error.message() : "unknown error");
          webkit_script_message_reply_return_error_message(delivery->held->reply, why.c_str());
          return;
        }
        auto value = GRef<JSCValue>::adopt(
            jsc_value_new_string(jsc_value_get_context(fresh.get()), delivery->text.c_str()));
        webkit_script_message_reply_return_value(delivery->held->reply, value.get());
      },
      delivery);
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  auto value = GRef<JSCValue>::adopt(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  GChars text(jsc_value_to_string(value.get()));
  return std::string(text.get());
}

// The window's frame (decorations included) in device pixels. Main thread.
Result<GdkRectangle> device_frame(GtkWindow* window, const std::string& label) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (native == nullptr) return FailedPrecondition("window not realized: " + label);
  GdkRectangle frame;
  gdk_window_get_frame_extents(native, &frame);
  const int scale = gdk_window_get_scale_factor(native);
  return GdkRectangle{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
}

// The monitor the window is on; the primary one (or the first) before it is
// on screen. Main thread.
GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native)
                               : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

}  // namespace

GtkWebWindow::GtkWebWindow(GtkApp& app, const WindowConfig& config)
    : WindowBase(app, config.label),
      gtk_(app),
      on_page_loaded_(config.on_page_loaded),
      page_uri_(std::string(kAppScheme) + "://" + kAppHost + "/" + config.page),
      page_recovery_(app.clock()),
      minimizable_(config.minimizable),
      maximizable_(config.maximizable) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_ref_ = GRef<GtkWindow>::share(window_);
  gtk_window_set_title(window_, config.title.c_str());
  // Without the desktop's title bar the page draws its own.
  gtk_window_set_decorated(window_, config.decorated);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_default_size(window_, config.width, config.height);
  // GTK centres on the monitor's work area and keeps the window inside it.
  if (config.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  size_ = {config.width, config.height};
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = config.min_width.value_or(0);
    hints.min_height = config.min_height.value_or(0);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  content_ = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_.get(), kBridgeHandlerName, nullptr);
  const std::string signal =
      std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(on_script_message), this);

  auto policies = GRef<WebKitWebsitePolicies>::adopt(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), TRUE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  // Under automation the main view is the one a WebDriver session drives.
  const gboolean automated = app.automation() && config.label == "main";
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context(),
                                       "user-content-manager", content_.get(), "website-policies",
                                       policies.get(), "settings", settings.get(),
                                       "is-controlled-by-automation", automated, nullptr));
  view_ref_ = GRef<WebKitWebView>::share(view_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_page_process_ended), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  if (config.file_drop) {
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  }

  load_page();
  gtk_widget_show(GTK_WIDGET(view_));
  if (config.visible) {
    if (config.focused) {
      gtk_window_present(window_);
    } else {
      gtk_widget_show(GTK_WIDGET(window_));
    }
  }
}

GtkWebWindow::~GtkWebWindow() { detach(); }

void GtkWebWindow::detach() {
  if (detached_) return;
  detached_ = true;
  *page_open_ = false;
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (!destroyed()) gtk_widget_destroy(GTK_WIDGET(window_));
}

template <typename F>
Status GtkWebWindow::act(F&& change) {
  if (destroyed()) return destroyed_error();
  if (app_.on_main_thread()) {
    change();
    return Status::Ok();
  }
  app_.main_loop().post([this, change = std::forward<F>(change)]() mutable {
    if (!destroyed()) change();
  });
  return Status::Ok();
}

template <typename T, typename F>
Result<T> GtkWebWindow::ask(F&& question) const {
  if (destroyed()) return destroyed_error();
  if (app_.on_main_thread()) return question();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  app_.main_loop().post([this, promise, question = std::forward<F>(question)]() mutable {
    if (destroyed()) {
      promise->set_value(destroyed_error());
    } else {
      promise->set_value(Result<T>(question()));
    }
  });
  if (answer.wait_for(kAnswerTimeout) != std::future_status::ready) {
    return Status(StatusCode::kDeadlineExceeded, "the main loop did not answer");
  }
  return answer.get();
}

void GtkWebWindow::load_page() { webkit_web_view_load_uri(view_, page_uri_.c_str()); }

void GtkWebWindow::reload_if_left_blank() {
  if (page_recovery_.reload_on_user_action()) load_page();
}

Status GtkWebWindow::show() {
  return act([this] {
    reload_if_left_blank();
    gtk_widget_show(GTK_WIDGET(window_));
  });
}
Status GtkWebWindow::hide() {
  return act([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
}
Status GtkWebWindow::set_focus() {
  return act([this] {
    reload_if_left_blank();
    gtk_window_present(window_);
  });
}
Status GtkWebWindow::unminimize() {
  return act([this] { gtk_window_deiconify(window_); });
}
Status GtkWebWindow::minimize() {
  return act([this] { gtk_window_iconify(window_); });
}
Status GtkWebWindow::close() {
  return act([this] { app_.close_requested(*this); });
}
Status GtkWebWindow::destroy() {
  return act([this] { gtk_widget_destroy(GTK_WIDGET(window_)); });
}

Status GtkWebWindow::center() {
  return act([this] {
    GdkMonitor* monitor = monitor_of(window_);
    if (monitor == nullptr) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    gtk_window_move(window_, area.x + (area.width - size_.width) / 2,
                    area.y + (area.height - size_.height) / 2);
  });
}

Status GtkWebWindow::set_size(WindowSize size) {
  return act([this, size] {
    size_ = size;
    gtk_window_resize(window_, size.width, size.height);
  });
}

Status GtkWebWindow::set_min_size(std::optional<WindowSize> size) {
  return act([this, size] {
    if (!size) {
      gtk_window_set_geometry_hints(window_, nullptr, nullptr, static_cast<GdkWindowHints>(0));
      return;
    }
    GdkGeometry hints{};
    hints.min_width = size->width;
    hints.min_height = size->height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  });
}

Status GtkWebWindow::set_position(int x, int y) {
  return act([this, x, y] { gtk_window_move(window_, x, y); });
}

Result<bool> GtkWebWindow::is_visible() const {
  return ask<bool>(
      [this] { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_))); });
}

Result<bool> GtkWebWindow::is_minimized() const {
  return ask<bool>([this] { return minimized_.load(); });
}

Result<bool> GtkWebWindow::is_focused() const {
  return ask<bool>([this] { return static_cast<bool>(gtk_window_is_active(window_)); });
}

Result<WindowSize> GtkWebWindow::inner_size() const {
  return ask<WindowSize>([this] {
    WindowSize size;
    gtk_window_get_size(window_, &size.width, &size.height);
    return size;
  });
}

Status GtkWebWindow::set_title(const std::string& title) {
  return act([this, title] { gtk_window_set_title(window_, title.c_str()); });
}

Result<std::string> GtkWebWindow::title() const {
  return ask<std::string>([this] {
    const char* text = gtk_window_get_title(window_);
    return std::string(text != nullptr ? text : "");
  });
}

Status GtkWebWindow::toggle_maximize() {
  return act([this] {
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  });
}

Result<bool> GtkWebWindow::is_maximized() const {
  return ask<bool>([this] { return static_cast<bool>(gtk_window_is_maximized(window_)); });
}

Result<WindowPosition> GtkWebWindow::outer_position() const {
  return ask<WindowPosition>([this]() -> Result<WindowPosition> {
    KAVRO_ASSIGN_OR_RETURN(GdkRectangle frame, device_frame(window_, label()));
    return WindowPosition{frame.x, frame.y};
  });
}

Result<WindowSize> GtkWebWindow::outer_size() const {
  return ask<WindowSize>([this]() -> Result<WindowSize> {
    KAVRO_ASSIGN_OR_RETURN(GdkRectangle frame, device_frame(window_, label()));
    return WindowSize{frame.width, frame.height};
  });
}

Result<WindowRect> GtkWebWindow::work_area() const {
  return ask<WindowRect>([this]() -> Result<WindowRect> {
    GdkMonitor* monitor = monitor_of(window_);
    if (monitor == nullptr) return FailedPrecondition("no monitor for window: " + label());
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return WindowRect{area.x, area.y, area.width, area.height};
  });
}

Result<double> GtkWebWindow::scale_factor() const {
  return ask<double>(
      [this] { return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_))); });
}

void GtkWebWindow::emit_to_page(std::string_view event, const OrderedJson& payload) {
  std::string script = event_delivery_script(event, payload);
  (void)act([this, script = std::move(script)] {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

Status GtkWebWindow::send_channel_to_page(uint32_t id, const OrderedJson& message) {
  std::string script = channel_delivery_script(id, message);
  return act([this, script = std::move(script)] {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

Status GtkWebWindow::start_dragging() {
  return act([this] {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (pointer == nullptr) return;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  });
}

void GtkWebWindow::evaluate(const std::string& script, ReplyFn reply) {
  auto* held = new ReplyFn(std::move(reply));
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ReplyFn> answer(static_cast<ReplyFn*>(data));
        GErrorPtr error;
        auto value = GRef<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(
            WEBKIT_WEB_VIEW(source), result, error.out()));
        if (!value) return (*answer)(Error(std::string("eval: ") + error.message()));
        if (jsc_value_is_undefined(value.get())) return (*answer)(Json(nullptr));
        GChars text(jsc_value_to_json(value.get(), 0));
        if (text.null()) return (*answer)(Json(nullptr));
        Result<Json> parsed = parse_json(text.get());
        if (!parsed.ok() && is_json_too_deep(parsed.status())) return (*answer)(parsed.status());
        (*answer)(parsed.ok() ? std::move(*parsed) : Json(nullptr));
      },
      held);
}

bool GtkWebWindow::own_page() const { return is_app_uri(webkit_web_view_get_uri(view_)); }

void GtkWebWindow::on_call(JSCValue* message, WebKitScriptMessageReply* reply) {
  std::shared_ptr<HeldReply> held = hold_reply(reply);
  GtkApp& app = gtk_;
  // The view is used only while `open` says the window still holds it; the
  // answer may be dropped on any thread, so it keeps no GTK reference.
  WebKitWebView* view = view_;
  ReplyFn answer = [held, &app, view, open = page_open_](Result<OrderedJson> result) {
    Json envelope = result.ok() ? Json{{"ok", *result}} : Json{{"err", result.error()}};
    app.main_loop().post([held, view, open, text = dump_json(envelope)] {
      if (!*open) {
        // The window is gone: nothing to make a value for.
        webkit_script_message_reply_return_error_message(held->reply, "the window was closed");
        return;
      }
      deliver_reply(view, held, text);
    });
  };
  if (!jsc_value_is_object(message)) return answer(InvalidArgument("malformed command call"));
  std::optional<std::string> command = string_property(message, "cmd");
  if (!command) return answer(InvalidArgument("malformed command call"));
  // Only the program's own pages may call anything: every frame of a window
  // stays on them (see on_decide_policy) and their policy runs no foreign
  // script, so the top page's address decides.
  if (!own_page()) return answer(CommandAccess::refusal(*command));
  Invocation inv;
  inv.command = std::move(*command);
  inv.window = label();
  auto raw = GRef<JSCValue>::adopt(jsc_value_object_get_property(message, "raw"));
  if (raw && jsc_value_is_typed_array(raw.get())) {
    gsize length = 0;
    auto* data = static_cast<const char*>(jsc_value_typed_array_get_data(raw.get(), &length));
    inv.payload = RawBody{std::string(data, length)};
  } else if (std::optional<std::string> text = string_property(message, "raw64")) {
    // Bytes come as Base64: a typed array does not survive the message's copy.
    gsize length = 0;
    std::unique_ptr<guchar, decltype(&g_free)> decoded(g_base64_decode(text->c_str(), &length),
                                                       &g_free);
    inv.payload = RawBody{std::string(reinterpret_cast<const char*>(decoded.get()), length)};
  } else {
    std::optional<std::string> args = string_property(message, "args");
    // A key given twice is refused, never settled by the later one winning.
    Result<Json> parsed = args ? parse_json_unique_keys(*args) : Result<Json>(Json::object());
    if (!parsed.ok() &&
        (is_json_too_deep(parsed.status()) || is_json_duplicate_field(parsed.status()))) {
      return answer(parsed.status());
    }
    if (!parsed.ok()) return answer(InvalidArgument("malformed command arguments"));
    inv.payload = std::move(*parsed);
  }
  if (std::optional<std::string> headers = string_property(message, "headers")) {
    Result<Json> parsed = parse_json_unique_keys(*headers);
    if (!parsed.ok() && is_json_duplicate_field(parsed.status())) return answer(parsed.status());
    if (parsed.ok() && parsed->is_object()) {
      for (auto& [k, v] : parsed->items()) {
        if (v.is_string()) inv.headers[k] = v.get<std::string>();
      }
    }
  }
  inv.reply = std::move(answer);
  app_.invoke(std::move(inv));
}

bool GtkWebWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;  // WebKit's default
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) return false;
  // Nothing else is loaded into a window or opens a new one: links to the web,
  // mail and phone go to the desktop's handler when the user followed them.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) && is_external_link(uri)) {
    (void)app_.open_url(uri);
  }
  return true;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  w->app_.close_requested(*w);
  return TRUE;  // the close request decides; it destroys the window when not refused
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (w->destroyed()) return;
  *w->page_open_ = false;
  w->mark_destroyed();
  w->app_.window_destroyed(*w);
}

gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  w->reload_if_left_blank();
  WindowEvent event(WindowEventKind::kFocused);
  w->app_.dispatch_window_event(*w, event);
  return FALSE;
}

// A page left blank still shows what it last drew, and a click into it does
// nothing: the click loads it again instead, and goes on to the view.
gboolean GtkWebWindow::on_press(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWebWindow*>(self)->reload_if_left_blank();
  return FALSE;
}

gboolean GtkWebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  WindowEvent event(WindowEventKind::kUnfocused);
  w->app_.dispatch_window_event(*w, event);
  return FALSE;
}

gboolean GtkWebWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkWebWindow*>(self)->minimized_.store(
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  return FALSE;
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  static_cast<GtkWebWindow*>(self)->size_ = {event->width, event->height};
  return FALSE;
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (event == WEBKIT_LOAD_FINISHED && !w->destroyed() && w->on_page_loaded_) {
    w->on_page_loaded_(*w);
  }
}

// Without its process a page shows white and answers nothing until it is
// loaded again; the new page asks the core for its state as at start-up.
void GtkWebWindow::on_page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                         gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (w->destroyed()) return;
  const std::string what = "[window:" + w->label() + "] the page's web process ended (" +
                           termination_reason(reason) + ")";
  if (w->page_recovery_.page_process_ended() == PageRecoveryStep::kLeaveBlank) {
    logging::log_error(kWindowLogTarget,
                       what + " again within " + std::to_string(PageRecovery::kQuietSpell.count()) +
                           " s of the last reload; the page is reloaded when the window is "
                           "next shown, focused or clicked");
    return;
  }
  logging::log_warn(kWindowLogTarget, what + "; reloading the page");
  // The reload waits for the events already on their way: a close of the
  // window among them (the window manager's close while the page ended)
  // destroys it first, and no page process is started for a window that is
  // going. Such a process is not only wasted: WebKit ends the whole program
  // (a fatal "readPIDFromPeer" error) when a page process it starts is gone
  // before it has reported itself, as one started for a closing window may be.
  w->app_.main_loop().post([w] {
    if (!w->destroyed() && !w->detached_) w->load_page();
  });
}

void GtkWebWindow::on_realize(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (w->minimizable_ && w->maximizable_) return;
  // The window manager offers only the buttons the window's functions allow.
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w->window_));
  if (native == nullptr) return;
  int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
  if (gtk_window_get_resizable(w->window_)) functions |= GDK_FUNC_RESIZE;
  if (w->minimizable_) functions |= GDK_FUNC_MINIMIZE;
  if (w->maximizable_) functions |= GDK_FUNC_MAXIMIZE;
  gdk_window_set_functions(native, static_cast<GdkWMFunction>(functions));
}

gboolean GtkWebWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                         WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkWebWindow*>(self)->on_call(message, reply);
  return TRUE;
}

gboolean GtkWebWindow::on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
  return static_cast<GtkWebWindow*>(self)->on_decide_policy(decision, type);
}

void GtkWebWindow::on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data,
                                guint, guint, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  w->dropped_paths_.clear();
  GStrvPtr uris(gtk_selection_data_get_uris(data));
  if (!uris) return;
  for (gchar** u = uris.get(); *u != nullptr; ++u) {
    GChars path(g_filename_from_uri(*u, nullptr, nullptr));
    if (!path.null()) w->dropped_paths_.emplace_back(path.get());
  }
}

gboolean GtkWebWindow::on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint,
                                    gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (!w->dropped_paths_.empty()) {
    w->emit("kavro://drag-drop",
            Json{{"paths", w->dropped_paths_}, {"position", {{"x", x}, {"y", y}}}});
  }
  return FALSE;  // WebKit goes on with its own drop handling for the page
}

}  // namespace kavro::framework
