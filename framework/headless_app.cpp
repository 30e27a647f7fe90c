// framework/headless_app.cpp
// Windows as records with a journal; the main loop as a task queue.
#include "framework/headless_app.h"

#include <chrono>

#include "framework/tray_headless.h"

namespace kavro::framework {

class HeadlessWindow : public WindowBase {
 public:
  // The minimum size is set when either bound is given, and a missing bound becomes 0, so a
  // min_width of 300 alone gives a min_size of {300, 0}. With neither bound, min_size is left as
  // it was default-constructed.
  HeadlessWindow(HeadlessApp& app, const WindowConfig& config)
      : WindowBase(app, config.label), headless_(app), on_page_loaded_(config.on_page_loaded) {
    state_.visible = config.visible;
    state_.title = config.title;
    state_.size = {config.width, config.height};
    if (config.min_width || config.min_height) {
      state_.min_size = WindowSize{config.min_width.value_or(0), config.min_height.value_or(0)};
    }
  }

  // Returns a copy taken under the lock, so callers can read it while other threads change the
  // window.
  HeadlessWindowState state() const {
    std::lock_guard lock(mu_);
    return state_;
  }

  Status show() override {
    return change("show", [](HeadlessWindowState& s) { s.visible = true; });
  }
  Status hide() override {
    // The old focus flag is captured inside the locked update, and the unfocused event is queued
    // only after the lock is released.
    bool was_focused = false;
    Status status = change("hide", [&](HeadlessWindowState& s) {
      was_focused = s.focused;
      s.visible = false;
      s.focused = false;
    });
    if (was_focused) queue_focus_event(false);
    return status;
  }
  Status set_focus() override {
    // Records the request and then lets the app move focus. The app clears the flag on every other
    // live window and queues a focus event only where a flag really changed.
    if (destroyed()) return destroyed_error();
    headless_.record({{"window", label()}, {"op", "set_focus"}});
    headless_.move_focus(this);
    return Status::Ok();
  }
  Status unminimize() override {
    return change("unminimize", [](HeadlessWindowState& s) { s.minimized = false; });
  }
  Status minimize() override {
    bool was_focused = false;
    Status status = change("minimize", [&](HeadlessWindowState& s) {
      was_focused = s.focused;
      s.minimized = true;
      s.focused = false;
    });
    if (was_focused) queue_focus_event(false);
    return status;
  }
  // Only journals the request. The app's close handling runs later as a task on the main loop, so
  // this returns Ok before anything has decided whether the window closes.
  Status close() override {
    if (destroyed()) return destroyed_error();
    headless_.record({{"window", label()}, {"op", "close"}});
    headless_.main_loop().post([this] { app_.close_requested(*this); });
    return Status::Ok();
  }
  Status destroy() override {
    if (destroyed()) return destroyed_error();
    // When called from another thread, the destroy is re-posted to the main loop and Ok is
    // returned at once, even though the window is not yet marked destroyed. The real teardown only
    // runs on the main thread.
    if (!app_.on_main_thread()) {
      headless_.main_loop().post([this] { (void)destroy(); });
      return Status::Ok();
    }
    {
      std::lock_guard lock(mu_);
      state_.visible = false;
      state_.focused = false;
    }
    // Marking the window destroyed before telling the app means that tasks already queued, such as
    // page_loaded, see destroyed() and do nothing.
    mark_destroyed();
    headless_.record({{"window", label()}, {"op", "destroyed"}});
    app_.window_destroyed(*this);
    return Status::Ok();
  }
  Status center() override {
    Status status = change("center", [&](HeadlessWindowState& s) {
      // Places the window's top-left corner so it sits in the middle of kScreen. For a 1920-wide
      // screen and an 800-wide window, x becomes 560. A window wider than the screen gets a
      // negative x.
      s.x = (HeadlessApp::kScreen.width - s.size.width) / 2;
      s.y = (HeadlessApp::kScreen.height - s.size.height) / 2;
    });
    return status;
  }
  Status set_size(WindowSize size) override {
    return change("set_size", [&](HeadlessWindowState& s) { s.size = size; },
                  {{"width", size.width}, {"height", size.height}});
  }
  Status set_min_size(std::optional<WindowSize> size) override {
    // An empty optional clears the minimum size, and its journal entry then carries no width or
    // height.
    Json extra = size ? Json{{"width", size->width}, {"height", size->height}} : Json::object();
    return change(
        "set_min_size", [&](HeadlessWindowState& s) { s.min_size = size; }, extra);
  }
  Status set_position(int x, int y) override {
    return change("set_position", [&](HeadlessWindowState& s) { s.x = x, s.y = y; },
                  {{"x", x}, {"y", y}});
  }
  Status set_title(const std::string& title) override {
    return change("set_title", [&](HeadlessWindowState& s) { s.title = title; },
                  {{"title", title}});
  }
  Result<std::string> title() const override {
    if (destroyed()) return destroyed_error();
    return state().title;
  }
  Status toggle_maximize() override {
    return change("toggle_maximize", [](HeadlessWindowState& s) { s.maximized = !s.maximized; });
  }
  Result<bool> is_maximized() const override {
    // All four flag readers share query, which returns destroyed_error() once the window is gone
    // and otherwise reads the flag under the lock.
    return query([](auto& s) { return s.maximized; });
  }
  Result<bool> is_visible() const override {
    return query([](auto& s) { return s.visible; });
  }
  Result<bool> is_minimized() const override {
    return query([](auto& s) { return s.minimized; });
  }
  Result<bool> is_focused() const override {
    return query([](auto& s) { return s.focused; });
  }
  Result<WindowSize> inner_size() const override {
    if (destroyed()) return destroyed_error();
    return state().size;
  }
  // No title bar and one physical pixel per logical one.
  Result<WindowPosition> outer_position() const override {
    if (destroyed()) return destroyed_error();
    const HeadlessWindowState s = state();
    return WindowPosition{s.x, s.y};
  }
  // Inner and outer size are the same here because there is no frame.
  Result<WindowSize> outer_size() const override { return inner_size(); }
  Result<double> scale_factor() const override {
    if (destroyed()) return destroyed_error();
    return 1.0;
  }
  // One monitor, the whole screen, no panels.
  Result<WindowRect> work_area() const override {
    if (destroyed()) return destroyed_error();
    return WindowRect{0, 0, HeadlessApp::kScreen.width, HeadlessApp::kScreen.height};
  }

