// webdav/notes_push.cpp
#include "webdav/notes_push.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/ascii_text.h"
#include "base/json_parse.h"
#include "store/record_store.h"
#include "store/vault_notes_index.h"
#include "webdav/canonical_json.h"
#include "webdav/config.h"
#include "webdav/merge.h"

namespace kavro::webdav {
namespace {

const std::string* string_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The key under which the index keeps a note's earlier file that a push
// could not delete while the note's own key names its new file.
std::string leftover_key(const std::string& file_id, const std::string& name) {
  return file_id + ":" + name;
}

// True when `key` is leftover_key(file_id, name).
bool is_leftover_key(std::string_view key, std::string_view file_id, std::string_view name) {
  return key.size() == file_id.size() + 1 + name.size() && key.starts_with(file_id) &&
         key[file_id.size()] == ':' && key.ends_with(name);
}

// True when an entry of `index` other than the note's own gives `name`. A
// leftover of the note itself (an earlier name whose file is still there)
// is its own.
bool taken_by_other(const Json& index, const std::string& file_id, const std::string& name) {
  for (const auto& [id, entry] : index.items()) {
    const std::string* held = string_member(entry, "fileName");
    if (held != nullptr && *held == name && id != file_id && !is_leftover_key(id, file_id, name)) {
      return true;
    }
  }
  return false;
}

// True for a file-name base the title cleaning gives for some title. A base
// the cleaning keeps as it is, or one ending in a full stop: the cleaning
// removes trailing full stops only before its last trim, so "abc. ." gives
// "abc.", and the shortest title that gives such a base is the base and " .".
bool is_clean_base(std::string_view base) {
  const std::string text(base);
  return vault::sanitize_file_base_name(text) == text ||
         vault::sanitize_file_base_name(text + " .") == text;
}

bool is_id_letters(std::string_view s) {
  return s.size() <= 6 && std::all_of(s.begin(), s.end(), is_ascii_alnum);
}

bool is_copy_number(std::string_view s) {
  return !s.empty() && s.front() != '0' &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes "-<tail>" from the end of `stem` when the tail passes `fits`.
template <typename Fits>
bool strip_tail(std::string_view& stem, Fits fits) {
  const size_t dash = stem.rfind('-');
  if (dash == std::string_view::npos || !fits(stem.substr(dash + 1))) return false;
  stem = stem.substr(0, dash);
  return true;
}

// DELETE of a note's file; a file the server does not have (404) is gone too.
Status delete_note_file(const WebdavClient& client, const std::string& name) {
  KAVRO_ASSIGN_OR_RETURN(std::string url, client.url_for({"notes", name}));
  KAVRO_ASSIGN_OR_RETURN(WebdavResponse response, client.send("DELETE", url, std::nullopt, {}));
  if ((response.status >= 200 && response.status <= 299) || response.status == 404) {
    return Status::Ok();
  }
  return Error("Delete failed with status " + std::to_string(response.status));
}

}  // namespace

OrderedJson to_json(const WebdavBatchSummary& summary) {
  OrderedJson json = OrderedJson::object();
  json["written"] = summary.written;
  json["failed"] = summary.failed;
  json["removed"] = summary.removed;
  json["errors"] = summary.errors;
  return json;
}

Json parse_notes_index(const std::optional<std::string>& text) {
  if (!text) return Json::object();
  Result<Json> json = parse_json(*text);
  if (!json.ok() || !json->is_object()) return Json::object();
  return std::move(json).value();
}

// Two notes of one title in one push get two files, and so does a third
// note of a title whose suffixed name is taken too: sending both to one
// name would leave only the second on the server, the first note's index
// entry naming a file that holds another note. With note ids that all begin
// "inspiration:", every suffix is "inspir", so a third note of a title
// always met that; a further copy gets a number.
std::string resolve_note_file_name(const Json& old_index, const Json& new_index,
                                   const vault::VaultNote& note) {
  const std::string base = vault::sanitize_file_base_name(note.title);
  const auto taken = [&](const std::string& name) {
    return taken_by_other(old_index, note.file_id, name) ||
           taken_by_other(new_index, note.file_id, name);
  };
  std::string name = base + ".md";
  if (!taken(name)) return name;
  std::string letters;
  for (char c : note.file_id) {
    if (letters.size() == 6) break;
    if (is_ascii_alnum(c)) letters.push_back(c);
  }
  const std::string stem = base + "-" + letters;
  name = stem + ".md";
  for (int copy = 2; taken(name); ++copy) {
    name = stem + "-" + std::to_string(copy) + ".md";
  }
  return name;
}

bool is_own_note_file_name(const std::string& name) {
  if (!name.ends_with(".md")) return false;
  const std::string_view stem = std::string_view(name).substr(0, name.size() - 3);
  if (is_clean_base(stem)) return true;
  std::string_view base = stem;
  if (strip_tail(base, is_id_letters) && is_clean_base(base)) return true;
  base = stem;
  return strip_tail(base, is_copy_number) && strip_tail(base, is_id_letters) && is_clean_base(base);
}

Result<WebdavBatchSummary> put_notes_impl(const WebdavServices& services,
                                          const std::vector<vault::VaultNote>& notes) {
  KAVRO_ASSIGN_OR_RETURN(WebdavConfig config, load_webdav_config(services.paths, services.secrets));
  if (!config.enabled) return FailedPrecondition("WebDAV sync is disabled");
  KAVRO_ASSIGN_OR_RETURN(std::string password, stored_password(services.secrets));
  KAVRO_ASSIGN_OR_RETURN(WebdavClient client,
                         WebdavClient::create(config, std::move(password), services.client));
  client.ensure_remote_dirs();
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> index_text,
                         client.get_text({"notes", "index.json"}));
  const Json old_index = parse_notes_index(index_text);
  Json new_index = Json::object();
  WebdavBatchSummary summary;

