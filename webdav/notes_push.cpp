// webdav/notes_push.cpp
#include "webdav/notes_push.h"

#include <set>

#include "base/json_parse.h"
#include "store/record_store.h"
#include "store/vault_notes_index.h"
#include "webdav/canonical_json.h"
#include "webdav/config.h"
#include "webdav/merge.h"

namespace kavro::webdav {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

const std::string* string_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool name_taken_by_other(const Json& index, const std::string& own_id,
                         const std::string& candidate) {
  for (const auto& [id, entry] : index.items()) {
    if (id == own_id) continue;
    const std::string* name = string_member(entry, "fileName");
    if (name != nullptr && *name == candidate) return true;
  }
  return false;
}

bool is_sanitised_base(const std::string& base) {
  if (base.empty() || base == "." || base == "..") return false;
  if (base.find_first_of("/\\%") != std::string::npos) return false;
  return vault::sanitize_file_base_name(base) == base;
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

std::string resolve_note_file_name(const Json& old_index, const Json& new_index,
                                   const vault::VaultNote& note) {
  const std::string base = vault::sanitize_file_base_name(note.title);
  const std::string candidate = base + ".md";
  if (!name_taken_by_other(old_index, note.file_id, candidate) &&
      !name_taken_by_other(new_index, note.file_id, candidate)) {
    return candidate;
  }
  std::string suffix;
  for (char c : note.file_id) {
    if (suffix.size() == 6) break;
    if (is_ascii_alnum(c)) suffix.push_back(c);
  }
  return base + "-" + suffix + ".md";
}

bool is_own_note_file_name(const std::string& name) {
  if (name.size() <= 3 || !name.ends_with(".md")) return false;
  const std::string stem = name.substr(0, name.size() - 3);
  if (is_sanitised_base(stem)) return true;
  const size_t dash = stem.rfind('-');
  if (dash == std::string::npos || dash + 1 > stem.size() || stem.size() - dash - 1 > 6) {
    return false;
  }
  for (size_t i = dash + 1; i < stem.size(); ++i) {
    if (!is_ascii_alnum(stem[i])) return false;
  }
  return is_sanitised_base(stem.substr(0, dash));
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
    Result<std::string> url = client.url_for({"notes", *name});
    if (!url.ok()) {
      summary.errors.push_back(*name + ": " + url.error());
      continue;
    }
    Result<WebdavResponse> response = client.send("DELETE", *url, std::nullopt, {});
    if (!response.ok()) {
      summary.errors.push_back(*name + ": " + response.error());
    } else if ((response->status >= 200 && response->status <= 299) || response->status == 404) {
      ++summary.removed;
    } else {
      summary.errors.push_back(*name + ": Delete failed with status " +
                               std::to_string(response->status));
    }
    kept.insert(*name);  // one request per name, even when two entries held it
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
