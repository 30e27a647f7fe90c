// framework/app.h
// The application as the core sees it, whichever realisation runs it (GTK and
// WebKitGTK, or headless): folders, windows, events to pages, the three places
// where work runs, and the small desktop services (tray, dialogs, opener). One
// App exists per process, created at start-up and shared by reference; every
// method may be called from any thread (window work is carried to the main loop
// by the realisation, and questions wait for its answer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "base/task_runner.h"
#include "framework/tray.h"
#include "framework/window_config.h"

namespace kavro::framework {

struct WindowSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

struct WindowPosition {
  int x = 0;
  int y = 0;
  friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

// A monitor: its geometry in physical pixels and the factor from logical to
// physical pixels.
struct MonitorInfo {
  WindowRect geometry;
  double scale = 1.0;
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// A top-level window with one web view. Failing operations answer a Status;
// callers that treat them as harmless may ignore it. A destroyed window stays
// addressable (its pointer stays valid until the App ends) and answers every
// operation with "window destroyed: <label>".
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  // Asks the window to close, as the user's close button does: the window
  // event handler sees a close request and may refuse it.
  virtual Status close() = 0;
  virtual Status center() = 0;
  virtual Status set_size(WindowSize size) = 0;
  virtual Status set_min_size(std::optional<WindowSize> size) = 0;
  virtual Status set_position(int x, int y) = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<WindowSize> inner_size() const = 0;
  // Sends an event to this window's page only.
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
  // Sends one message on the page's channel `id` (a `Channel` the page made
  // and passed as "__CHANNEL__:<id>"); messages of one sender arrive in the
  // order sent. Fails once the window (and so the page) is gone.
  virtual Status send_channel(uint32_t id, const OrderedJson& message) {
    (void)id;
    (void)message;
    return FailedPrecondition("channels: not supported");
  }

  // Added with the realisations; the defaults keep older test doubles whole.
  virtual Status minimize() { return FailedPrecondition("minimize: not supported"); }
  // Destroys the window at once, without a close request (as when its web
  // view is gone).
  virtual Status destroy() { return FailedPrecondition("destroy: not supported"); }
  virtual Status set_title(const std::string&) {
    return FailedPrecondition("set title: not supported");
  }
  virtual Result<std::string> title() const { return FailedPrecondition("title: not supported"); }
  // Maximises the window, or restores it when it is maximised.
  virtual Status toggle_maximize() { return FailedPrecondition("toggle maximize: not supported"); }
  virtual Result<bool> is_maximized() const {
    return FailedPrecondition("is maximized: not supported");
  }
  // The frame (title bar included): its top-left corner and its size in
  // physical pixels, and the factor from logical to physical pixels.
  virtual Result<WindowPosition> outer_position() const {
    return FailedPrecondition("outer position: not supported");
  }
  virtual Result<WindowSize> outer_size() const {
    return FailedPrecondition("outer size: not supported");
  }
  virtual Result<double> scale_factor() const {
    return FailedPrecondition("scale factor: not supported");
  }
  // The part of the window's monitor (the primary one before the window is
  // on screen) that windows may use, without panels, in logical pixels.
  virtual Result<WindowRect> work_area() const {
    return FailedPrecondition("work area: not supported");
  }
};

// What a window event handler receives, on the main thread.
enum class WindowEventKind { kCloseRequested, kFocused, kUnfocused, kDestroyed };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind, bool closed = false) : kind_(kind), closed_(closed) {}
  WindowEventKind kind() const { return kind_; }
  // Only meaningful for kCloseRequested: the window stays.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }
  // Only meaningful for kDestroyed: true when the window went because a close
  // request was let through (its close button, the window manager's close,
  // Window::close()); false when it was destroyed without one (its view or
  // native window gone, Window::destroy()).
  bool closed() const { return closed_; }

 private:
  WindowEventKind kind_;
  bool closed_;
  bool close_prevented_ = false;
};

// What the run event handler receives, on the main thread. An exit request
// carries a code when something asked to quit explicitly (App::exit), and none
// when it follows from the last window being gone.
enum class RunEventKind { kExitRequested, kExit, kReopen };

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::optional<int> code = std::nullopt) : kind_(kind), code_(code) {}
  RunEventKind kind() const { return kind_; }
  std::optional<int> code() const { return code_; }
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  RunEventKind kind_;
  std::optional<int> code_;
  bool exit_prevented_ = false;
};

// A native dialog request (file and folder pickers, message boxes).
struct DialogRequest {
  enum class Kind { kOpenFile, kOpenFolder, kSaveFile, kMessage };
  Kind kind = Kind::kMessage;
  std::string title;
  std::string message;       // kMessage only
  std::string default_path;  // pickers only; may be empty
};
// The chosen path, or nothing when the user cancelled (always nothing for a
// message box).
using DialogReply = std::function<void(std::optional<std::string>)>;

class App {
 public:
  virtual ~App() = default;

  virtual const AppPaths& paths() const = 0;

  // Sends an event to every page (and to the control socket when it is on).
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;

  // Windows by label; null when there is no such window.
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;

  // Where work runs: the main loop (window work, synchronous commands), the
  // asynchronous runtime (asynchronous commands, background tasks) and the
  // blocking pool (child processes, file copies, media responses).
  virtual TaskRunner& main_loop() = 0;
  virtual TaskRunner& async_runtime() = 0;
  virtual TaskRunner& blocking_pool() = 0;

  // Ends the event loop with this exit code (subject to the exit policy), or
  // restarts the program.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;

  // Added with the realisations; the defaults keep older test doubles whole.

  // True on the thread that runs the main loop.
  virtual bool on_main_thread() const { return false; }
  // Brings the application back when the desktop had hidden it as a whole.
  virtual Status show_app() { return Status::Ok(); }
  // Creates a window from its definition; fails when the label is taken.
  // Main thread only.
  virtual Result<Window*> create_window(const WindowConfig&) {
    return FailedPrecondition("create window: not supported");
  }
  // Creates a tray icon that the App keeps until it ends. Fails when the id
  // is taken or the desktop shows no tray icons.
  virtual Result<TrayIcon*> create_tray(TrayIconOptions) {
    return FailedPrecondition("tray: not supported");
  }
  // The tray icon by id; null when there is none.
  virtual TrayIcon* tray(std::string_view) { return nullptr; }
  // The primary monitor (else the first one); fails without a display.
  virtual Result<MonitorInfo> primary_monitor() const {
    return FailedPrecondition("primary monitor: not supported");
  }
  // Opens a URL or a file with the desktop's default handler.
  virtual Status open_url(std::string_view) { return FailedPrecondition("opener: not supported"); }
  // Shows a native dialog; `done` runs once on the main loop.
  virtual void show_dialog(const DialogRequest&, DialogReply done) {
    if (done) done(std::nullopt);
  }

  // Application state: one object per type, registered once and shared by
  // reference for the life of the process. manage() does nothing (and answers
  // false) when an object of that type is registered already; state() answers
  // null when none is.
  template <typename T>
  bool manage(std::shared_ptr<T> object) {
    return manage_state(std::type_index(typeid(T)), std::move(object));
  }
  template <typename T>
  T* state() {
    return static_cast<T*>(find_state(std::type_index(typeid(T))));
  }

 protected:
  virtual bool manage_state(std::type_index, std::shared_ptr<void>) { return false; }
  virtual void* find_state(std::type_index) { return nullptr; }
};

}  // namespace kavro::framework
