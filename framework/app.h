// framework/app.h
// The application as the core sees it, whichever realisation runs it (GTK and
// WebKitGTK, or headless): folders, windows, events to pages, and the three
// places where work runs. One App exists per process, created at start-up and
// shared by reference; every method may be called from any thread (window work
// is carried to the main loop by the realisation).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "framework/task_runner.h"

namespace kavro::framework {

struct WindowSize {
  int width = 0;
  int height = 0;
};

// A top-level window with one web view. Failing operations answer a Status;
// callers that treat them as harmless may ignore it.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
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
};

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
};

}  // namespace kavro::framework
