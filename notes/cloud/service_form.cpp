// notes/cloud/service_form.cpp
#include "notes/cloud/service_form.h"

#include <cctype>
#include <limits>

#include "store/vault_mirror_markdown.h"

namespace kavro::notes::cloud {
namespace {

// Stripped from a note id before it becomes a folder name; an id without it is checked as it
// stands.
constexpr std::string_view kIdPrefix = "inspiration:";

// The first of `keys` present in `record`, else `fallback`.
Json first_of(const Json& record, std::initializer_list<const char*> keys, Json fallback) {
  // Keys are tried in order, so when both spellings exist the first listed wins. A member that is
  // present but null is still returned rather than the fallback.
  for (const char* key : keys) {
    if (const Json* value = member_of(record, key)) return *value;
  }
  return fallback;
}

}  // namespace

// The type is checked first, so any non-object, including null or an array, answers nullptr.
const Json* member_of(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing member and a non-string one both give "", so callers cannot tell them from an empty
// string.
std::string text_of(const Json& object, const char* key) {
  const Json* value = member_of(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Signed integers are read directly. Unsigned ones are kept only up to 9223372036854775807; one
// more gives no value. Floats pass neither test, even 3.0.
std::optional<int64_t> i64_of(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
  }
  return std::nullopt;
}

// A non-object note is read as an empty object, so every field takes its default, with id and
// createdAt null.
Json server_payload(const Json& note) {
  const Json empty = Json::object();
  const Json& n = note.is_object() ? note : empty;
  // Only camelCase keys are read here, unlike normalize_inspiration.
  return Json{{"id", first_of(n, {"id"}, nullptr)},
              {"text", first_of(n, {"text"}, "")},
              {"tags", first_of(n, {"tags"}, Json::array())},
              {"transcript", first_of(n, {"transcript"}, "")},
              {"transcriptStatus", first_of(n, {"transcriptStatus"}, "none")},
              {"sensitivity", first_of(n, {"sensitivity"}, "normal")},
              {"aiContextEnabled", first_of(n, {"aiContextEnabled"}, true)},
              {"createdAt", first_of(n, {"createdAt"}, nullptr)}};
}

// Same fields as server_payload plus updatedAt and version; a record without a version gets 0.
Json normalize_inspiration(const Json& record) {
  const Json empty = Json::object();
  const Json& r = record.is_object() ? record : empty;
  return Json{{"id", first_of(r, {"id"}, nullptr)},
              {"text", first_of(r, {"text"}, "")},
              {"tags", first_of(r, {"tags"}, Json::array())},
              {"transcript", first_of(r, {"transcript"}, "")},
              {"transcriptStatus", first_of(r, {"transcriptStatus", "transcript_status"}, "none")},
              {"sensitivity", first_of(r, {"sensitivity"}, "normal")},
              {"aiContextEnabled", first_of(r, {"aiContextEnabled", "ai_context_enabled"}, true)},
              {"createdAt", first_of(r, {"createdAt", "created_at"}, nullptr)},
              {"updatedAt", first_of(r, {"updatedAt", "updated_at"}, nullptr)},
              {"version", first_of(r, {"version"}, 0)}};
}

// The audio comes first, then images in array order. Entries whose file is not a string are
// skipped, duplicates are kept, and a non-object note gives an empty list.
std::vector<std::pair<std::string, std::string>> attachment_files(const Json& note) {
  std::vector<std::pair<std::string, std::string>> files;
  if (const Json* audio = member_of(note, "audio"); audio != nullptr && audio->is_object()) {
    if (const Json* file = member_of(*audio, "file"); file != nullptr && file->is_string()) {
      files.emplace_back("audio", file->get<std::string>());
    }
  }
  if (const Json* images = member_of(note, "images"); images != nullptr && images->is_array()) {
    for (const Json& image : *images) {
      if (const Json* file = member_of(image, "file"); file != nullptr && file->is_string()) {
        files.emplace_back("image", file->get<std::string>());
      }
    }
  }
  return files;
}

// The extension is the text after the last dot, lowercased in ASCII; a name with no dot is used
// whole. "Rec.M4A" as audio gives audio/mp4. Unknown audio falls back to audio/wav, and any kind
// other than "audio" uses the image table.
std::string content_type_for(std::string_view kind, std::string_view file) {
  const size_t dot = file.rfind('.');
  std::string ext(dot == std::string_view::npos ? file : file.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (kind == "audio") {
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "m4a") return "audio/mp4";
    return "audio/wav";
  }
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

std::string percent_encoding_path(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // isalnum can accept high bytes in some locales; the < 0x80 test keeps only ASCII letters and
    // digits, so each UTF-8 byte is escaped.
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble then low: a space, 0x20, becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A non-object is returned unchanged, and absent keys are simply not erased.
Json without_sync_fields(const Json& note) {
  Json out = note;
  if (out.is_object()) {
    for (const char* key : {"version", "syncState", "serverVersion", "serverRecord"}) {
      out.erase(key);
    }
  }
  return out;
}

// "inspiration:abc" is checked as "abc"; an id without the prefix is checked whole.
// is_safe_attachment_name decides what passes.
std::optional<std::string> checked_note_folder(std::string_view id) {
  std::string_view folder = id;
  if (folder.substr(0, kIdPrefix.size()) == kIdPrefix) folder.remove_prefix(kIdPrefix.size());
  if (!vault::is_safe_attachment_name(folder)) return std::nullopt;
  return std::string(folder);
}

}  // namespace kavro::notes::cloud
