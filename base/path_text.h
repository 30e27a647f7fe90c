// base/path_text.h
// The bridge between text and file-system paths: UTF-8 checks, lossy UTF-8
// text of byte strings and paths, and paths built from outside text, which
// must never carry an embedded NUL (the system calls would cut the path there).
// Pure functions; safe from any thread.
//
//   KAVRO_ASSIGN_OR_RETURN(std::filesystem::path p, path_from_text(json_text));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kavro {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (the usual "lossy" rule).
std::string utf8_lossy(std::string_view bytes);

// The path's bytes as UTF-8 text, ill-formed sequences replaced.
std::string path_to_text(const std::filesystem::path& path);

// A path from text that came from outside (JSON, settings, the page). Fails
// with kInvalidArgument "Path contains a NUL character" when the text holds a
// NUL byte. Nothing else is checked or changed.
Result<std::filesystem::path> path_from_text(std::string_view text);

}  // namespace kavro
