// sonotap/core/debug_log.h
// Diagnostic lines of the processing library. With the environment variable
// KAVRO_DBG present, each line goes to standard error as one write, beginning
// "dbg: ". Objects read the switch once, when they are made.
// Thread-safe (one write(2) per line).
#pragma once

#include <string>

namespace kavro::sonotap {

// True when KAVRO_DBG is present in the environment right now.
bool debug_enabled();

// Writes "dbg: <text>\n" to standard error.
void debug_line(const std::string& text);

// A double in its shortest decimal form that reads back to the same value.
std::string debug_number(double value);

}  // namespace kavro::sonotap
