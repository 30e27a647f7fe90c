// base/status.h
// Failures travel as values: a Status (a code and a human-readable message) or
// a Result<T> holding either a value or a failed Status. The message is what a
// user or a log line sees; the code tells a caller what to do next.
// Plain values; no shared state, safe to copy across threads.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavro {

enum class StatusCode {
  kOk = 0,
  kInvalidArgument,     // bad input: tell the caller, do not retry
  kNotFound,            // the thing named does not exist
  kFailedPrecondition,  // stop and tell the user (missing runtime, wrong state)
  kPermissionDenied,
  kUnavailable,  // a peer or the system is away: retry may help
  kCorruption,   // stored data is unreadable: set it aside
  kCancelled,
  kDeadlineExceeded,
  kInternal,  // everything else, including operating-system errors
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status Ok() { return Status(); }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

  // A copy whose message is "<context><message>" (same code).
  Status with_prefix(const std::string& context) const {
    return ok() ? *this : Status(code_, context + message_);
  }

  friend bool operator==(const Status&, const Status&) = default;

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

// Shorthands for the common failures.
inline Status Error(std::string message) {
  return Status(StatusCode::kInternal, std::move(message));
}
inline Status InvalidArgument(std::string m) {
  return Status(StatusCode::kInvalidArgument, std::move(m));
}
inline Status NotFound(std::string m) { return Status(StatusCode::kNotFound, std::move(m)); }
inline Status FailedPrecondition(std::string m) {
  return Status(StatusCode::kFailedPrecondition, std::move(m));
}
inline Status Unavailable(std::string m) { return Status(StatusCode::kUnavailable, std::move(m)); }
inline Status Corruption(std::string m) { return Status(StatusCode::kCorruption, std::move(m)); }
inline Status Cancelled(std::string m) { return Status(StatusCode::kCancelled, std::move(m)); }

template <typename T>
class Result;

template <typename T>
inline constexpr bool is_result_v = false;
template <typename T>
inline constexpr bool is_result_v<Result<T>> = true;

// Either a value of T or a failed Status.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Status status) : data_(std::move(status)) {  // NOLINT: implicit by design
    assert(!std::get<Status>(data_).ok() && "Result built from an ok Status");
  }
  // From a value of another type that converts to T (for example a key-sorted
  // Json where an order-keeping OrderedJson is expected).
  template <typename U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Status> &&
           !is_result_v<std::remove_cvref_t<U>> && std::is_convertible_v<U&&, T>) Result(U&& value)
      : data_(T(std::forward<U>(value))) {}  // NOLINT: implicit by design

  // From a Result of another type whose value converts to T (for example a
  // key-sorted Json answer where an order-keeping OrderedJson is expected).
  template <typename U>
  requires(!std::is_same_v<U, T> && std::is_constructible_v<T, const U&>)
      Result(const Result<U>& other)  // NOLINT: implicit by design
      : data_(other.ok() ? std::variant<T, Status>(T(other.value()))
                         : std::variant<T, Status>(other.status())) {}

  bool ok() const { return std::holds_alternative<T>(data_); }
  explicit operator bool() const { return ok(); }

  // The failure; an ok Status when a value is held.
  Status status() const { return ok() ? Status() : std::get<Status>(data_); }
  // The failure's message; empty when a value is held.
  const std::string& error() const {
    static const std::string kEmpty;
    return ok() ? kEmpty : std::get<Status>(data_).message();
  }

  T& value() & { return std::get<T>(data_); }
  const T& value() const& { return std::get<T>(data_); }
  T&& value() && { return std::get<T>(std::move(data_)); }
  T value_or(T fallback) const { return ok() ? std::get<T>(data_) : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Status> data_;
};

}  // namespace kavro

#define KAVRO_CONCAT_INNER_(a, b) a##b
#define KAVRO_CONCAT_(a, b) KAVRO_CONCAT_INNER_(a, b)

// Returns the Status of `expr` from the current function when it failed.
#define KAVRO_RETURN_IF_ERROR(expr)                \
  do {                                             \
    ::kavro::Status kavro_status_ = (expr);        \
    if (!kavro_status_.ok()) return kavro_status_; \
  } while (0)

// Declares or assigns `lhs` from the value of the Result `rexpr`, or returns its
// Status from the current function.
#define KAVRO_ASSIGN_OR_RETURN(lhs, rexpr) \
  KAVRO_ASSIGN_OR_RETURN_IMPL_(KAVRO_CONCAT_(kavro_result_, __LINE__), lhs, rexpr)
#define KAVRO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, rexpr) \
  auto tmp = (rexpr);                                 \
  if (!tmp.ok()) return tmp.status();                 \
  lhs = std::move(tmp).value()
