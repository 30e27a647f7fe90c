// testing/fake_app.cpp
#include "testing/fake_app.h"

namespace kavro::testing {

// Each thread runs work() until the destructor sets stopping_; the lambdas capture this, so the
// runner must outlive its threads.
ThreadPoolTaskRunner::ThreadPoolTaskRunner(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

// stopping_ is set under the lock and every worker is woken; each one drains the ready queue
// before it returns, and join waits for all of them.
ThreadPoolTaskRunner::~ThreadPoolTaskRunner() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ThreadPoolTaskRunner::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void ThreadPoolTaskRunner::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  // A zero or negative delay goes straight to the ready queue instead of delayed_.
  if (delay <= std::chrono::milliseconds::zero()) return post(std::move(task));
  {
    std::lock_guard lock(mu_);
    delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  // Every worker is woken, not one, because a worker sleeping until a later deadline has to
  // recompute its wait for this possibly earlier one.
  cv_.notify_all();
}

void ThreadPoolTaskRunner::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // delayed_ is ordered by deadline, so due tasks move to the ready queue earliest first;
        // equal deadlines keep the order in which they were posted.
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
          tasks_.push_back(std::move(delayed_.begin()->second));
          delayed_.erase(delayed_.begin());
        }
        if (!tasks_.empty() || stopping_) break;
        // With no delayed work a worker waits until notified; otherwise it waits until the
        // earliest deadline. Either kind of wakeup loops back and checks again.
        if (delayed_.empty()) {
          cv_.wait(lock);
        } else {
          cv_.wait_until(lock, delayed_.begin()->first);
        }
      }
      // Only stopping_ gets here with an empty queue; delayed tasks that are not yet due are
      // dropped along with the runner.
      if (tasks_.empty()) return;  // stopping, and every ready task has run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs without the lock, so it may post further tasks to this runner.
    task();
  }
}

// The journal entry is written before this window's lock is taken; note() goes through the
// callback into FakeApp's own lock.
Status FakeWindow::show() {
  note("show");
  std::lock_guard lock(mu_);
  visible_ = true;
  return Status::Ok();
}

Status FakeWindow::hide() {
  note("hide");
  std::lock_guard lock(mu_);
  visible_ = false;
  // Hiding also drops focus; minimized_ is left as it was.
  focused_ = false;
  return Status::Ok();
}

Status FakeWindow::set_focus() {
  note("set_focus");
  std::lock_guard lock(mu_);
  focused_ = true;
  return Status::Ok();
}

Status FakeWindow::unminimize() {
  note("unminimize");
  std::lock_guard lock(mu_);
  minimized_ = false;
  return Status::Ok();
}

// Closing only marks the record invisible; the window stays in FakeApp's map, so window(label)
// still finds it.
Status FakeWindow::close() {
  note("close");
  std::lock_guard lock(mu_);
  visible_ = false;
  return Status::Ok();
}

Status FakeWindow::center() {
  note("center");
  return Status::Ok();
}

Status FakeWindow::set_size(framework::WindowSize size) {
  note("set_size " + std::to_string(size.width) + "x" + std::to_string(size.height));
  std::lock_guard lock(mu_);
  size_ = size;
  return Status::Ok();
}

Status FakeWindow::set_min_size(std::optional<framework::WindowSize> size) {
  note(size ? "set_min_size " + std::to_string(size->width) + "x" + std::to_string(size->height)
            : std::string("set_min_size none"));
  return Status::Ok();
}

Status FakeWindow::set_position(int x, int y) {
  note("set_position " + std::to_string(x) + "," + std::to_string(y));
  return Status::Ok();
}

Result<bool> FakeWindow::is_visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}

Result<bool> FakeWindow::is_minimized() const {
  std::lock_guard lock(mu_);
  return minimized_;
}

Result<bool> FakeWindow::is_focused() const {
  std::lock_guard lock(mu_);
  return focused_;
}

Result<framework::WindowSize> FakeWindow::inner_size() const {
  std::lock_guard lock(mu_);
  return size_;
}

void FakeWindow::emit(std::string_view event, const OrderedJson& payload) {
  std::lock_guard lock(mu_);
  events_.emplace_back(std::string(event), Json(payload));
}

// Returns a copy, so the caller can read it while other threads keep emitting.
std::vector<std::pair<std::string, Json>> FakeWindow::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

FakeApp::FakeApp(const std::filesystem::path& root) : paths_(AppPaths::under(root)) {}

// The hook is copied under the lock and run without it, so a hook that blocks, or that calls back
// into FakeApp, holds up only this emitter; the event is kept only after the hook returns.
void FakeApp::emit(std::string_view event, const OrderedJson& payload) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = before_emit_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  emitted_.emplace_back(std::string(event), Json(payload));
}

void FakeApp::before_emit(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  before_emit_ = std::move(hook);
}

framework::Window* FakeApp::window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> FakeApp::window_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

void FakeApp::exit(int code) {
  std::lock_guard lock(mu_);
  exit_codes_.push_back(code);
}

void FakeApp::restart() {
  std::lock_guard lock(mu_);
  ++restarts_;
}

FakeWindow& FakeApp::add_window(const std::string& label) {
  // The window's journal callback calls note(), which takes mu_, so the window is built before the
  // lock is taken. Adding a label that already exists replaces and destroys the earlier window.
  auto window = std::make_unique<FakeWindow>(label, [this](std::string line) { note(line); });
  std::lock_guard lock(mu_);
  FakeWindow& ref = *window;
  windows_[label] = std::move(window);
  return ref;
}

std::vector<std::pair<std::string, Json>> FakeApp::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

std::vector<std::string> FakeApp::journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

std::vector<int> FakeApp::exit_codes() const {
  std::lock_guard lock(mu_);
  return exit_codes_;
}

int FakeApp::restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

// The first object registered for a type is kept; registering the same type again returns false
// and leaves the first object in place.
bool FakeApp::manage_state(std::type_index type, std::shared_ptr<void> object) {
  std::lock_guard lock(states_mu_);
  return states_.emplace(type, std::move(object)).second;
}

// Returns the raw pointer held by the shared_ptr<void>, or nullptr when the type was never
// registered; the caller casts it back to the registered type.
void* FakeApp::find_state(std::type_index type) {
  std::lock_guard lock(states_mu_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second.get();
}

// Receives both the app's entries and each window's "<label>: <operation>" lines, kept in the
// order in which they took the lock.
void FakeApp::note(std::string line) {
  std::lock_guard lock(mu_);
  journal_.push_back(std::move(line));
}

}  // namespace kavro::testing