  for (size_t i = 0; i < notes.size(); ++i) {
    const vault::VaultNote& note = notes[i];
    const std::string name = resolve_note_file_name(old_index, new_index, note);
    const std::string hash = sha256_hex(note.markdown);
    const Json* old_entry = nullptr;
    if (auto it = old_index.find(note.file_id); it != old_index.end()) old_entry = &*it;
    const std::string* old_hash = old_entry ? string_member(*old_entry, "hash") : nullptr;
    const std::string* old_name = old_entry ? string_member(*old_entry, "fileName") : nullptr;
    if (old_hash != nullptr && old_name != nullptr && *old_hash == hash && *old_name == name) {
      new_index[note.file_id] = *old_entry;
    } else if (Status put = client.put_text({"notes", name}, note.markdown); put.ok()) {
      new_index[note.file_id] = Json{{"fileName", name},
                                     {"title", note.title},
                                     {"hash", hash},
                                     {"pushedAt", store::now(services.clock)}};
      ++summary.written;
    } else {
      ++summary.failed;
      summary.errors.push_back(note.title + ": " + put.message());
      if (old_entry != nullptr) new_index[note.file_id] = *old_entry;
    }
    if (services.progress) {
      services.progress(OrderedJson(
          Json{{"type", "note"}, {"title", note.title}, {"done", i + 1}, {"total", notes.size()}}));
    }
  }

  std::set<std::string> kept;
  for (const auto& [id, entry] : new_index.items()) {
    if (const std::string* name = string_member(entry, "fileName")) kept.insert(*name);
  }
  for (const auto& [id, entry] : old_index.items()) {
    const std::string* name = string_member(entry, "fileName");
    if (name == nullptr || kept.contains(*name)) continue;
    // The index lives on the server and anyone with access can edit it: only
    // names this program writes are deleted.
    if (!is_own_note_file_name(*name)) continue;
    if (Status gone = delete_note_file(client, *name); gone.ok()) {
      ++summary.removed;
    } else {
      summary.errors.push_back(*name + ": " + gone.message());
      // Dropping the entry would leave the file on the server for good: no
      // later push would know it. It stays in the index until a push deletes
      // it, under its note's id unless that now names the note's new file.
      new_index[new_index.contains(id) ? leftover_key(id, *name) : id] = entry;
    }
  }

  KAVRO_RETURN_IF_ERROR(client.put_text({"notes", "index.json"}, compact_sorted(new_index)));
  if (services.progress) {
    services.progress(OrderedJson(Json{{"type", "notes-done"},
                                       {"written", summary.written},
                                       {"failed", summary.failed},
                                       {"removed", summary.removed}}));
  }
  return summary;
}

}  // namespace kavro::webdav
