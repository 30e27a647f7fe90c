// notes/note_commands.cpp
#include "notes/note_commands.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/uuid.h"
#include "notes/cloud/local_changes.h"
#include "notes/note_record.h"
#include "store/record_store.h"
#include "store/unicode_space.h"
#include "store/vault_mirror.h"
#include "store/vault_mirror_markdown.h"

namespace kavro::notes {
namespace {

namespace fs = std::filesystem;

constexpr char kAudioFile[] = "audio.wav";
constexpr char kCapturePrefix[] = "capture-";

// A JSON integer that fits a signed 64-bit number.
std::optional<int64_t> as_i64(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const uint64_t u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return value->get<int64_t>();
}

std::string trimmed_string(const Json* value) {
  if (value == nullptr || !value->is_string()) return "";
  return std::string(store::trim_space(value->get_ref<const std::string&>()));
}

bool begins_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The extension of a picked or pending file name: after the last dot (none
// when the name has none or only a leading one), lower-cased, 1 to 128 safe
// characters; else "img".
std::string pending_extension(const fs::path& source) {
  const std::string name = source.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "img";
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 128) return "img";
  for (char& c : ext) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return "img";
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

Status create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec);
  return Status::Ok();
}

// Whether the pending clip lies in a capture folder directly inside the
// notes content folder (links followed): only then is it moved and its
// folder removed.
std::optional<fs::path> capture_folder_of(const fs::path& pending, const fs::path& content) {
  std::error_code ec;
  const fs::path real = fs::canonical(pending, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  const fs::path folder = real.parent_path();
  if (!begins_with(folder.filename().string(), kCapturePrefix)) return std::nullopt;
  const fs::path real_content = fs::canonical(content, ec);
  if (ec || folder.parent_path() != real_content) return std::nullopt;
  return folder;
}

Status take_pending_audio(const fs::path& pending, const fs::path& target,
                          const fs::path& content) {
  std::error_code ec;
  if (std::optional<fs::path> capture = capture_folder_of(pending, content)) {
    fs::rename(pending, target, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(pending, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return os_error(ec);
      fs::remove(pending, ec);
    }
    fs::remove_all(*capture, ec);
    return Status::Ok();
  }
  // Any other file is the caller's: copied, left in place.
  fs::copy_file(pending, target, fs::copy_options::none, ec);
  if (ec) return os_error(ec);
  return Status::Ok();
}

Status take_pending_image(const fs::path& source, const fs::path& target, const fs::path& staging) {
  std::error_code ec;
  if (lies_inside(source, staging)) {
    fs::rename(source, target, ec);
    if (ec) return os_error(ec);
    return Status::Ok();
  }
  fs::copy_file(source, target, fs::copy_options::none, ec);
  if (ec) return os_error(ec);
  return Status::Ok();
}

// The name of a pending image: `img-<n>.<ext>` from n = `first` on, the
// first that neither the new list nor the stored note names and whose file,
// when the folder has one, may be taken over. A file is taken over only while
// the picture's source is gone: it is then the picture an earlier attempt of
// this save moved in before the save failed (`exists`: nothing is to be
// moved). Taking the counted name whatever it holds would drop the new
// picture, and list in its place a kept image a second time, an image this
// save removes, or a stray file: the new picture would be lost.
struct ImageName {
  std::string name;
  bool exists = false;
};
ImageName free_image_name(size_t first, const std::string& ext, const std::set<std::string>& used,
                          const std::set<std::string>& stored_names, const fs::path& media,
                          const fs::path& source) {
  std::error_code ec;
  const bool source_there = fs::exists(fs::symlink_status(source, ec));
  for (size_t n = first;; ++n) {
    std::string name = "img-" + std::to_string(n) + "." + ext;
    if (used.count(name) != 0 || stored_names.count(name) != 0) continue;
    const bool exists = fs::exists(fs::symlink_status(media / name, ec));
    if (!exists || !source_there) return {std::move(name), exists};
  }
}

// Removes the `img-` files of the folder that the list no longer names.
void remove_unlisted_images(const fs::path& media, const std::set<std::string>& listed) {
  std::error_code ec;
  fs::directory_iterator it(media, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (begins_with(name, "img-") && listed.count(name) == 0) doomed.push_back(it->path());
  }
  for (const fs::path& p : doomed) fs::remove(p, ec);
}

}  // namespace

Result<Json> inspiration_list(const AppPaths& app) {
  // A change a crash interrupted is finished before the notes are shown, and
  // a delete on record for a note shown here did not happen.
  KAVRO_ASSIGN_OR_RETURN(std::vector<Json> records, cloud::list_notes(app));
  Json out = Json::array();
  for (Json& r : records) out.push_back(std::move(r));
  return out;
}

Result<Json> save_inspiration(const AppPaths& app, const Clock& clock, const Json& input) {
  // 1-2: the input.
  if (!input.is_object()) return InvalidArgument("Inspiration must be an object");
  const std::string text = trimmed_string(json_member(input, "text"));
  std::optional<std::string> pending_audio;
  if (const Json* p = json_member(input, "pendingAudioPath");
      p && p->is_string() && !p->get_ref<const std::string&>().empty()) {
    pending_audio = p->get<std::string>();
  }
  std::vector<Json> pending_images;
  if (const Json* p = json_member(input, "pendingImages"); p && p->is_array()) {
    for (const Json& image : *p) pending_images.push_back(image);
  }
  const Json* images = json_member(input, "images");
  const bool has_image_list = images != nullptr && images->is_array();
  std::vector<std::string> image_files;
  if (has_image_list) {
    for (const Json& entry : *images) {
      const Json* file = json_member(entry, "file");
      if (file == nullptr || !file->is_string()) continue;
      // Every name becomes a path in the media folder and the mirror.
      if (!vault::is_safe_attachment_name(file->get_ref<const std::string&>())) {
        return InvalidArgument("Invalid image file name");
      }
      image_files.push_back(file->get<std::string>());
    }
  }

  // 3: the stored note. From here to the stored change no sync commit and
  // no other save runs, so what is read stays what is replaced.
  KAVRO_ASSIGN_OR_RETURN(std::unique_lock<std::mutex> gate, cloud::lock_note_changes(app));
  std::string id = trimmed_string(json_member(input, "id"));
  std::optional<Json> stored;
  if (!id.empty()) {
    KAVRO_RETURN_IF_ERROR(checked_folder_name(id).status());
    KAVRO_ASSIGN_OR_RETURN(stored, store::get_store_value(app, kNotesStore, id));
  }

  // 4-6: something to save, the id, the folder name, the time.
  if (!pending_audio && pending_images.empty() && !stored && image_files.empty() && text.empty()) {
    return InvalidArgument("Inspiration text, image or audio is required");
  }
  if (id.empty()) id = std::string(kIdPrefix) + new_uuid_v4();
  KAVRO_ASSIGN_OR_RETURN(const std::string folder, checked_folder_name(id));
  const std::string stamp = store::now(clock);

  // 7: the record.
  Json record;
  if (!stored) {
    record = Json::object();
    record["id"] = id;
    record["text"] = text;
    const Json* tags = json_member(input, "tags");
    record["tags"] = tags ? *tags : Json::array();
    record["createdAt"] = stamp;
    record["updatedAt"] = stamp;
    record["transcriptStatus"] = "none";
  } else if (!stored->is_object()) {
    return FailedPrecondition("Stored record must be an object");
  } else {
    record = *stored;
    record["text"] = text;
    record["updatedAt"] = stamp;
    if (const Json* tags = json_member(input, "tags")) record["tags"] = *tags;
    if (const Json* s = json_member(input, "sensitivity");
        s && s->is_string() && !s->get_ref<const std::string&>().empty()) {
      record["sensitivity"] = *s;
    }
    if (const Json* a = json_member(input, "aiContextEnabled"); a && a->is_boolean()) {
      record["aiContextEnabled"] = *a;
    }
    if (std::optional<int64_t> v = as_i64(json_member(input, "version"))) record["version"] = *v;
  }

  // 8: the media folder, when media come in.
  const bool touches_media = pending_audio || !pending_images.empty() || has_image_list;
  fs::path content;
  if (touches_media) {
    KAVRO_ASSIGN_OR_RETURN(content, notes_content_dir(app));
  }
  const fs::path media = content / folder;
  if (pending_audio || !pending_images.empty()) KAVRO_RETURN_IF_ERROR(create_folder(media));

  // 9: the voice clip; a note's recording is never replaced.
  const Json* audio = json_member(record, "audio");
  if (pending_audio && !(audio && audio->is_object())) {
    const fs::path target = media / kAudioFile;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) {
      KAVRO_ASSIGN_OR_RETURN(const fs::path source, path_from_text(*pending_audio));
      KAVRO_RETURN_IF_ERROR(take_pending_audio(source, target, content));
    }
    Json entry = Json::object();
    entry["file"] = kAudioFile;
    entry["durationMs"] = as_i64(json_member(input, "pendingAudioDurationMs")).value_or(0);
    record["audio"] = std::move(entry);
  }

  // 10: the images.
  std::optional<std::set<std::string>> listed;
  if (has_image_list || !pending_images.empty()) {
    if (!pending_images.empty()) KAVRO_RETURN_IF_ERROR(create_folder(media));
    Json list = Json::array();
    std::set<std::string> used;
    const Json* kept = stored ? json_member(*stored, "images") : nullptr;
    std::set<std::string> stored_names;
    if (kept && kept->is_array()) {
      for (const Json& old : *kept) {
        const Json* file = json_member(old, "file");
        if (file && file->is_string()) stored_names.insert(file->get_ref<const std::string&>());
      }
    }
    for (const std::string& name : image_files) {
      Json entry = Json::object({{"file", name}});
      if (kept && kept->is_array()) {
        for (const Json& old : *kept) {
          const Json* file = json_member(old, "file");
          if (file && file->is_string() && file->get_ref<const std::string&>() == name) {
            entry = old;
            break;
          }
        }
      }
      list.push_back(std::move(entry));
      used.insert(name);
    }
    KAVRO_ASSIGN_OR_RETURN(const fs::path data, store::app_data_dir(app));
    const fs::path staging = data / "inspirations" / "staging";
    for (const Json& pending : pending_images) {
      const Json* source_text = json_member(pending, "sourcePath");
      if (source_text == nullptr || !source_text->is_string() ||
          source_text->get_ref<const std::string&>().empty())
        continue;
      KAVRO_ASSIGN_OR_RETURN(const fs::path source,
                             path_from_text(source_text->get_ref<const std::string&>()));
      const ImageName image = free_image_name(list.size() + 1, pending_extension(source), used,
                                              stored_names, media, source);
      const std::string& name = image.name;
      if (!image.exists) KAVRO_RETURN_IF_ERROR(take_pending_image(source, media / name, staging));
      Json entry = Json::object({{"file", name}});
      if (std::optional<int64_t> w = as_i64(json_member(pending, "width"))) entry["width"] = *w;
      if (std::optional<int64_t> h = as_i64(json_member(pending, "height"))) entry["height"] = *h;
      list.push_back(std::move(entry));
      used.insert(name);
    }
    if (has_image_list) listed = used;
    record["images"] = std::move(list);
  }

  // 11-14: the note and its queued change in one commit (the note is never
  // stored without the change that takes it to the service), then unlisted
  // images go and the mirror follows.
  KAVRO_ASSIGN_OR_RETURN(Json saved, cloud::store_note_change(app, clock, record));
  gate.unlock();
  if (listed) remove_unlisted_images(media, *listed);
  // The note is stored and queued: its journal file, a copy, never fails the
  // save (the page keeps its input after an error, so a retry would store
  // the note a second time). A file that could not be written is logged and
  // answered beside the record as "mirrorWarning" for the page to show.
  std::optional<vault::MirrorFailure> unwritten = vault::sync_journal(app, saved, clock);
  return vault::saved_answer(std::move(saved), unwritten);
}

Status inspiration_delete(const AppPaths& app, const Clock& clock, std::string_view id) {
  KAVRO_ASSIGN_OR_RETURN(std::unique_lock<std::mutex> gate, cloud::lock_note_changes(app));
  // An id that names no folder of its own loses only its record.
  Result<std::string> folder = checked_folder_name(id);
  if (folder.ok()) {
    KAVRO_ASSIGN_OR_RETURN(const fs::path content, notes_content_dir(app));
    const fs::path media = content / *folder;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(media, ec)) &&
        (!lies_inside(media, content) || fs::is_symlink(fs::symlink_status(media, ec)))) {
      return FailedPrecondition("refusing to delete a path outside the notes folder");
    }
  }
  // The record and its queued delete in one commit; the media folder and the
  // mirror go with it.
  KAVRO_RETURN_IF_ERROR(cloud::store_note_delete(app, clock, id));
  if (folder.ok()) {
    vault::remove_entry(app, id, vault::kJournalFolder, *folder);
    KAVRO_ASSIGN_OR_RETURN(const fs::path content, notes_content_dir(app));
    const fs::path media = content / *folder;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(media, ec))) {
      fs::remove_all(media, ec);
      if (ec) return os_error(ec);
    }
  }
  return Status::Ok();
}

Result<Json> inspiration_audio_url(const AppPaths& app, std::string_view id) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> note, store::get_store_value(app, kNotesStore, id));
  if (!note) return Json(nullptr);
  return Json(media_url(id));
}

Result<Json> inspiration_image_url(const AppPaths& app, std::string_view id,
                                   std::string_view file) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> note, store::get_store_value(app, kNotesStore, id));
  if (!note) return Json(nullptr);
  return Json(media_url(std::string(id) + "/" + std::string(file)));
}

}  // namespace kavro::notes