  // Main thread: the page finished loading.
  void page_loaded() {
    // This can run after the window was destroyed, because the task may have been posted earlier,
    // so it returns without journaling in that case.
    if (destroyed()) return;
    headless_.record({{"window", label()}, {"event", "page_loaded"}});
    if (on_page_loaded_) on_page_loaded_(*this);
  }

  // Events and channel messages are only journaled, since no page exists to receive them.
  void emit_to_page(std::string_view event, const OrderedJson& payload) override {
    headless_.record(
        {{"window", label()}, {"op", "emit"}, {"event", std::string(event)}, {"payload", payload}});
  }
  Status send_channel_to_page(uint32_t id, const OrderedJson& message) override {
    headless_.record(
        {{"window", label()}, {"op", "channel"}, {"channel", id}, {"message", message}});
    return Status::Ok();
  }

  // Sets the focus flag; true when it changed.
  bool set_focused_flag(bool focused) {
    std::lock_guard lock(mu_);
    if (state_.focused == focused) return false;
    state_.focused = focused;
    return true;
  }

  // The event is journaled and dispatched later as a main-loop task, never inline, so callers
  // holding state can return first.
  void queue_focus_event(bool focused) {
    headless_.main_loop().post([this, focused] {
      headless_.record({{"window", label()}, {"event", focused ? "focused" : "unfocused"}});
      WindowEvent event(focused ? WindowEventKind::kFocused : WindowEventKind::kUnfocused);
      app_.dispatch_window_event(*this, event);
    });
  }

 private:
  template <typename F>
  Status change(const char* op, F&& apply, Json extra = Json::object()) {
    if (destroyed()) return destroyed_error();
    {
      std::lock_guard lock(mu_);
      apply(state_);
    }
    Json entry = {{"window", label()}, {"op", op}};
    for (auto& [k, v] : extra.items()) entry[k] = v;
    headless_.record(std::move(entry));
    return Status::Ok();
  }
  template <typename F>
  Result<bool> query(F&& read) const {
    if (destroyed()) return destroyed_error();
    std::lock_guard lock(mu_);
    return read(state_);
  }

