// framework/app_core.cpp
// The realisation-independent half of the App.
#include "framework/app_core.h"

#include <algorithm>

#include "framework/core_commands.h"

namespace kavro::framework {

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The page only receives the event while the window lives, but the taps always see it. Tap
// observers therefore also record events aimed at a window that has already been destroyed.
void WindowBase::emit(std::string_view event, const OrderedJson& payload) {
  if (!destroyed()) emit_to_page(event, payload);
  app_.stream_event(event, payload);
}

// A destroyed window fails before the taps are reached. An error from the realisation's delivery
// also returns early, so channel taps only see messages that the page accepted.
Status WindowBase::send_channel(uint32_t id, const OrderedJson& message) {
  if (destroyed()) return destroyed_error();
  KAVRO_RETURN_IF_ERROR(send_channel_to_page(id, message));
  app_.stream_channel(id, label_, message);
  return Status::Ok();
}

// The queue's two callbacks forward to the realisation's wake_loop and wake_loop_after overrides.
// The main thread starts as the constructing thread, and start() replaces it. The framework's core
// plug-ins come first and the program's are appended after them, so in invoke the core ones are
// asked first.
AppCore::AppCore(Options options)
    : options_(std::move(options)),
      queue_([this] { wake_loop(); }, [this](std::chrono::milliseconds d) { wake_loop_after(d); }),
      async_(options_.async_threads),
      blocking_(options_.blocking_threads),
      main_thread_(std::this_thread::get_id()),
      plugins_(core_plugins()) {
  plugins_.insert(plugins_.end(), options_.plugins.begin(), options_.plugins.end());
}

AppCore::~AppCore() { stop_runtimes(); }

void AppCore::stop_runtimes() {
  async_.stop();
  blocking_.stop();
}

// One function-local SystemClock is shared by every AppCore that was built without a clock of its
// own.
const Clock& AppCore::clock() const {
  static const SystemClock system_clock;
  return options_.clock != nullptr ? *options_.clock : system_clock;
}

bool AppCore::on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

// The live windows are snapshotted under windows_mu_ and delivered to after the lock is released,
// so a page's delivery never runs while the registry is locked. The raw pointers stay valid
// because windows_ never drops an entry.
void AppCore::emit(std::string_view event, const OrderedJson& payload) {
  std::vector<WindowBase*> live;
  {
    std::lock_guard lock(windows_mu_);
    for (auto& w : windows_) {
      if (!w->destroyed()) live.push_back(w.get());
    }
  }
  for (WindowBase* w : live) w->emit_to_page(event, payload);
  stream_event(event, payload);
}

// Destroyed windows are skipped, so a label becomes free again once its window is destroyed. The
// first live match in creation order is returned.
WindowBase* AppCore::live_window(std::string_view label) {
  std::lock_guard lock(windows_mu_);
  for (auto& w : windows_) {
    if (!w->destroyed() && w->label() == label) return w.get();
  }
  return nullptr;
}

Window* AppCore::window(std::string_view label) { return live_window(label); }

// Only live windows are listed, in creation order. window_destroyed uses an empty result from this
// method as the cue to request an exit.
std::vector<std::string> AppCore::window_labels() const {
  std::vector<std::string> labels;
  std::lock_guard lock(windows_mu_);
  for (auto& w : windows_) {
    if (!w->destroyed()) labels.push_back(w->label());
  }
  return labels;
}

// The request is queued rather than run here because the exit sequence belongs to the main thread.
// The run_event hook may still refuse it there.
void AppCore::exit(int code) {
  queue_.post([this, code] { request_exit(code); });
}

// The flag is set before the exit is requested, and cleared again if a hook prevents the exit. A
// refused restart therefore leaves restart_requested() false. If the app had already exited,
// request_exit answers true and the flag stays set.
void AppCore::restart() {
  queue_.post([this] {
    restart_requested_.store(true);
    if (!request_exit(0)) restart_requested_.store(false);
  });
}

// Labels only have to be unique among live windows. Errors from make_window are returned
// unchanged. The returned pointer outlives the window's destruction because windows_ keeps
// destroyed entries.
Result<Window*> AppCore::create_window(const WindowConfig& config) {
  if (live_window(config.label) != nullptr) {
    return FailedPrecondition("a window with the label `" + config.label + "` already exists");
  }
  KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<WindowBase> made, make_window(config));
  WindowBase* raw = made.get();
  {
    std::lock_guard lock(windows_mu_);
    windows_.push_back(std::move(made));
  }
  return static_cast<Window*>(raw);
}

