// notes/cloud/damaged_state.cpp
#include "notes/cloud/damaged_state.h"

#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/path_text.h"
#include "notes/cloud/local_changes.h"
#include "notes/cloud/service_form.h"
#include "notes/cloud/state_commit.h"
#include "store/json_text.h"
#include "store/record_store.h"
#include "store/set_aside.h"

namespace kavro::notes::cloud {
namespace fs = std::filesystem;
namespace {

enum class Shape { kArray, kObject };

// A state file as read: its value when it is sound, or why it is damaged.
// Missing and unreadable files are neither (they read as absent).
struct StateRead {
  std::optional<Json> value;
  std::optional<std::string> damage;
};

const char* type_name(const Json& value) {
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  if (value.is_string()) return "a string";
  if (value.is_number()) return "a number";
  if (value.is_boolean()) return "a boolean";
  return "null";
}

StateRead read_state_text(const std::string& text, Shape shape) {
  StateRead read;
  if (text.empty()) {
    read.damage = "empty file";
  } else if (!is_valid_utf8(text)) {
    read.damage = "not valid UTF-8";
  } else if (Result<Json> parsed = store::parse_json_text(text); !parsed.ok()) {
    read.damage = "not JSON: " + parsed.status().message();
  } else if (shape == Shape::kArray && !parsed->is_array()) {
    read.damage = std::string("expected an array, found ") + type_name(*parsed);
  } else if (shape == Shape::kObject && !parsed->is_object()) {
    read.damage = std::string("expected an object, found ") + type_name(*parsed);
  } else {
    read.value = std::move(parsed).value();
  }
  return read;
}

StateRead read_state(const fs::path& path, Shape shape) {
  Result<std::optional<std::string>> bytes = read_whole_file(path);
  if (!bytes.ok() || !*bytes) return StateRead{};
  return read_state_text(**bytes, shape);
}

// A member of the wrong type in an object the program writes, or absent.
std::optional<std::string> wrong_member(const Json& object, const char* key,
                                        bool (Json::*is)() const noexcept) {
  const Json* value = member_of(object, key);
  if (value == nullptr || (value->*is)()) return std::nullopt;
  return std::string(key) + " is " + type_name(*value);
}

// Why a cache.json that parsed is damaged (a member of the wrong type), or
// none.
std::optional<std::string> cache_damage(const Json& value) {
  for (const auto& wrong : {wrong_member(value, "records", &Json::is_array),
                            wrong_member(value, "tombstones", &Json::is_array),
                            wrong_member(value, "cursor", &Json::is_string),
                            wrong_member(value, "fetchFailures", &Json::is_object),
                            wrong_member(value, "localDeletes", &Json::is_object),
                            wrong_member(value, "unsentDeletes", &Json::is_object),
                            wrong_member(value, "notesSetAside", &Json::is_array)}) {
    if (wrong) return wrong;
  }
  return std::nullopt;
}

// Moves a damaged file aside under a name of its own and logs it; answers
// the copy, or none when the move failed.
std::optional<fs::path> set_aside(const fs::path& path, const std::string& reason,
                                  const Clock& clock) {
  const std::string name = path.filename().string();
  Result<fs::path> aside = store::set_aside(path, clock);
  if (!aside.ok()) {
    logging::log_warn(kLogTarget, "The note sync's " + name + " is damaged (" + reason +
                                      ") and could not be set aside: " + aside.error());
    return std::nullopt;
  }
  logging::log_warn(kLogTarget, "Set aside the damaged note sync file " + name + " (" + reason +
                                    ") as " + aside->filename().string());
  return *aside;
}

bool has_operation(const std::vector<Json>& ops, const std::string& id) {
  for (const Json& op : ops) {
    const Json* entity = member_of(op, "entityId");
    if (entity != nullptr && entity->is_string() && entity->get_ref<const std::string&>() == id)
      return true;
  }
  return false;
}

const Json* cached_record(const AccountCache& cache, const std::string& id) {
  for (const Json& record : cache.records) {
    const Json* value = member_of(record, "id");
    if (value != nullptr && value->is_string() && value->get_ref<const std::string&>() == id)
      return &record;
  }
  return nullptr;
}

// The cache from the notes: each note the service knows (a version from 1)
// or that has a queued operation, as the local save would cache it.
void rebuild_cache(AccountCache& cache, const std::vector<Json>& notes,
                   const std::vector<Json>& ops) {
  for (const Json& note : notes) {
    const Json* id = member_of(note, "id");
    if (!note.is_object() || id == nullptr || !id->is_string()) continue;
    const bool pending = has_operation(ops, id->get<std::string>());
    const Json* version = member_of(note, "version");
    const std::optional<int64_t> known = version != nullptr ? i64_of(*version) : std::nullopt;
    if (!pending && !(known && *known >= 1)) continue;
    Json cached = note;
    if (!cached.contains("version")) cached["version"] = 0;
    if (pending) {
      if (text_of(cached, "syncState") != "conflict") cached["syncState"] = "local";
    } else if (!member_of(cached, "syncState") || !cached["syncState"].is_string()) {
      cached["syncState"] = "synced";
    }
    upsert_record(cache, cached);
  }
}

// Queues again what the queue that was lost held: the number of changes.
size_t requeue_changes(AccountCache& cache, std::vector<Json>& ops, const std::vector<Json>& notes,
                       std::string_view now) {
  size_t queued = 0;
  std::set<std::string> local;
  for (const Json& note : notes) {
    const Json* id_value = member_of(note, "id");
    if (!note.is_object() || id_value == nullptr || !id_value->is_string()) continue;
    const std::string id = id_value->get<std::string>();
    local.insert(id);
    if (has_operation(ops, id)) continue;
    // A note the cache never had was never queued for this account.
    const Json* cached = cached_record(cache, id);
    if (cached == nullptr) continue;
    const std::string state = text_of(*cached, "syncState");
    // A conflict waits for the note's next save, as it did.
    if (state == "conflict") continue;
    if (state != "local" && without_sync_fields(*cached) == without_sync_fields(note)) continue;
    Json changed = note;
    if (const Json* version = member_of(*cached, "version")) {
      changed["version"] = *version;
    } else {
      changed.erase("version");
    }
    fold_local_save(cache, ops, changed, now);
    ++queued;
  }
  for (const auto& [id, version] : cache.local_deletes.items()) {
    if (local.count(id) != 0 || has_operation(ops, id)) continue;
    enqueue_local_change(ops, "delete", Json{{"id", id}, {"version", version}}, now);
    ++queued;
  }
  return queued;
}

}  // namespace

bool sound_operation(const Json& op) {
  if (!op.is_object()) return false;
  for (const char* key : {"operationId", "entityId", "kind"}) {
    const Json* value = member_of(op, key);
    if (value == nullptr || !value->is_string()) return false;
  }
  const std::string kind = text_of(op, "kind");
  if (kind != "create" && kind != "update" && kind != "delete") return false;
  if (const Json* base = member_of(op, "baseVersion"); base != nullptr && !base->is_null()) {
    if (!i64_of(*base)) return false;
  }
  for (const char* key : {"attempts", "failedPasses"}) {
    if (const Json* count = member_of(op, key); count != nullptr && !i64_of(*count)) return false;
  }
  if (wrong_member(op, "payload", &Json::is_object) ||
      wrong_member(op, "sent", &Json::is_boolean) || wrong_member(op, "then", &Json::is_string) ||
      wrong_member(op, kSetAsideKey, &Json::is_string)) {
    return false;
  }
  return true;
}

Result<AccountState> load_account_state(const AppPaths& app, const fs::path& account,
                                        const Clock& clock) {
  KAVRO_RETURN_IF_ERROR(finish_interrupted_commit(app, account));
  for (const auto& [file, shape] :
       {std::pair{"status.json", Shape::kObject}, std::pair{"media.json", Shape::kArray}}) {
    StateRead read = read_state(account / file, shape);
    if (read.damage) set_aside(account / file, *read.damage, clock);
  }

  AccountState state;
  // Differs from reading a damaged queue as empty: the changes it held (an
  // edit, a delete, a new note) then never reached the service, and an
  // entry of the wrong form stopped every push with pendingOps never
  // falling. Both are queued again from the notes and the cache.
  bool requeue = false;
  StateRead ops = read_state(account / "ops.json", Shape::kArray);
  if (ops.damage) {
    set_aside(account / "ops.json", *ops.damage, clock);
    requeue = true;
  } else if (ops.value) {
    size_t dropped = 0;
    for (Json& op : *ops.value) {
      if (sound_operation(op)) {
        state.ops.push_back(std::move(op));
      } else {
        ++dropped;
      }
    }
    if (dropped > 0) {
      logging::log_warn(kLogTarget, "Dropped " + std::to_string(dropped) +
                                        " queued operations of the wrong form from ops.json");
      requeue = true;
    }
  }

  // Differs from reading a damaged cache as empty: the change feed, pulled
  // again from its start, then replaced each note with the service's copy,
  // which carries no audio and no images, and a note the queue pushed never
  // took its version. The cache is built again from the notes instead.
  bool rebuild = false;
  StateRead cache = read_state(account / "cache.json", Shape::kObject);
  if (cache.value && !cache.damage) cache.damage = cache_damage(*cache.value);
  if (cache.damage) {
    set_aside(account / "cache.json", *cache.damage, clock);
    rebuild = true;
  } else if (cache.value) {
    state.cache = cache_from_json(*cache.value);
  }
  if (!requeue && !rebuild) return state;

  // What the damaged files held is made again from the notes.
  std::vector<Json> notes;
  Result<fs::path> store_path = store::local_store_path(app, kNotesStore);
  Status notes_read = store_path.status();
  if (store_path.ok()) {
    std::unique_lock<std::mutex> lock = store::lock_store(*store_path);
    Result<std::vector<Json>> read = store::read_array(*store_path, clock);
    if (read.ok()) {
      notes = std::move(read).value();
    } else {
      notes_read = read.status();
    }
  }
  if (!notes_read.ok()) {
    logging::log_warn(kLogTarget, "Could not read the notes to mend the note sync's files: " +
                                      notes_read.message());
  }
  if (rebuild) {
    rebuild_cache(state.cache, notes, state.ops);
    logging::log_info(kLogTarget, "Built the note sync cache again from " +
                                      std::to_string(state.cache.records.size()) + " notes");
  }
  if (requeue) {
    const size_t queued = requeue_changes(state.cache, state.ops, notes, store::now(clock));
    logging::log_info(kLogTarget, "Queued " + std::to_string(queued) +
                                      " note changes again from the notes and the cache");
  }
  KAVRO_RETURN_IF_ERROR(commit_account_change(app, account, state.cache, state.ops, NotesChange{}));
  return state;
}

std::optional<Json> sound_cache_value(const std::string& text) {
  StateRead read = read_state_text(text, Shape::kObject);
  if (!read.value || read.damage || cache_damage(*read.value)) return std::nullopt;
  return std::move(read.value);
}

Status set_aside_damaged_binding(const AppPaths& app, const Clock& clock) {
  KAVRO_ASSIGN_OR_RETURN(const fs::path root, cloud_root(app));
  const fs::path path = root / "active-account.json";
  StateRead read = read_state(path, Shape::kObject);
  if (read.value) {
    const Json* user = member_of(*read.value, "userId");
    if (user == nullptr || !user->is_string() || user->get_ref<const std::string&>().empty()) {
      read.damage = "no userId";
    } else if (auto wrong = wrong_member(*read.value, "apiBase", &Json::is_string)) {
      read.damage = *wrong;
    } else if (auto other = wrong_member(*read.value, "verifiedAt", &Json::is_string)) {
      read.damage = *other;
    }
  }
  if (!read.damage) return Status::Ok();
  if (std::optional<fs::path> copy = set_aside(path, *read.damage, clock)) {
    return note_binding_set_aside(app, *copy);
  }
  return Status::Ok();
}

}  // namespace kavro::notes::cloud
