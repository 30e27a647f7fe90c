// card/reply.h
// A command's one-shot answer from the session task: the task gives it a value
// with set_value(), or lets it go unanswered (a newer request replaced the
// command, or the session ended), which counts as "dropped". The sender takes
// the answer either as a callback, called once on the thread that answers or
// drops it (never under a lock of the session task), or as a future whose
// get() throws std::future_error when the command was dropped. Move-only; not
// thread-safe itself: one owner at a time.
//
//   Reply<Status> reply([](std::optional<Status> s) { ... });  // nullopt: dropped
//   handle.send(command::Mark{std::move(reply)});
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

namespace kavro::card {

template <typename T>
class Reply {
 public:
  // The answer, or nothing when the command was dropped.
  using Callback = std::function<void(std::optional<T>)>;

  // A reply nobody waits for.
  Reply() = default;
  explicit Reply(Callback done) : done_(std::move(done)) {}
  Reply(Reply&& other) noexcept : done_(std::exchange(other.done_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      drop();
      done_ = std::exchange(other.done_, nullptr);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { drop(); }

  // The answer, made in place from `args` (a T, or what a T is made from):
  // no T is moved on the way.
  template <typename... Args>
  void set_value(Args&&... args) {
    if (Callback done = std::exchange(done_, nullptr)) {
      done(std::optional<T>(std::in_place, std::forward<Args>(args)...));
    }
  }

  // Replaces the callback with a future of the answer.
  std::future<T> get_future() {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    done_ = [promise](std::optional<T> value) {
      if (value) return promise->set_value(std::move(*value));
      promise->set_exception(
          std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
    };
    return answer;
  }

 private:
  void drop() {
    if (Callback done = std::exchange(done_, nullptr)) done(std::nullopt);
  }

  Callback done_;
};

}  // namespace kavro::card
