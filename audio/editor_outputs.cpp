// audio/editor_outputs.cpp
#include "audio/editor_outputs.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>

#include "base/file_io.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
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
    const Json* path = record.is_object() && record.contains("sourcePath")
                           ? &record.at("sourcePath")
                           : nullptr;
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
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Another installation on the same vault may be writing it right now (its
    // tool keeps changing it): only one left alone for a while is given up.
    if (now - changed < kPartialQuietTime) continue;
    // A partial that holds a whole clip may be another installation's
    // finished output, cut off just before its record gave it its name.
    if (holds_whole_clip(file)) continue;
    std::error_code step;
    if (fs::remove(file, step)) tidy.removed.push_back(name);
  }
  for (const std::string& name : tidy.removed) {
    logging::log_info(
        kOutputsLogTarget,
        "Removed an audio-editor output that a job left unfinished: " + path_to_text(dir / name));
  }
  for (const std::string& name : tidy.finished) {
    logging::log_info(kOutputsLogTarget,
                      "Gave an interrupted audio-editor output its name: " +
                          path_to_text(dir / name));
  }
  return tidy;
}

}  // namespace kavro::audio_editor
