// notes/cloud/unsent_deletes.cpp
#include "notes/cloud/unsent_deletes.h"

#include <algorithm>
#include <map>
#include <string>
#include <system_error>

#include "base/atomic_file.h"
#include "base/log.h"
#include "notes/cloud/damaged_state.h"
#include "notes/cloud/service_form.h"
#include "notes/cloud/state_commit.h"

namespace kavro::notes::cloud {
namespace fs = std::filesystem;

// Answers false without touching the cache when the note has no string id or the cache's
// unsentDeletes is not an object, so a malformed cache is never changed here.
bool withdraw_unsent_delete(AccountCache& cache, const Json& note) {
  const Json* id_value = member_of(note, "id");
  if (id_value == nullptr || !id_value->is_string() || !cache.unsent_deletes.is_object()) {
    return false;
  }
  const std::string& id = id_value->get_ref<const std::string&>();
  const auto remembered = cache.unsent_deletes.find(id);
  if (remembered == cache.unsent_deletes.end()) return false;
  // The remembered version is read before the erase, because erasing invalidates the iterator it
  // comes from.
  const std::optional<int64_t> version = i64_of(*remembered);
  cache.unsent_deletes.erase(remembered);
  // Any record with the same string id counts as a copy, and then nothing is added; the answer is
  // true either way, since a delete was withdrawn.
  const bool cached = std::any_of(cache.records.begin(), cache.records.end(), [&](const Json& r) {
    const Json* cached_id = member_of(r, "id");
    return cached_id != nullptr && cached_id->is_string() &&
           cached_id->get_ref<const std::string&>() == id;
  });
  if (!cached && note.is_object()) {
    // The copy the delete dropped was the note at the version remembered;
    // without one, a later loss of the store would not count this note
    // among those to bring back.
    Json copy = note;
    copy.erase("serverRecord");
    copy.erase("serverVersion");
    // Example: a remembered version of 3 gives version 3 and "synced"; 0 gives version 0 and
    // "local"; a value i64_of cannot read gives a null version and "local".
    copy["version"] = version ? Json(*version) : Json(nullptr);
    copy["syncState"] = version && *version >= 1 ? "synced" : "local";
    cache.records.push_back(std::move(copy));
  }
  return true;
}

// Does nothing when the cloud root cannot be found.
void withdraw_unsent_deletes_of_held_notes(const AppPaths& app, const std::vector<Json>& notes,
                                           const std::optional<fs::path>& skip) {
  Result<fs::path> root = cloud_root(app);
  if (!root.ok()) return;
  // Keyed by id; emplace keeps the first note when two share an id. The pointers point into
  // `notes`, which outlives the loop.
  std::map<std::string, const Json*> held;
  for (const Json& note : notes) {
    const Json* id = member_of(note, "id");
    if (id != nullptr && id->is_string()) held.emplace(id->get<std::string>(), &note);
  }
  std::error_code ec;
  // With the error_code form, an unreadable accounts folder gives an empty loop instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(*root / "accounts", ec)) {
    const fs::path& account = entry.path();
    std::error_code kind;
    // An entry whose kind cannot be read counts as no directory and is passed over.
    if (!entry.is_directory(kind) || (skip && account == *skip)) continue;
    if (fs::exists(account / kCommitJournal, kind)) continue;
    // Only a cache that names remembered deletes is parsed: a list of the
    // notes reads every account's cache.
    Result<std::optional<std::string>> bytes = read_whole_file(account / "cache.json");
    // A missing cache (no bytes) or an unreadable one is passed over.
    if (!bytes.ok() || !*bytes || (*bytes)->find("\"unsentDeletes\"") == std::string::npos) {
      continue;
    }
    std::optional<Json> value = sound_cache_value(**bytes);
    if (!value) continue;
    const Json* remembered = member_of(*value, "unsentDeletes");
    // The bound is measured on the parsed document before cache_from_json, so an over-long list
    // still leads to a rewrite from the parsed cache below even when no note is withdrawn.
    const bool over_bound = remembered != nullptr && remembered->size() > kMaxUnsentDeletes;
    AccountCache cache = cache_from_json(*value);
    // The parsed document is not used after this, so it is released before the cache is changed
    // and written.
    value.reset();
    std::vector<const Json*> undone;
    for (const auto& item : cache.unsent_deletes.items()) {
      if (auto note = held.find(item.key()); note != held.end()) undone.push_back(note->second);
    }
    if (undone.empty() && !over_bound) continue;
    // Every id in `undone` was just found in the cache, so each call withdraws one delete.
    for (const Json* note : undone) withdraw_unsent_delete(cache, *note);
    // A failed write is only logged; the loop goes on to the next account.
    if (Status saved = save_cache(account, cache); !saved.ok()) {
      logging::log_warn(kLogTarget,
                        "Could not withdraw the remembered deletes of notes the note "
                        "store still holds: " +
                            saved.message());
    } else if (!undone.empty()) {
      // Logged only when deletes were withdrawn; a rewrite for the bound alone stays silent.
      logging::log_warn(kLogTarget, "Withdrew " + std::to_string(undone.size()) +
                                        " remembered deletes of notes the note store still "
                                        "holds (the program stopped before removing them)");
    }
  }
}

}  // namespace kavro::notes::cloud
