// shell/panic_hook.h
// Panics: unrecoverable failures (a failed KAVRO_CHECK, an exception escaping
// a thread) are reported as one line
//   "[2025-03-07 09:05:03][panic][ERROR] panic at shell/x.cpp:12:5: message"
// appended to today's daily log file (through a DailyLogFile of its own) and
// written to standard error, then the process aborts. The hook is installed
// once for the whole process; the report runs on the panicking thread.
//
//   install_panic_hook(log_dir);           // std::nullopt: standard error only
//   KAVRO_CHECK(index < size, "index out of range");
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/source_location.h"
#include "base/time_format.h"

namespace kavro::logging {

// Message of a panic that carries no text (an exception not derived from
// std::exception, or std::terminate without an exception).
inline constexpr char kNonStringPanicPayload[] = "non-string panic payload";
// Location of an uncaught exception, whose throw site is not known.
inline constexpr char kUnknownPanicLocation[] = "<unknown>:0:0";

// Replaces the default report of panics and of uncaught exceptions
// (std::set_terminate) for the whole process. A later call replaces the
// folder.
void install_panic_hook(std::optional<std::filesystem::path> log_dir);

// "[<%Y-%m-%d %H:%M:%S local>][panic][ERROR] panic at <location>: <message>",
// without a line feed.
std::string format_panic_line(WallTime when, std::string_view location, std::string_view message);

// Reports a panic raised at `where` and aborts. Before install_panic_hook the
// report is "panic at <location>: <message>" on standard error only.
[[noreturn]] void panic(std::string_view message, SourceLocation where = SourceLocation::current());

}  // namespace kavro::logging

// Panics with `message` (text) at the check's file, line and column when
// `condition` is false.
#define KAVRO_CHECK(condition, message)                                                       \
  do {                                                                                        \
    if (!(condition)) ::kavro::logging::panic((message), ::kavro::SourceLocation::current()); \
  } while (0)
