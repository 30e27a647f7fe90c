// notes/cloud/service_form.h
// A note's form on the cloud note service (the payload sent for a note and
// the note made from a record the service sends), the attachment files of a
// note with their content types, the query encoding of the change feed's
// cursor, and the id check every path or request made from a note id passes.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace kavro::notes::cloud {

// The note's fields the service keeps, with their defaults; no media.
Json server_payload(const Json& note);
// The service's record as a note: camelCase or snake_case spellings read,
// every other key dropped (no audio, no images).
Json normalize_inspiration(const Json& record);

// (kind, file name): the note's audio file, then its image files in order.
std::vector<std::pair<std::string, std::string>> attachment_files(const Json& note);
// The MIME type of an attachment by its kind and extension.
std::string content_type_for(std::string_view kind, std::string_view file);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case digits).
std::string percent_encoding_path(std::string_view text);

// The note's folder name when the id names exactly one folder of its own
// ("inspiration:" stripped; 1 to 128 ASCII letters, digits, '.', '_', '-',
// not "." or ".."); absent otherwise. The note commands apply the same check.
std::optional<std::string> checked_note_folder(std::string_view id);

// The note without the fields the sync itself writes (`version`,
// `syncState`, `serverVersion`, `serverRecord`): what the note holds.
Json without_sync_fields(const Json& note);

// JSON reading helpers shared by the queue and the pass.
// The member's text when it is a string, else "".
std::string text_of(const Json& object, const char* key);
// A signed 64-bit integer (an unsigned one that fits included); absent for
// anything else, fractions included.
std::optional<int64_t> i64_of(const Json& value);
// The object's member, or nullptr.
const Json* member_of(const Json& object, const char* key);

}  // namespace kavro::notes::cloud
