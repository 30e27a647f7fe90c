// framework/headless_app.h
// The headless realisation: no display, windows are records, and everything
// that happens to them (and the tray, dialog and opener calls, emitted events,
// window and run events) is appended to a journal that tests and the control
// socket read. The journal is a ring: it keeps the last kJournalCapacity
// entries and drops the oldest, so a long session's memory stays flat. The
// main loop is a plain task queue.
//
//   HeadlessApp app(options);
//   app.start();                      // the test thread becomes the main thread
//   app.window("main")->close();      // as the user would
//   app.run_until_idle();
//   app.journal();                    // [{"window":"main","op":"close"}, ...]
//
// Threading: as App. journal_mu_ guards the journal and dialog answers; each
// window's record has its own mutex; neither is held while the other is taken.
#pragma once

#include <deque>
#include <mutex>

#include "framework/app_core.h"

namespace kavro::framework {

// A headless window's state as its record holds it.
struct HeadlessWindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  WindowSize size;
  std::optional<WindowSize> min_size;
  int x = 0;
  int y = 0;
  std::string title;
  bool maximized = false;
};

class HeadlessApp : public AppCore {
 public:
  // Screen that centring uses.
  static constexpr WindowSize kScreen{1920, 1080};
  // The journal keeps the last this many entries; older ones are dropped.
  static constexpr size_t kJournalCapacity = 4096;

  explicit HeadlessApp(Options options);
  ~HeadlessApp() override;

  // Runs queued main-loop tasks (and what they post) until none is left.
  // Main thread only; for tests that drive the loop themselves.
  void run_until_idle();

  // The kept records (at most kJournalCapacity, the newest), oldest first; or
  // only those of one window.
  std::vector<Json> journal() const;
  std::vector<Json> journal_of(std::string_view label) const;
  void record(Json entry);

  // The record of a window (live or destroyed); nothing when never created.
  std::optional<HeadlessWindowState> window_state(std::string_view label) const;

  // The next dialog answers, in order; a dialog with no queued answer is
  // cancelled.
  void queue_dialog_answer(std::optional<std::string> answer);

  // As the page would: the page in the window finished loading (again). Runs
  // the window's page-load handler on the main loop; the first load of every
  // window is announced this way when it is created. NotFound without such a
  // live window.
  Status finish_page_load(std::string_view label);

  // App
  Status show_app() override;
  Status open_url(std::string_view url) override;
  // The one screen, kScreen at scale 1.
  Result<MonitorInfo> primary_monitor() const override;
  void show_dialog(const DialogRequest& request, DialogReply done) override;

 protected:
  Result<std::unique_ptr<WindowBase>> make_window(const WindowConfig& config) override;
  Result<std::unique_ptr<TrayIcon>> make_tray(TrayIconOptions options) override;
  void run_loop() override;
  void quit_loop() override;
  void wake_loop() override {}
  void wake_loop_after(std::chrono::milliseconds) override {}  // wait() wakes for it
  bool handle_own_seam(const Json& request, const ReplyFn& reply) override;
  void note(Json entry) override;

 private:
  friend class HeadlessWindow;
  // Moves the focus to `focused` (or away from every window when null),
  // queueing the focus events of the windows whose focus changed.
  void move_focus(class HeadlessWindow* focused);

  std::atomic<bool> quit_{false};
  mutable std::mutex journal_mu_;  // guards journal_, dialog_answers_
  std::deque<Json> journal_;       // the ring: at most kJournalCapacity entries
  std::deque<std::optional<std::string>> dialog_answers_;
  std::vector<class HeadlessWindow*>
      records_;  // main thread (creation) and readers under journal_mu_
};

}  // namespace kavro::framework