  HeadlessApp& headless_;
  const std::function<void(Window&)> on_page_loaded_;
  // mu_ guards only state_. Journal writes go through the app's journal_mu_ and are never made
  // while mu_ is held.
  mutable std::mutex mu_;  // guards state_
  HeadlessWindowState state_;
};

HeadlessApp::HeadlessApp(Options options) : AppCore(std::move(options)) {}

// The runtimes are stopped before the members this app owns are torn down.
HeadlessApp::~HeadlessApp() { stop_runtimes(); }

Result<std::unique_ptr<WindowBase>> HeadlessApp::make_window(const WindowConfig& config) {
  auto w = std::make_unique<HeadlessWindow>(*this, config);
  Json created = {{"window", config.label},
                  {"op", "create"},
                  {"page", config.page},
                  {"title", config.title},
                  {"width", config.width},
                  {"height", config.height},
                  {"visible", config.visible},
                  {"resizable", config.resizable},
                  {"minimizable", config.minimizable},
                  {"maximizable", config.maximizable},
                  {"decorated", config.decorated}};
  // A minimum size is recorded only when the window has one.
  if (config.min_width) created["min_width"] = *config.min_width;
  if (config.min_height) created["min_height"] = *config.min_height;
  // The create entry is journaled before the window joins records_, so it comes ahead of any focus
  // entries for that window.
  record(std::move(created));
  {
    std::lock_guard lock(journal_mu_);
    // records_ keeps every window ever made, including destroyed ones, which is why focus changes
    // and lookups check destroyed() or take the newest match.
    records_.push_back(w.get());
  }
  if (config.visible && config.focused) move_focus(w.get());
  HeadlessWindow* raw = w.get();
  // Posted after any focus events that move_focus queued just above, so those tasks come first in
  // posting order.
  main_loop().post([raw] { raw->page_loaded(); });  // the page's first load
  return std::unique_ptr<WindowBase>(std::move(w));
}

Result<std::unique_ptr<TrayIcon>> HeadlessApp::make_tray(TrayIconOptions options) {
  return std::unique_ptr<TrayIcon>(std::make_unique<HeadlessTray>(
      std::move(options), main_loop(), [this](Json entry) { record(std::move(entry)); }));
}

Status HeadlessApp::finish_page_load(std::string_view label) {
  // live_window yields null for an unknown label, and the cast yields null for a window that is
  // not headless. Both cases end in NotFound.
  auto* w = dynamic_cast<HeadlessWindow*>(live_window(label));
  if (w == nullptr) return NotFound("window not found: " + std::string(label));
  // Like the first load, the notification runs on the main loop and not on the caller's thread.
  main_loop().post([w] { w->page_loaded(); });
  return Status::Ok();
}

void HeadlessApp::move_focus(HeadlessWindow* focused) {
  // The list is copied under journal_mu_ and then walked without it, so each window's own lock is
  // taken without journal_mu_ held.
  std::vector<HeadlessWindow*> all;
  {
    std::lock_guard lock(journal_mu_);
    all = records_;
  }
  for (HeadlessWindow* w : all) {
    // set_focused_flag returns true only on a real change, so windows that were already unfocused
    // get no duplicate event.
    if (w != focused && !w->destroyed() && w->set_focused_flag(false)) w->queue_focus_event(false);
  }
  // A null focused pointer only clears focus everywhere.
  if (focused != nullptr && focused->set_focused_flag(true)) focused->queue_focus_event(true);
}

void HeadlessApp::run_until_idle() { queue().drain(); }

void HeadlessApp::run_loop() {
  while (!quit_.load()) {
    queue().drain();
    // Checked again after draining, so a quit requested by a task exits without waiting. The
    // one-second wait otherwise bounds how long a missed interrupt could stall.
    if (quit_.load()) break;
    queue().wait(std::chrono::milliseconds(1000));
  }
}

void HeadlessApp::quit_loop() {
  quit_.store(true);
  // The flag is stored before the interrupt, so the loop sees it when it wakes.
  queue().interrupt();
}

void HeadlessApp::note(Json entry) { record(std::move(entry)); }

void HeadlessApp::record(Json entry) {
  std::lock_guard lock(journal_mu_);
  // The journal is a bounded ring: at kJournalCapacity the oldest entry is dropped, so long runs
  // keep only the most recent entries.
  if (journal_.size() >= kJournalCapacity) journal_.pop_front();
  journal_.push_back(std::move(entry));
}

std::vector<Json> HeadlessApp::journal() const {
  std::lock_guard lock(journal_mu_);
  return std::vector<Json>(journal_.begin(), journal_.end());
}

std::vector<Json> HeadlessApp::journal_of(std::string_view label) const {
  std::vector<Json> out;
  std::lock_guard lock(journal_mu_);
  for (const Json& e : journal_) {
    // Entries without a "window" key, such as app-level ops, are never included.
    if (e.contains("window") && e["window"] == label) out.push_back(e);
  }
  return out;
}

std::optional<HeadlessWindowState> HeadlessApp::window_state(std::string_view label) const {
  HeadlessWindow* found = nullptr;
  {
    std::lock_guard lock(journal_mu_);
    for (HeadlessWindow* w : records_) {
      // The loop keeps overwriting found, so a label reused after a destroy resolves to the newest
      // window with that label.
      if (w->label() == label) found = w;  // the newest of that label
    }
  }
  if (found == nullptr) return std::nullopt;
  return found->state();
}

void HeadlessApp::queue_dialog_answer(std::optional<std::string> answer) {
  std::lock_guard lock(journal_mu_);
  // Answers are used in the order they were queued, one per dialog.
  dialog_answers_.push_back(std::move(answer));
}

Status HeadlessApp::show_app() {
  record({{"op", "show_app"}});
  return Status::Ok();
}

Result<MonitorInfo> HeadlessApp::primary_monitor() const {
  return MonitorInfo{WindowRect{0, 0, kScreen.width, kScreen.height}, 1.0};
}

Status HeadlessApp::open_url(std::string_view url) {
  record({{"op", "open_url"}, {"url", std::string(url)}});
  return Status::Ok();
}

void HeadlessApp::show_dialog(const DialogRequest& request, DialogReply done) {
  static constexpr const char* kKinds[] = {"open_file", "open_folder", "save_file", "message"};
  std::optional<std::string> answer;
  {
    std::lock_guard lock(journal_mu_);
    // With no queued answer, the dialog resolves with an empty optional, as a cancelled dialog
    // would.
    if (!dialog_answers_.empty()) {
      answer = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
  }
  record({{"op", "dialog"},
          {"kind", kKinds[static_cast<int>(request.kind)]},
          {"title", request.title},
          {"message", request.message},
          {"default_path", request.default_path}});
  // The reply is delivered on the main loop instead of inline, matching the asynchronous shape of
  // a real dialog.
  main_loop().post([done = std::move(done), answer] {
    if (done) done(answer);
  });
}

bool HeadlessApp::handle_own_seam(const Json& request, const ReplyFn& reply) {
  const Json seam = request.value("seam", Json());
  // A key that is missing or not a string reads as an empty string, which then fails the lookup
  // that follows.
  auto text = [&request](const char* key) {
    return request.contains(key) && request[key].is_string() ? request[key].get<std::string>()
                                                             : std::string();
  };
  // Returns true for every seam handled here and false for anything else, so the caller can try
  // other handlers.
  if (seam == "tray" || seam == "tray_click") {
    const std::string id = text("tray");
    auto* icon = dynamic_cast<HeadlessTray*>(tray(id));
    if (icon == nullptr) {
      reply(NotFound("no tray icon " + id));
    } else if (seam == "tray") {
      reply(icon->state());
    } else if (Status clicked = icon->click(text("item")); !clicked.ok()) {
      reply(clicked);
    } else {
      reply(Json(nullptr));
    }
    return true;
  }
  if (seam == "page_loaded") {
    Status loaded = finish_page_load(text("window"));
    if (!loaded.ok()) {
      reply(loaded);
    } else {
      reply(Json(nullptr));
    }
    return true;
  }
  if (seam != "journal") return false;
  Json out = Json::array();
  // A string "window" field narrows the journal to that window. Anything else returns the whole
  // journal.
  if (request.contains("window") && request["window"].is_string()) {
    for (Json& e : journal_of(request["window"].get<std::string>())) out.push_back(std::move(e));
  } else {
    for (Json& e : journal()) out.push_back(std::move(e));
  }
  reply(out);
  return true;
}

}  // namespace kavro::framework
