// base/json_events.h
// Reads one JSON text as a stream of SAX events, for the readers of outside
// JSON (base/json_parse.h, base/json_unique_keys.h, the record stores). The
// events and the syntax error texts are nlohmann's, with two differences that
// bound what a bad answer costs: an error quotes at most a short excerpt of
// the text ("last read: '…<up to 40 bytes>'"), never the whole input, and runs
// of white space between tokens are not held while the text is read. For
// answers from outside, a large text can be checked whole first, so that
// nothing is built from one that is then refused.
// Pure function; the handler is the caller's.
//
//   JsonBuilder builder;
//   bool ok = read_json_events(text, builder);  // builder.error_text() on failure
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kavro {

// The most bytes of the text an error quotes (a character is never cut).
inline constexpr std::size_t kJsonExcerptBytes = 40;

// Feeds `sax` the events of the one value in `text` (white space around it
// allowed; as nlohmann, a NUL byte ends the text) and returns what the
// handler last returned: false after parse_error, or when a handler call
// refused. parse_error gets the position (bytes of `text` read, the offending
// one included), the excerpt, and an exception whose what() is nlohmann's
// "[json.exception.parse_error.101] parse error at line L, column C: syntax
// error while parsing ..." (or out_of_range.406 "number overflow parsing
// '<excerpt>'").
bool read_json_events(std::string_view text, nlohmann::json_sax<Json>& sax);

// The same, but a text of 1 MiB or more is first read to its end without the
// handler: a bad one reaches only parse_error, with the same arguments, and
// costs no more than the reader's own buffers; a good one is read twice.
bool read_outside_json_events(std::string_view text, nlohmann::json_sax<Json>& sax);

// " at line L column C" of the byte at 0-based `index` of `text` (one past the
// end allowed), for error texts.
std::string json_position_text(std::string_view text, std::size_t index);

}  // namespace kavro
