// audio/editor_outputs.cpp
#include "audio/editor_outputs.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "base/file_io.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/rfc3339.h"
#include "store/record_store.h"
#include "store/recording_record.h"
#include "store/set_aside.h"
#include "store/vault_config.h"

namespace kavro::audio_editor {
namespace fs = std::filesystem;
namespace {

constexpr char kOutputsLogTarget[] = "kavro_desk::audio_editor";
constexpr std::uint8_t kOutputsKind = 2;
constexpr std::string_view kFinalEnd = ".m4a";
constexpr std::string_view kPartialEnd = ".partial.m4a";
constexpr size_t kIdDigits = 32;
// How long a partial output must have stayed unchanged before a start-up may
// take it for a cut-off job's.
constexpr std::chrono::hours kPartialQuietTime{1};

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An output's name as the editor makes it: "<base>-<32 hex>" followed by
// `end`. Answers the 32 digits.
std::optional<std::string> output_id(std::string_view name, std::string_view end) {
  if (!name.ends_with(end)) return std::nullopt;
  name.remove_suffix(end.size());
  if (name.size() < kIdDigits + 1 || name[name.size() - kIdDigits - 1] != '-') return std::nullopt;
  std::string_view id = name.substr(name.size() - kIdDigits);
  if (!lower_hex(id)) return std::nullopt;
  return std::string(id);
}

// The file names that the records' `sourcePath` end in.
Result<std::set<std::string>> named_files(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(auto records, store::read_store(app, store::kRecordingStore));
  std::set<std::string> names;
  for (const Json& record : *records) {
    const Json* path =
        record.is_object() && record.contains("sourcePath") ? &record.at("sourcePath") : nullptr;
    if (path == nullptr || !path->is_string()) continue;
    Result<fs::path> file = path_from_text(path->get_ref<const std::string&>());
    if (file.ok() && file->has_filename()) names.insert(file->filename().native());
  }
  return names;
}

// The text of the store's copies set aside as damaged: the records in them
// cannot be read, but an output id in their text may still be named there.
Result<std::string> set_aside_text(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path index, store::local_store_path(app, store::kRecordingStore));
  std::string all;
  for (const std::string& copy : store::set_aside_copies(index)) {
    std::ifstream in(index.parent_path() / copy, std::ios::binary);
    if (!in) return os_error(errno);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// Whether an MP4 file is whole: its top-level boxes run to its end and one
// of them is the "moov" box that the tool writes when it finishes. A file
// that a cut-off tool left has none, or ends inside a box.
bool holds_whole_clip(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::error_code ec;
  const std::uint64_t size = fs::file_size(file, ec);
  if (ec) return false;
  bool moov = false;
  for (std::uint64_t at = 0; at < size;) {
    unsigned char head[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(head), 8)) return false;
    std::uint64_t box = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) |
                        (std::uint64_t{head[2]} << 8) | head[3];
    if (box == 1) {  // a 64-bit size follows the type
      if (!in.read(reinterpret_cast<char*>(head + 8), 8)) return false;
      box = 0;
      for (int i = 8; i < 16; ++i) box = (box << 8) | head[i];
    } else if (box == 0) {  // to the end of the file
      box = size - at;
    }
    if (box < 8 || box > size - at) return false;
    if (std::string_view(reinterpret_cast<const char*>(head + 4), 4) == "moov") moov = true;
    at += box;
  }
  return moov;
}

}  // namespace

fs::path partial_path(const fs::path& output) {
  std::string name = output.filename().native();
  if (name.ends_with(kFinalEnd)) name.resize(name.size() - kFinalEnd.size());
  return output.parent_path() / (name + std::string(kPartialEnd));
}

Status give_final_name(const fs::path& output) {
  std::error_code ec;
  fs::rename(partial_path(output), output, ec);
  if (ec) return os_error(ec);
  return Status::Ok();
}

