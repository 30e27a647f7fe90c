// audio/audio_editor_files.cpp
#include "audio/audio_editor_files.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "audio/audio_editor_text.h"
#include "audio/editor_outputs.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/uuid.h"
#include "store/record_store.h"
#include "store/vault_config.h"

namespace kavro::audio_editor {
namespace fs = std::filesystem;
namespace {

constexpr std::uint8_t kEditsKind = 2;
// Note media, audio-editor exports, recording-card files. The live-session
// folder (kind 1) is left out: its files belong to sessions whose track links
// and re-processing need them.
constexpr std::uint8_t kDeletableKinds[] = {0, 2, 3};

// realpath(3): absolute, links and "."/".." resolved; the file must exist.
Result<fs::path> canonicalize(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return os_error(errno);
  return fs::path(resolved.get());
}

std::string uuid_hex() {
  std::string hex;
  for (char c : new_uuid_v4()) {
    if (c != '-') hex += c;
  }
  return hex;
}

// True when `inner` has more components than `outer` and begins with all of
// them.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (in == inner.end() || *in != *out) return false;
  }
  return in != inner.end();
}

}  // namespace

bool is_record_id(std::string_view source) { return source.starts_with(kRecordIdPrefix); }

bool is_live_record_id(std::string_view record_id) {
  return record_id.starts_with(kLiveRecordIdPrefix);
}

Result<fs::path> resolve_source(const AppPaths& app, std::string_view source) {
  if (!is_record_id(source)) {
    KAVRO_ASSIGN_OR_RETURN(fs::path path, path_from_text(source));
    return canonicalize(path);
  }
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> record,
                         store::find_recording(app, source, SystemClock()));
  if (!record) return NotFound(kRecordNotFoundMessage);
  auto it = record->find("sourcePath");
  if (it == record->end() || !it->is_string()) return Error(kRecordWithoutPathMessage);
  KAVRO_ASSIGN_OR_RETURN(fs::path path, path_from_text(it->get_ref<const std::string&>()));
  return canonicalize(path);
}

Result<fs::path> edits_dir(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path dir, vault::content_dir(app, kEditsKind));
  std::error_code ec;
  // Absolute, so that the tool always reads the path as a file, never as an
  // option or a protocol.
  dir = fs::absolute(dir, ec);
  if (ec) return os_error(ec);
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec);
  return dir;
}

Result<fs::path> output_path(const AppPaths& app, const std::optional<std::string>& out_name,
                             std::string_view word) {
  std::string base = output_base(out_name, word);
  KAVRO_ASSIGN_OR_RETURN(fs::path dir, edits_dir(app));
  return dir / (base + "-" + uuid_hex() + ".m4a");
}

Result<Json> register_export(const AppPaths& app, const fs::path& output,
                             std::optional<std::uint64_t> duration_ms, const Clock& clock) {
  std::string title = "audio-edit.m4a";
  if (output.has_filename() && is_valid_utf8(output.filename().native())) {
    title = output.filename().native();
  }
  const std::string stamp = store::now(clock);
  store::RecordingRecord record;
  record.id = std::string(kRecordIdPrefix) + new_uuid_v4();
  record.title = title;
  record.source_path = path_to_text(output);
  record.created_at = stamp;
  record.updated_at = stamp;
  record.transcript_text = "";
  record.status = "completed";
  record.progress_phase = "completed";
  record.engine = "funasr";
  record.model_id = "funasr-paraformer";
  record.segments.emplace();
  record.duration_ms = duration_ms;
  if (!duration_ms) record.set_null("durationMs");
  KAVRO_RETURN_IF_ERROR(store::add_recording(app, clock, record));
  // The tool wrote the file under its partial name; now that the record
  // names it, it takes that name.
  if (Status named = give_final_name(output); !named.ok()) {
    (void)store::remove_store_value(app, store::kRecordingStore, record.id);
    return named;
  }
  return record.to_json();
}

Result<Json> overwrite_record(const AppPaths& app, std::string_view record_id,
                              const fs::path& output, std::optional<std::uint64_t> duration_ms,
                              const Clock& clock) {
  if (!is_record_id(record_id)) return InvalidArgument(kOverwriteNeedsRecordMessage);
  if (is_live_record_id(record_id)) return FailedPrecondition(kOverwriteLiveMessage);
  const std::string output_text = path_to_text(output);

  std::optional<std::string> old_path;
  // The members the change replaces, as they were (none: absent), for its
  // undoing.
  constexpr const char* kReplaced[] = {"sourcePath", "updatedAt", "durationMs"};
  std::map<std::string, std::optional<Json>> before;
  KAVRO_ASSIGN_OR_RETURN(
      std::optional<Json> updated,
      store::update_recording(app, clock, record_id, [&](Json& record) -> Result<bool> {
        if (auto it = record.find("sourcePath"); it != record.end() && it->is_string()) {
          old_path = it->get<std::string>();
          if (*old_path == output_text) return FailedPrecondition(kOutputIsSourceMessage);
        }
        for (const char* key : kReplaced) {
          before[key] = record.contains(key) ? std::optional<Json>(record[key]) : std::nullopt;
        }
        record["sourcePath"] = output_text;
        record["updatedAt"] = store::now(clock);
        if (duration_ms) record["durationMs"] = *duration_ms;
        return true;
      }));
  if (!updated) return NotFound(kRecordNotFoundMessage);
  // The record names the new file: it takes that name. When it cannot, the
  // record goes back to the old audio, which is still there.
  if (Status named = give_final_name(output); !named.ok()) {
    (void)store::update_recording(app, clock, record_id, [&](Json& record) -> Result<bool> {
      if (record.value("sourcePath", Json()) != Json(output_text)) return false;
      for (const char* key : kReplaced) {
        if (before[key]) {
          record[key] = *before[key];
        } else {
          record.erase(key);
        }
      }
      return true;
    });
    return named;
  }

  // Only now that the record points at the new file may the old one go, and
  // only when it is the program's own content.
  if (old_path) {
    Result<fs::path> old_file = path_from_text(*old_path);
    if (old_file.ok()) {
      Result<fs::path> canonical = canonicalize(*old_file);
      std::error_code ec;
      if (canonical.ok() && fs::is_regular_file(*canonical, ec) &&
          is_deletable_content(app, *canonical)) {
        fs::remove(*canonical, ec);  // a failure to delete is ignored
      }
    }
  }
  return *updated;
}

bool is_deletable_content(const AppPaths& app, const fs::path& path) {
  for (std::uint8_t kind : kDeletableKinds) {
    Result<fs::path> dir = vault::content_dir(app, kind);
    if (!dir.ok()) continue;
    Result<fs::path> canonical_dir = canonicalize(*dir);
    if (canonical_dir.ok() && strictly_inside(path, *canonical_dir)) return true;
  }
  return false;
}

}  // namespace kavro::audio_editor
