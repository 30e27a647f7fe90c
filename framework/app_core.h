// framework/app_core.h
// What both realisations share: the hooks, the window registry, the three
// task runners, command delivery, event fan-out and the exit sequence (close
// request -> destroyed -> last window gone -> exit request -> exit). A
// realisation supplies the windows and the event loop.
//
// Threading: the event hooks, command delivery and the exit sequence run on the
// main thread; post from elsewhere through main_loop(). windows_mu_ guards the
// registry, taps_mu_ the event taps; neither is held while calling out.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "framework/app.h"
#include "framework/app_hooks.h"
#include "framework/command_access.h"
#include "framework/framework_plugin.h"
#include "framework/main_queue.h"
#include "framework/runtimes.h"

namespace kavro::framework {

class AppCore;

// The part of a window that the core relies on: its label, whether it is
// destroyed, and delivery of events to its page.
class WindowBase : public Window {
 public:
  WindowBase(AppCore& app, std::string label) : app_(app), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  // Delivers to the page (when the window lives) and to the event taps.
  void emit(std::string_view event, const OrderedJson& payload) final;
  // Fails for a destroyed window; otherwise delivers to the page and to the
  // channel taps.
  Status send_channel(uint32_t id, const OrderedJson& message) final;
  bool destroyed() const { return destroyed_.load(); }
  // Whether a close request for the window was let through (main thread).
  bool close_let_through() const { return close_let_through_; }
  void let_close_through() { close_let_through_ = true; }

  // Realisation: the page's own delivery (main thread or not; must not block).
  virtual void emit_to_page(std::string_view event, const OrderedJson& payload) = 0;
  // Realisation: the page's own delivery of a channel message (any thread,
  // in call order; must not block).
  virtual Status send_channel_to_page(uint32_t id, const OrderedJson& message) = 0;
  // Realisation: lets the user move the window by the page's title bar.
  virtual Status start_dragging() { return Status::Ok(); }

 protected:
  Status destroyed_error() const { return FailedPrecondition("window destroyed: " + label_); }
  void mark_destroyed() { destroyed_.store(true); }
  AppCore& app_;

 private:
  const std::string label_;
  std::atomic<bool> destroyed_{false};
  bool close_let_through_ = false;  // main thread
};

class AppCore : public App {
 public:
  struct Options {
    AppPaths paths = AppPaths(std::nullopt, std::nullopt, std::nullopt);
    AppHooks hooks;
    std::vector<WindowConfig> windows;  // created when the loop starts
    int async_threads = 2;
    int blocking_threads = 4;
    // Which windows may call which framework command; the default allows
    // none.
    CommandAccess access;
    // Framework commands of the program's plug-ins, asked after the
    // framework's own (window, event, opener, process, dialog).
    std::vector<std::shared_ptr<FrameworkPlugin>> plugins;
    // The program's icon, given to every window (empty: none), and its
    // name, which the desktop matches with its desktop entry (empty: left
    // as it is).
    TrayImage window_icon;
    std::string program_name;
    // Lets a WebDriver (WebKitWebDriver) drive the main window's page; off
    // unless the program is started for automation.
    bool automation = false;
    // Time for the windows' own rules (a page that keeps crashing); the
    // system's clocks when null. Must outlive the App.
    const Clock* clock = nullptr;
  };

  explicit AppCore(Options options);
  ~AppCore() override;

  // App
  const AppPaths& paths() const override { return options_.paths; }
  void emit(std::string_view event, const OrderedJson& payload) override;
  Window* window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  TaskRunner& main_loop() override { return queue_; }
  TaskRunner& async_runtime() override { return async_; }
  TaskRunner& blocking_pool() override { return blocking_; }
  void exit(int code) override;
  void restart() override;
  bool on_main_thread() const override;
  Result<Window*> create_window(const WindowConfig& config) override;
  Result<TrayIcon*> create_tray(TrayIconOptions options) override;
  TrayIcon* tray(std::string_view id) override;

  // Makes the command handler and the configured windows and queues the setup
  // hook; then runs the loop until the exit, calls the closing hook and
  // answers the exit code. The runtimes are stopped when it returns.
  int run();
  // The first half of run(), for tests that drive the main loop themselves
  // (the calling thread becomes the main thread).
  Status start();
  bool exited() const { return exited_; }
  int exit_code() const { return exit_code_; }
  bool restart_requested() const { return restart_requested_.load(); }

  // Delivers one command call as the bridge and the control socket do: on
  // the main loop, framework commands ("plugin:...") through the access table
  // ("Command <name> not allowed by ACL" unless granted to the calling
  // window) to the plug-ins; every other name to the program's handler, else
  // the answer "Command <name> not found".
  void invoke(Invocation inv);
  const CommandAccess& access() const { return options_.access; }
  bool automation() const { return options_.automation; }
  const std::string& program_name() const { return options_.program_name; }
  const Clock& clock() const;