// The base has no tray support, so create_tray fails unless a realisation overrides this method.
Result<std::unique_ptr<TrayIcon>> AppCore::make_tray(TrayIconOptions) {
  return FailedPrecondition("tray: not supported");
}

// trays_mu_ is held across make_tray, so the id check and the insertion cannot interleave with
// another creation. Trays are never removed, so an id can never be reused.
Result<TrayIcon*> AppCore::create_tray(TrayIconOptions options) {
  std::lock_guard lock(trays_mu_);
  for (const auto& t : trays_) {
    if (t->id() == options.id) {
      return FailedPrecondition("a tray icon with the id `" + options.id + "` already exists");
    }
  }
  KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<TrayIcon> made, make_tray(std::move(options)));
  trays_.push_back(std::move(made));
  return trays_.back().get();
}

TrayIcon* AppCore::tray(std::string_view id) {
  std::lock_guard lock(trays_mu_);
  for (const auto& t : trays_) {
    if (t->id() == id) return t.get();
  }
  return nullptr;
}

// The order of steps matters here. The handler is made before the windows exist, and the setup
// hook is queued before the early tasks are flushed, so no early request runs before setup.
// accepting_ flips under early_mu_ during the flush, so a concurrent post_after_setup either lands
// in early_ before the flush or posts after it. started_ stays true even when a window fails, so a
// second start() is refused.
Status AppCore::start() {
  if (started_) return FailedPrecondition("the application already started");
  started_ = true;
  main_thread_.store(std::this_thread::get_id());
  if (options_.hooks.command_handler) handler_ = options_.hooks.command_handler(*this);
  for (const WindowConfig& config : options_.windows) {
    auto made = create_window(config);
    if (!made.ok()) return made.status().with_prefix("create window `" + config.label + "`: ");
  }
  queue_.post([this] {
    if (options_.hooks.setup) options_.hooks.setup(*this);
  });
  std::lock_guard lock(early_mu_);
  for (auto& task : early_) queue_.post(std::move(task));
  early_.clear();
  accepting_ = true;
  return Status::Ok();
}

// The decision is taken under early_mu_, but the post to the queue happens outside the lock once
// the app is accepting tasks.
void AppCore::post_after_setup(std::function<void()> task) {
  {
    std::lock_guard lock(early_mu_);
    if (!accepting_) {
      early_.push_back(std::move(task));
      return;
    }
  }
  queue_.post(std::move(task));
}

// A failed start answers 1 without calling the closing hook. If an exit was already granted, the
// loop is skipped. The closing hook runs before the runtimes stop, so the program can release pool
// work first.
int AppCore::run() {
  Status started = start();
  if (!started.ok()) {
    stop_runtimes();
    return 1;
  }
  if (!exited_) run_loop();
  if (options_.hooks.closing) options_.hooks.closing(*this);
  stop_runtimes();
  return exit_code_;
}

// Calls made off the main thread or before start are re-posted through post_after_setup and
// re-enter invoke on the main loop. The name is copied because inv is moved into the handler.
void AppCore::invoke(Invocation inv) {
  if (!on_main_thread() || !started_) {
    post_after_setup([this, inv = std::move(inv)]() mutable { invoke(std::move(inv)); });
    return;
  }
  inv.reply = once(std::move(inv.reply));
  ReplyFn reply = inv.reply;
  const std::string name = inv.command;
  // Framework commands are checked against the access table first. They then go to the
  // realisation, then to each plug-in in order, and the first to return true takes the call. If
  // none does, the answer is FailedPrecondition. Any other name goes to the program's handler,
  // else NotFound.
  if (is_framework_command(name)) {
    if (!options_.access.allows(name, inv.window)) return reply(CommandAccess::refusal(name));
    if (handle_framework_command(inv)) return;
    for (const auto& plugin : plugins_) {
      if (plugin->handle(*this, inv)) return;
    }
    return reply(FailedPrecondition(name + ": not available in this build"));
  }
  if (handler_ && handler_(std::move(inv))) return;
  reply(NotFound("Command " + name + " not found"));
}

