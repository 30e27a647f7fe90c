// store/local_media_resolve.cpp
#include "store/local_media_resolve.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/json.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "store/record_store.h"
#include "store/recording_record.h"
#include "store/vault_config.h"

namespace kavro::local_media {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStagingPrefix = "staging:";
constexpr std::string_view kInspirationPrefix = "inspiration:";

Status not_found(std::string message) { return NotFound(std::move(message)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// "." and ".." are safe names by the byte rule, but joined to a folder they
// name the folder itself or its parent: they never name a file inside it.
bool is_plain_name(std::string_view name) {
  return is_safe_name(name) && name != "." && name != "..";
}

// The first record in file order whose "id" is the string `id`.
Result<Json> find_record(const AppPaths& app, std::string_view store, std::string_view id) {
  KAVRO_ASSIGN_OR_RETURN(fs::path data, app.app_data_dir());
  Result<std::vector<Json>> records = store::read_array(data / std::string(store) / "index.json");
  if (!records.ok()) return not_found(records.error());
  for (Json& record : *records) {
    if (!record.is_object()) continue;
    auto it = record.find("id");
    if (it != record.end() && it->is_string() && it->get_ref<const std::string&>() == id) {
      return std::move(record);
    }
  }
  return not_found("no record has the id");
}

// A string member of an object, or nullptr.
const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Result<MediaFile> resolve_staged(const fs::path& data, std::string_view id) {
  const std::string_view name = id.substr(kStagingPrefix.size());
  if (!is_plain_name(name)) return not_found("unsafe staged file name");
  const fs::path folder = data / "inspirations" / "staging";
  return MediaFile{folder / std::string(name), folder, false};
}

Result<MediaFile> resolve_note(const AppPaths& app, std::string_view id,
                               const std::optional<std::string_view>& asset) {
  const std::string_view note = id.substr(kInspirationPrefix.size());
  if (!is_plain_name(note)) return not_found("unsafe note folder name");
  std::string file_name;
  if (asset) {
    file_name = std::string(*asset);
  } else {
    KAVRO_ASSIGN_OR_RETURN(Json record, find_record(app, "local-inspirations", id));
    auto audio = record.find("audio");
    const std::string* file = audio == record.end() ? nullptr : string_member(*audio, "file");
    if (file == nullptr || !is_safe_name(*file)) {
      return not_found("note has no safe audio file name");
    }
    file_name = *file;
  }
  if (!is_plain_name(file_name)) return not_found("unsafe asset name");
  Result<fs::path> media = vault::content_dir(app, 0);
  if (!media.ok()) return not_found(media.error());
  return MediaFile{*media / std::string(note) / file_name, *media, false};
}

Result<MediaFile> resolve_transcription(const AppPaths& app, std::string_view id,
                                        const std::optional<std::string_view>& asset) {
  KAVRO_ASSIGN_OR_RETURN(Json record, find_record(app, store::kRecordingStore, id));
  const std::string* source_text = string_member(record, "sourcePath");
  if (source_text == nullptr) return not_found("record has no string sourcePath");
  Result<fs::path> source = path_from_text(*source_text);
  if (!source.ok()) return not_found(source.error());
  if (!asset) return MediaFile{*source, std::nullopt, true};

  bool listed = false;
  auto manifest = record.find("trackManifest");
  if (manifest != record.end() && manifest->is_object()) {
    auto tracks = manifest->find("tracks");
    if (tracks != manifest->end() && tracks->is_array()) {
      for (const Json& track : *tracks) {
        const std::string* file = string_member(track, "file");
        if (file != nullptr && *file == *asset) listed = true;
      }
    }
  }
  if (!listed) return not_found("asset is not a track of the record");
  if (!is_plain_name(*asset)) return not_found("unsafe asset name");
  const fs::path parent = source->parent_path();
  if (parent.empty() || !source->has_relative_path()) {
    return not_found("sourcePath has no parent folder");
  }
  return MediaFile{parent / std::string(*asset), parent, true};
}

// The real path of `path` (links followed), or the system's text.
Result<fs::path> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return not_found(os_error_text(errno));
  return fs::path(real.get());
}

// True when `inner` (a real path) lies strictly inside the real folder `outer`.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  const std::string& in = inner.native();
  std::string prefix = outer.native();
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return in.size() > prefix.size() && in.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool is_safe_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> decode_media_path(std::string_view uri) {
  bool has_scheme = false;
  std::string_view rest = uri;
  for (size_t i = 0; i < uri.size(); ++i) {
    const char c = uri[i];
    if (c == ':' && i > 0) {
      has_scheme = true;
      rest = uri.substr(i + 1);
      break;
    }
    if (!is_scheme_char(c, i == 0)) break;
  }
  if (has_scheme && rest.substr(0, 2) == "//") {
    const size_t end = rest.find_first_of("/?#", 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (has_scheme && path.empty()) path = "/";
  if (path.empty() || path.front() != '/') return std::nullopt;
  return utf8_lossy(percent_decode_lenient(path.substr(1)));
}

Result<MediaFile> resolve_media_file(const AppPaths& app, std::string_view decoded) {
  if (decoded.find('\0') != std::string_view::npos) {
    return not_found("decoded path contains a NUL byte");
  }
  Result<fs::path> data = app.app_data_dir();
  if (!data.ok()) return not_found(data.error());

  std::string_view id = decoded;
  std::optional<std::string_view> asset;
  if (const size_t slash = decoded.find('/'); slash != std::string_view::npos) {
    id = decoded.substr(0, slash);
    asset = decoded.substr(slash + 1);
    if (!is_safe_name(*asset)) return not_found("unsafe asset name");
  }
  if (id.size() >= kStagingPrefix.size() && id.substr(0, kStagingPrefix.size()) == kStagingPrefix) {
    return resolve_staged(*data, id);
  }
  if (id.size() >= kInspirationPrefix.size() &&
      id.substr(0, kInspirationPrefix.size()) == kInspirationPrefix) {
    return resolve_note(app, id, asset);
  }
  return resolve_transcription(app, id, asset);
}

Result<fs::path> confine(const AppPaths& app, const MediaFile& file) {
  KAVRO_ASSIGN_OR_RETURN(fs::path real, real_path(file.path));
  if (file.folder) {
    Result<fs::path> folder = real_path(*file.folder);
    if (!folder.ok() || !strictly_inside(real, *folder)) {
      return not_found("file lies outside its folder");
    }
  }
  if (file.named_by_record) {
    Result<fs::path> data = app.app_data_dir();
    Result<fs::path> real_data = data.ok() ? real_path(*data) : data;
    if (real_data.ok() && (real == *real_data || strictly_inside(real, *real_data))) {
      bool in_content = false;
      for (std::uint8_t kind = 0; kind <= 3 && !in_content; ++kind) {
        Result<fs::path> content = vault::content_dir(app, kind);
        if (!content.ok()) continue;
        Result<fs::path> real_content = real_path(*content);
        in_content = real_content.ok() && strictly_inside(real, *real_content);
      }
      if (!in_content) return not_found("file lies outside the media folders");
    }
  }
  return real;
}

}  // namespace kavro::local_media
