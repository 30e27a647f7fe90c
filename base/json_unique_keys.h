// base/json_unique_keys.h
// Reading outside JSON whose objects must not name a key twice (records read
// from command arguments and settings files): the depth-capped reader of
// base/json_parse.h plus a check of every object's keys.
// Pure function; safe from any thread.
//
//   Result<Json> v = parse_json_unique_keys(R"({"id":"a","id":"b"})");
//   // v.error() == "duplicate field `id`"
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/status.h"

namespace kavro {

// As parse_json; a key repeated in one object fails with
// kInvalidArgument "duplicate field `<key>`".
Result<Json> parse_json_unique_keys(std::string_view text);

// True for the failure above that names a repeated key.
bool is_json_duplicate_field(const Status& status);

}  // namespace kavro