  // Every emitted event (to all pages or to one page) also reaches each tap,
  // on the emitting thread.
  using EventTap = std::function<void(std::string_view event, const OrderedJson& payload)>;
  int add_event_tap(EventTap tap);
  void remove_event_tap(int id);
  // Every channel message sent to a page also reaches each channel tap, on
  // the sending thread.
  using ChannelTap =
      std::function<void(uint32_t id, std::string_view window, const OrderedJson& message)>;
  int add_channel_tap(ChannelTap tap);
  void remove_channel_tap(int id);

  // What SIGINT and SIGTERM ask (the program catches them itself, from the
  // start of main): the exit_signal hook, then the loop's end as an explicit
  // quit (exit code 0). Any thread; never blocks.
  void exit_for_signal();

  // The desktop asks to bring the running program back (reopen run event).
  void reopen();

  // Requests of the control socket's test seam ({"seam": ...}); answered on
  // the main loop. The base knows "emit", "windows", "close", "focus",
  // "minimize", "destroy" and "reopen"; realisations add their own.
  void handle_seam(const Json& request, ReplyFn reply);

  // Main thread: window flows called by the realisations' windows.
  void dispatch_window_event(Window& window, WindowEvent& event);
  void close_requested(WindowBase& window);
  void window_destroyed(WindowBase& window);
  void stream_event(std::string_view event, const OrderedJson& payload);
  void stream_channel(uint32_t id, std::string_view window, const OrderedJson& message);
  // Main thread: the exit sequence; true when the loop is quitting.
  bool request_exit(std::optional<int> code);

 protected:
  virtual Result<std::unique_ptr<WindowBase>> make_window(const WindowConfig& config) = 0;
  // Realisation: the desktop's tray icon (any thread).
  virtual Result<std::unique_ptr<TrayIcon>> make_tray(TrayIconOptions options);
  virtual void run_loop() = 0;   // returns after quit_loop()
  virtual void quit_loop() = 0;  // main thread
  virtual void wake_loop() = 0;  // the queue became non-empty (any thread)
  // A delayed task falls due after `d` (any thread).
  virtual void wake_loop_after(std::chrono::milliseconds d) = 0;
  // Framework commands the realisation serves before the plug-ins: true
  // when taken. Main thread.
  virtual bool handle_framework_command(Invocation& inv);
  // Realisation seams; false when the seam is unknown. Main thread.
  virtual bool handle_own_seam(const Json& request, const ReplyFn& reply);
  bool manage_state(std::type_index type, std::shared_ptr<void> object) override;
  void* find_state(std::type_index type) override;

  // Realisation: what the core saw happen (window and run events), for the
  // headless journal. Main thread.
  virtual void note(Json) {}
  // Stops the runtimes; realisations call it before their windows go away.
  void stop_runtimes();

  MainQueue& queue() { return queue_; }
  // Posts `task` to the main loop, behind the setup hook when the application
  // has not started yet. Any thread.
  void post_after_setup(std::function<void()> task);
  const AppHooks& hooks() const { return options_.hooks; }
  WindowBase* live_window(std::string_view label);

 private:
  Options options_;
  MainQueue queue_;
  AsyncRuntime async_;
  BlockingPool blocking_;
  std::atomic<std::thread::id> main_thread_;
  CommandHandler handler_;                                 // main thread after start()
  std::vector<std::shared_ptr<FrameworkPlugin>> plugins_;  // fixed at construction
  std::atomic<bool> started_{false};
  // Requests that arrived before start() queued the setup hook wait here, so
  // none of them runs before the setup (an open secret store, say).
  std::mutex early_mu_;                      // guards early_ and accepting_
  std::vector<std::function<void()>> early_;
  bool accepting_ = false;
  bool exited_ = false;  // main thread
  int exit_code_ = 0;    // main thread
  std::atomic<bool> restart_requested_{false};

  mutable std::mutex windows_mu_;                     // guards windows_
  std::vector<std::unique_ptr<WindowBase>> windows_;  // destroyed ones stay, so pointers live

  std::mutex state_mu_;  // guards states_
  std::map<std::type_index, std::shared_ptr<void>> states_;

  std::mutex trays_mu_;  // guards trays_ (creation is serialised under it)
  std::vector<std::unique_ptr<TrayIcon>> trays_;

  std::mutex taps_mu_;  // guards taps_, channel_taps_, next_tap_
  std::vector<std::pair<int, EventTap>> taps_;
  std::vector<std::pair<int, ChannelTap>> channel_taps_;
  int next_tap_ = 1;
};

// JSON text for pages and sockets: invalid UTF-8 is replaced, never thrown.
std::string dump_json(const Json& value);
// Keeps the members in their insertion order (answers with a declared order).
std::string dump_json(const OrderedJson& value);

}  // namespace kavro::framework
