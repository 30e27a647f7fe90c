// testing/fake_app.h
// A framework::App for tests of the core: folders under one root, windows as
// records with a journal, emitted events kept in order, registered state
// objects, and task runners the test drives. The main loop and the asynchronous runtime are queues
// that run only when the test says so (in any order it picks); the blocking pool is a small real
// thread pool. Every method is thread-safe.
//
//   testing::FakeApp app(temp.path());
//   app.add_window("main");
//   handler(invocation);           // an asynchronous command is now queued
//   app.async_queue().run_all();   // ... and has answered
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "testing/fake_task_runner.h"

namespace kavro::testing {

// Runs tasks on its own threads, delayed ones on real time; the destructor
// finishes every task that is ready and drops delayed ones not yet due.
class ThreadPoolTaskRunner final : public TaskRunner {
 public:
  explicit ThreadPoolTaskRunner(size_t threads);
  ~ThreadPoolTaskRunner() override;
  void post(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;

 private:
  void work();

  std::mutex mu_;  // guards tasks_, delayed_, stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A window as a record; every call is written to the journal as
// "<label>: <operation>".
class FakeWindow final : public framework::Window {
 public:
  explicit FakeWindow(std::string label, std::function<void(std::string)> journal)
      : label_(std::move(label)), journal_(std::move(journal)) {}

  std::string label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Status close() override;
  Status center() override;
  Status set_size(framework::WindowSize size) override;
  Status set_min_size(std::optional<framework::WindowSize> size) override;
  Status set_position(int x, int y) override;
  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_focused() const override;
  Result<framework::WindowSize> inner_size() const override;
  void emit(std::string_view event, const OrderedJson& payload) override;

  std::vector<std::pair<std::string, Json>> events() const;

 private:
  void note(const std::string& what) const { journal_(label_ + ": " + what); }

  const std::string label_;
  const std::function<void(std::string)> journal_;
  mutable std::mutex mu_;  // guards the fields below
  bool visible_ = true;
  bool minimized_ = false;
  bool focused_ = false;
  framework::WindowSize size_{960, 600};
  std::vector<std::pair<std::string, Json>> events_;
};

class FakeApp final : public framework::App {
 public:
  // Folders under `root` (AppPaths::under).
  explicit FakeApp(const std::filesystem::path& root);

  const AppPaths& paths() const override { return paths_; }
  void emit(std::string_view event, const OrderedJson& payload) override;
  framework::Window* window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  TaskRunner& main_loop() override { return main_queue_; }
  TaskRunner& async_runtime() override { return async_queue_; }
  TaskRunner& blocking_pool() override { return blocking_pool_; }
  void exit(int code) override;
  void restart() override;

  FakeWindow& add_window(const std::string& label);
  FakeTaskRunner& main_queue() { return main_queue_; }
  FakeTaskRunner& async_queue() { return async_queue_; }

  // Events sent to every page, in order.
  std::vector<std::pair<std::string, Json>> emitted() const;
  // Runs on the emitting thread before each event is kept (no lock held),
  // so that a test can hold one emitter between reading and handing on.
  void before_emit(std::function<void()> hook);
  std::vector<std::string> journal() const;
  std::vector<int> exit_codes() const;
  int restarts() const;

 private:
  bool manage_state(std::type_index type, std::shared_ptr<void> object) override;
  void* find_state(std::type_index type) override;
  void note(std::string line);

  const AppPaths paths_;
  FakeTaskRunner main_queue_;
  FakeTaskRunner async_queue_;
  // Guards windows_, emitted_, before_emit_, journal_, exit_codes_ and restarts_.
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<std::pair<std::string, Json>> emitted_;
  std::function<void()> before_emit_;
  std::vector<std::string> journal_;
  std::vector<int> exit_codes_;
  int restarts_ = 0;
  std::mutex states_mu_;  // guards states_
  std::map<std::type_index, std::shared_ptr<void>> states_;
  // Last, so that its threads finish before the rest goes away.
  ThreadPoolTaskRunner blocking_pool_{2};
};

}  // namespace kavro::testing
