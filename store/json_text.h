// store/json_text.h
// The JSON text of the store's files. Reading is strict: one JSON value, white
// space around it, nothing else (a byte-order mark is an error); errors read
// "{description} at line {n} column {n}". Writing gives the stores' written
// form: two-space indentation, members in ascending byte order of their keys,
// only the mandatory escapes, integers exact and other numbers in their
// shortest round-trip form with a point or an exponent, no final newline.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace kavro::store {

// Parses `text` (expected to be UTF-8). Fails with kCorruption and the
// reader's description followed by " at line {} column {}" (1-based; columns
// count bytes), or with kJsonTooDeep (base/json_parse.h) alone.
Result<Json> parse_json_text(std::string_view text);

// `value` in the written form. Strings that are not valid UTF-8 are written
// with the ill-formed bytes replaced by U+FFFD; numbers that are not finite
// are written as null.
std::string pretty_json(const Json& value);

// The elements as one JSON array in the written form ("[]" when empty).
std::string pretty_json_array(const std::vector<Json>& elements);

// One element of a top-level array in the written form, as it follows its
// line's indentation. The array of several elements is the join of their
// texts, so a caller that kept the texts writes only the changed ones anew.
std::string pretty_json_element(const Json& element);
// The array whose elements have these texts (see pretty_json_element): the
// same bytes as pretty_json_array of the elements.
std::string join_json_elements(const std::vector<std::string>& texts);

// Whether `a` and `b` are the same value of the same types (numbers of the
// same kind, doubles bit for bit, members in order), so that their written
// forms are the same bytes. Unlike Json's ==, 1 and 1.0 differ, and so do
// 0.0 and -0.0.
bool same_written_form(const Json& a, const Json& b);

// `text` as a string literal in the written form: quotation mark and
// backslash escaped, \b \f \n \r \t, other control characters as \u00XX,
// ill-formed UTF-8 replaced by U+FFFD, all else unchanged.
std::string json_string_literal(std::string_view text);

// A finite double as its shortest round-trip decimal text, always with a
// decimal point or an exponent: 3.0, 0.001, 1e+16, -2.5e-07.
std::string format_double(double value);

}  // namespace kavro::store
