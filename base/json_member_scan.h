// base/json_member_scan.h
// One member of a JSON object's top level, read without building the rest of
// the document: for answering a request that the depth-capped reader refused
// (base/json_parse.h) with the request's own `id`. The scan walks the text
// once, without recursion, counting brackets through the members it skips, so
// a member nested deeper than kMaxJsonDepth costs only its length.
// Pure function; any thread.
//
//   Result<Json> request = parse_json(line);
//   if (is_json_too_deep(request.status())) {
//     Json id = top_level_member(line, "id").value_or(nullptr);
//   }
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"

namespace kavro {

// The value of the member `key` of the object that `text` holds, parsed with
// the depth-capped reader; the last such member when the key repeats.
// Nothing when the text is not an object, its top level is broken before the
// end, the key is absent, or the member's own value does not read.
std::optional<Json> top_level_member(std::string_view text, std::string_view key);

}  // namespace kavro