bool AppCore::handle_framework_command(Invocation&) { return false; }

// emplace never overwrites, so a second state of the same type is refused with false and the first
// one is kept.
bool AppCore::manage_state(std::type_index type, std::shared_ptr<void> object) {
  std::lock_guard lock(state_mu_);
  return states_.emplace(type, std::move(object)).second;
}

// The object stays owned by states_, which is never erased here, so the raw pointer lives as long
// as the App.
void* AppCore::find_state(std::type_index type) {
  std::lock_guard lock(state_mu_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second.get();
}

// Event and channel taps draw ids from one counter starting at 1. Ids are therefore unique across
// both lists, for example 1, 2, 3 in call order. Removing an unknown id does nothing.
int AppCore::add_event_tap(EventTap tap) {
  std::lock_guard lock(taps_mu_);
  taps_.emplace_back(next_tap_, std::move(tap));
  return next_tap_++;
}

void AppCore::remove_event_tap(int id) {
  std::lock_guard lock(taps_mu_);
  std::erase_if(taps_, [id](const auto& t) { return t.first == id; });
}

int AppCore::add_channel_tap(ChannelTap tap) {
  std::lock_guard lock(taps_mu_);
  channel_taps_.emplace_back(next_tap_, std::move(tap));
  return next_tap_++;
}

void AppCore::remove_channel_tap(int id) {
  std::lock_guard lock(taps_mu_);
  std::erase_if(channel_taps_, [id](const auto& t) { return t.first == id; });
}

// The taps are copied under taps_mu_ and called after the lock is released. A tap can then add or
// remove taps without deadlocking, and a tap removed during the fan-out may still be called this
// once.
void AppCore::stream_channel(uint32_t id, std::string_view window, const OrderedJson& message) {
  std::vector<ChannelTap> taps;
  {
    std::lock_guard lock(taps_mu_);
    for (auto& t : channel_taps_) taps.push_back(t.second);
  }
  for (auto& tap : taps) tap(id, window, message);
}

void AppCore::stream_event(std::string_view event, const OrderedJson& payload) {
  std::vector<EventTap> taps;
  {
    std::lock_guard lock(taps_mu_);
    for (auto& t : taps_) taps.push_back(t.second);
  }
  for (auto& tap : taps) tap(event, payload);
}

// The hook runs on the async runtime, so the signal's caller never waits on a main loop that a
// synchronous command may be holding. exit() then queues the exit itself.
void AppCore::exit_for_signal() {
  async_.post([this] {
    if (options_.hooks.exit_signal) options_.hooks.exit_signal();
    exit(0);
  });
}

void AppCore::reopen() {
  queue_.post([this] {
    RunEvent event(RunEventKind::kReopen);
    note({{"event", "reopen"}});
    if (options_.hooks.run_event) options_.hooks.run_event(*this, event);
  });
}

void AppCore::dispatch_window_event(Window& window, WindowEvent& event) {
  if (options_.hooks.window_event) options_.hooks.window_event(*this, window, event);
}

// The hook may prevent the close, and the note records whether it did. let_close_through marks the
// window so that its later destroyed event carries that flag. The status of destroy is ignored.
void AppCore::close_requested(WindowBase& window) {
  if (window.destroyed()) return;
  WindowEvent event(WindowEventKind::kCloseRequested);
  dispatch_window_event(window, event);
  note({{"window", window.label()},
        {"event", "close_requested"},
        {"prevented", event.close_prevented()}});
  if (event.close_prevented()) return;
  window.let_close_through();
  (void)window.destroy();
}

// Once no live window remains, an exit is requested without a code, which yields exit code 0. A
// hook that refuses it leaves the app running with no windows.
void AppCore::window_destroyed(WindowBase& window) {
  WindowEvent event(WindowEventKind::kDestroyed, window.close_let_through());
  dispatch_window_event(window, event);
  if (window_labels().empty() && !exited_) request_exit(std::nullopt);
}

// Once the app has exited, further requests answer true at once. Only kExitRequested can be
// prevented, and kExit is informational. For example, exit(3) records 3, while nullopt notes the
// code as null and sets exit_code_ to 0.
bool AppCore::request_exit(std::optional<int> code) {
  if (exited_) return true;
  RunEvent requested(RunEventKind::kExitRequested, code);
  if (options_.hooks.run_event) options_.hooks.run_event(*this, requested);
  note({{"event", "exit_requested"},
        {"code", code ? Json(*code) : Json(nullptr)},
        {"prevented", requested.exit_prevented()}});
  if (requested.exit_prevented()) return false;
  exited_ = true;
  exit_code_ = code.value_or(0);
  RunEvent exiting(RunEventKind::kExit, code);
  if (options_.hooks.run_event) options_.hooks.run_event(*this, exiting);
  note({{"event", "exit"}, {"code", exit_code_}});
  quit_loop();
  return true;
}

// This follows the same re-posting rule as invoke. A missing or non-string seam becomes an empty
// name and falls through to "unknown seam". The window label defaults to "main".
void AppCore::handle_seam(const Json& request, ReplyFn reply) {
  if (!on_main_thread() || !started_) {
    post_after_setup([this, request, reply] { handle_seam(request, reply); });
    return;
  }
  const std::string seam = request.contains("seam") && request["seam"].is_string()
                               ? request["seam"].get<std::string>()
                               : std::string();
  const std::string label = request.contains("window") && request["window"].is_string()
                                ? request["window"].get<std::string>()
                                : std::string("main");
  if (seam == "emit") {
    if (!request.contains("event") || !request["event"].is_string()) {
      reply(InvalidArgument("emit: `event` must be a string"));
      return;
    }
    const std::string event = request["event"].get<std::string>();
    const Json payload = request.value("payload", Json(nullptr));
    // Only a request that names a window targets one page. Without a window member the event goes
    // to every live window. The payload defaults to null.
    if (request.contains("window")) {
      WindowBase* w = live_window(label);
      if (w == nullptr) return reply(NotFound("window not found: " + label));
      w->emit(event, payload);
    } else {
      emit(event, payload);
    }
    return reply(Json(nullptr));
  }
  // Labels are snapshotted first and each window is looked up again, since it may have gone in
  // between. Queries that fail report false and a zero size.
  if (seam == "windows") {
    Json out = Json::object();
    for (const std::string& l : window_labels()) {
      Window* w = window(l);
      if (w == nullptr) continue;
      Json state;
      state["visible"] = w->is_visible().value_or(false);
      state["minimized"] = w->is_minimized().value_or(false);
      state["focused"] = w->is_focused().value_or(false);
      const WindowSize size = w->inner_size().value_or(WindowSize{});
      state["width"] = size.width;
      state["height"] = size.height;
      out[l] = state;
    }
    return reply(out);
  }
  if (seam == "reopen") {
    reopen();
    return reply(Json(nullptr));
  }
  if (seam == "close" || seam == "focus" || seam == "minimize" || seam == "destroy") {
    WindowBase* w = live_window(label);
    if (w == nullptr) return reply(NotFound("window not found: " + label));
    Status status = seam == "close"      ? w->close()
                    : seam == "focus"    ? w->set_focus()
                    : seam == "minimize" ? w->minimize()
                                         : w->destroy();
    if (!status.ok()) return reply(status);
    return reply(Json(nullptr));
  }
  // Seams the base does not know go to the realisation first, then to the program's hook, and only
  // then get NotFound.
  if (handle_own_seam(request, reply)) return;
  if (options_.hooks.seam && options_.hooks.seam(*this, request, reply)) return;
  reply(NotFound("unknown seam: " + seam));
}

bool AppCore::handle_own_seam(const Json&, const ReplyFn&) { return false; }

}  // namespace kavro::framework