namespace {

// A partial output as this installation found it at a start: its size and
// modification time (as the file system holds it, never compared with this
// clock), and since when (by this clock) it has been found so. A row of the
// store kPartialsSeenStore: {"id": path, "size", "modifiedNs", "seenAt"}.
struct Sighting {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};

std::optional<Sighting> sighting_of(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  return Sighting{static_cast<std::uint64_t>(st.st_size),
                  std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Json sighting_row(const std::string& key, const Sighting& now_seen, const Clock& clock) {
  return Json{{"id", key},
              {"modifiedNs", now_seen.modified_ns},
              {"seenAt", store::now(clock)},
              {"size", now_seen.size}};
}

// When an earlier start found the file as it is now; absent when none did,
// it changed since (its size or time), or the row does not read.
std::optional<std::chrono::system_clock::time_point> unchanged_since(const Json* row,
                                                                     const Sighting& now_seen) {
  if (row == nullptr) return std::nullopt;
  const auto size = row->find("size");
  const auto modified = row->find("modifiedNs");
  if (size == row->end() || !size->is_number_unsigned() ||
      size->get<std::uint64_t>() != now_seen.size || modified == row->end() ||
      !modified->is_number_integer() || modified->get<std::int64_t>() != now_seen.modified_ns) {
    return std::nullopt;
  }
  Result<Rfc3339Time> seen = parse_rfc3339(json_text(*row, "seenAt"));
  if (!seen.ok()) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(seen->instant);
}

}  // namespace

Result<OutputTidy> tidy_outputs_on_launch(const AppPaths& app, const Clock& clock) {
  OutputTidy tidy;
  KAVRO_ASSIGN_OR_RETURN(fs::path dir, vault::content_dir(app, kOutputsKind));
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return tidy;
  KAVRO_ASSIGN_OR_RETURN(std::set<std::string> named, named_files(app));
  KAVRO_ASSIGN_OR_RETURN(std::string aside, set_aside_text(app));
  auto is_named = [&](const std::string& name, const std::string& id) {
    return named.count(name) > 0 || aside.find(id) != std::string::npos;
  };
  KAVRO_ASSIGN_OR_RETURN(fs::path seen_file, store::local_store_path(app, kPartialsSeenStore));
  const std::unique_lock<std::mutex> seen_lock = store::lock_store(seen_file);
  // One that does not read is set aside (and logged): nothing was seen then.
  const std::vector<Json> seen_before =
      store::read_array(seen_file, clock).value_or(std::vector<Json>());
  std::map<std::string, const Json*> seen_rows;
  for (const Json& row : seen_before) seen_rows[json_text(row, "id")] = &row;

  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  if (ec) return os_error(ec);
  const auto now = clock.wall_now();
  // Only partial outputs are ever removed, never a finished ".m4a" that no
  // record of this installation names: with the vault on, this folder is
  // shared by every installation on the vault, so such a file may be another
  // installation's clip, the only audio left of a recording whose audio an
  // edit replaced, or the clip of a record in a store set aside as damaged.
  // Removing it deleted those clips.
  std::vector<Json> seen_now;  // the partials left, as found now
  std::vector<fs::path> given_up;
  for (const fs::path& file : files) {
    const std::string name = file.filename().native();
    std::optional<std::string> id = output_id(name, kPartialEnd);
    if (!id) continue;
    const std::string final_name =
        name.substr(0, name.size() - kPartialEnd.size()) + std::string(kFinalEnd);
    if (is_named(final_name, *id)) {
      // Its record was written, so the tool had finished it; the program
      // ended before the rename. The 32 random digits are this
      // installation's own, so no other one writes under this name. The
      // rename never replaces a file of the final name.
      Result<bool> renamed = rename_if_free(file, dir / final_name);
      if (renamed.ok() && *renamed) tidy.finished.push_back(final_name);
      continue;
    }
    const std::optional<Sighting> found = sighting_of(file);
    if (!found) continue;
    const std::string key = path_to_text(file);
    const auto row = seen_rows.find(key);
    const std::optional<std::chrono::system_clock::time_point> since =
        unchanged_since(row == seen_rows.end() ? nullptr : row->second, *found);
    // Another installation on the same vault may be writing it right now:
    // only one this installation has found unchanged for an hour, by its own
    // clock, is given up. Its modification time says nothing here: it is
    // another machine's clock when another installation writes it (a
    // file-sync tool keeps the writer's times), and a clock hours apart from
    // this one (a dual-boot machine whose hardware clock holds local time)
    // made a file written that very minute look an hour old, so a start
    // removed another installation's clip while its job was writing it.
    // A time later than now (this clock was set back) starts over too.
    if (!since || *since > now) {
      seen_now.push_back(sighting_row(key, *found, clock));
      continue;
    }
    // A partial that holds a whole clip may be another installation's
    // finished output, cut off just before its record gave it its name.
    if (now - *since < kPartialQuietTime || holds_whole_clip(file)) {
      seen_now.push_back(*row->second);
      continue;
    }
    given_up.push_back(file);
  }
  if (Status saved = store::write_array(seen_file, seen_now); !saved.ok()) {
    // Unrecorded, this start's findings are not there at the next one:
    // nothing is given up on findings that may not hold.
    logging::log_warn(kOutputsLogTarget,
                      "Could not record the audio-editor outputs found: " + saved.message());
    given_up.clear();
  }
  for (const fs::path& file : given_up) {
    std::error_code step;
    if (fs::remove(file, step)) tidy.removed.push_back(file.filename().native());
  }
  for (const std::string& name : tidy.removed) {
    logging::log_info(
        kOutputsLogTarget,
        "Removed an audio-editor output that a job left unfinished: " + path_to_text(dir / name));
  }
  for (const std::string& name : tidy.finished) {
    logging::log_info(kOutputsLogTarget, "Gave an interrupted audio-editor output its name: " +
                                             path_to_text(dir / name));
  }
  return tidy;
}

}  // namespace kavro::audio_editor
