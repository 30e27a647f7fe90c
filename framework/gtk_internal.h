// framework/gtk_internal.h
// The GTK realisation's classes, shared by the GTK module's files only (it
// pulls in GTK and WebKit). Main thread unless a method says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/app_core.h"
#include "framework/asset_source.h"
#include "framework/gtk_handles.h"
#include "framework/page_recovery.h"

namespace kavro::framework {

class GtkWebWindow;

// The clipboard image as PNG bytes (see framework/clipboard_image.h).
Result<std::string> read_gtk_clipboard_png();

class GtkApp : public AppCore {
 public:
  // Starts GTK and makes the App; fails with "cannot open display" when GTK
  // finds no display. `assets` must outlive the App.
  static Result<std::unique_ptr<AppCore>> make(Options options, const AssetSource& assets);

  GtkApp(Options options, const AssetSource& assets);
  ~GtkApp() override;

  Status open_url(std::string_view url) override;
  void show_dialog(const DialogRequest& request, DialogReply done) override;
  Result<MonitorInfo> primary_monitor() const override;

  WebKitWebContext* context() const { return context_; }
  using AppCore::queue;

 protected:
  Result<std::unique_ptr<WindowBase>> make_window(const WindowConfig& config) override;
  Result<std::unique_ptr<TrayIcon>> make_tray(TrayIconOptions options) override;
  void run_loop() override;
  void quit_loop() override;
  void wake_loop() override;
  void wake_loop_after(std::chrono::milliseconds d) override;
  bool handle_own_seam(const Json& request, const ReplyFn& reply) override;

 private:
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data);
  static void on_media_scheme(WebKitURISchemeRequest* request, gpointer data);
  // Automation (a WebDriver session): the session's application and its views.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);

  const AssetSource& assets_;
  WebKitWebContext* context_ = nullptr;     // the default context; not owned
  std::vector<GtkWebWindow*> all_windows_;  // owned by AppCore's registry
};

class GtkWebWindow : public WindowBase {
 public:
  GtkWebWindow(GtkApp& app, const WindowConfig& config);
  ~GtkWebWindow() override;

  // Window: any thread. Changes from other threads are posted without
  // waiting; questions wait for the main loop's answer.
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Status minimize() override;
  Status close() override;
  Status destroy() override;
  Status center() override;
  Status set_size(WindowSize size) override;
  Status set_min_size(std::optional<WindowSize> size) override;
  Status set_position(int x, int y) override;
  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_focused() const override;
  Result<WindowSize> inner_size() const override;
  Status set_title(const std::string& title) override;
  Result<std::string> title() const override;
  Status toggle_maximize() override;
  Result<bool> is_maximized() const override;
  Result<WindowPosition> outer_position() const override;
  Result<WindowSize> outer_size() const override;
  Result<double> scale_factor() const override;
  Result<WindowRect> work_area() const override;
  void emit_to_page(std::string_view event, const OrderedJson& payload) override;
  Status send_channel_to_page(uint32_t id, const OrderedJson& message) override;
  Status start_dragging() override;

  // Runs a script in the page and answers its result as JSON.
  void evaluate(const std::string& script, ReplyFn reply);
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // Disconnects from the GTK objects before the App goes away.
  void detach();

 private:
  template <typename F>
  Status act(F&& change);
  template <typename T, typename F>
  Result<T> ask(F&& question) const;

  bool own_page() const;
  void on_call(JSCValue* message, WebKitScriptMessageReply* reply);
  bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                           guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                    gpointer self);
  // Loads the window's own page (its first load, and after its process ended).
  void load_page();
  // Loads the page again when it was left blank after its process ended
  // (the user turned to the window). Main thread.
  void reload_if_left_blank();
  static void on_realize(GtkWidget*, gpointer self);

  GtkApp& gtk_;
  GtkWindow* window_ = nullptr;  // a reference of our own (gtk_ref_)
  GRef<GtkWindow> gtk_ref_;
  WebKitWebView* view_ = nullptr;  // a reference of our own (view_ref_)
  GRef<WebKitWebView> view_ref_;
  GRef<WebKitUserContentManager> content_;
  std::atomic<bool> minimized_{false};  // written on the main thread
  WindowSize
      size_;  // main thread: the size last asked for or configured (resizes are asynchronous)
  std::vector<std::string> dropped_paths_;
  std::function<void(Window&)> on_page_loaded_;
  std::string page_uri_;  // the window's own page
  PageRecovery page_recovery_;
  bool minimizable_ = true;
  bool maximizable_ = true;
  bool detached_ = false;
  // False once the window is destroyed or detached; shared with the answers
  // of page calls still on their way. Main thread.
  std::shared_ptr<bool> page_open_ = std::make_shared<bool>(true);
};

}  // namespace kavro::framework
