// notes/cloud/cloud_state.cpp
#include "notes/cloud/cloud_state.h"

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "base/atomic_file.h"
#include "base/hashing.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/time_format.h"
#include "base/url.h"
#include "notes/cloud/service_form.h"
#include "store/json_text.h"
#include "store/record_store.h"
#include "store/set_aside.h"
#include "store/unicode_space.h"

namespace kavro::notes::cloud {
namespace fs = std::filesystem;
namespace {

// The binding sits directly under cloud_root, not in an account folder, because it decides which
// account folder the rest of the state is read from.
constexpr char kBindingFile[] = "active-account.json";
// Names the set-aside copy of a damaged binding until the next bind or
// unbind: {"copy": "<file name>"}.
constexpr char kBindingNoticeFile[] = "binding-set-aside.json";
constexpr char kRequiredMessage[] = "userId and apiBase are required";
constexpr char kHttpsMessage[] = "apiBase must use https (plain http only on a loopback address)";

// The file's JSON value; absent when it is missing, unreadable or not JSON.
std::optional<Json> read_state_file(const fs::path& path) {
  // A missing file and a read error both end as absent here, so callers cannot tell an unreadable
  // file from one that was never written.
  Result<std::optional<std::string>> bytes = read_whole_file(path);
  if (!bytes.ok() || !*bytes) return std::nullopt;
  Result<Json> parsed = store::parse_json_text(**bytes);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

// Keeps a file that does not parse aside before it is replaced, so that a
// hand-edited or damaged queue can still be looked at.
void keep_damaged_aside(const fs::path& path) {
  Result<std::optional<std::string>> bytes = read_whole_file(path);
  if (!bytes.ok() || !*bytes) return;
  if (store::parse_json_text(**bytes).ok()) return;
  // The copy keeps the original name and adds ".corrupt-" plus the local time as YYYYMMDD-HHMMSS,
  // so a damaged ops.json lands beside it as ops.json.corrupt-<stamp>.
  const fs::path aside =
      path.parent_path() / (path.filename().string() + ".corrupt-" +
                            format_local(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S"));
  std::error_code ec;
  // If the rename fails, only a warning is logged and the caller goes on to overwrite the file, so
  // the damaged bytes are lost in that case.
  fs::rename(path, aside, ec);
  if (ec) {
    logging::log_warn(kLogTarget, "Could not keep the damaged " + path.filename().string() +
                                      " aside: " + os_error(ec).message());
  } else {
    logging::log_warn(kLogTarget, "Kept the damaged " + path.filename().string() + " aside as " +
                                      aside.filename().string());
  }
}

Status write_state_file(const fs::path& path, const Json& value) {
  const std::string text = store::pretty_json(value);
  // The damaged file has to be moved away before atomic_write replaces it; after the replacement
  // its bytes would be gone. A file that parses is simply overwritten.
  keep_damaged_aside(path);
  return atomic_write(path, text);
}

std::vector<Json> read_array_file(const fs::path& path) {
  std::optional<Json> value = read_state_file(path);
  // A damaged or non-array file reads as an empty list, so a broken ops.json looks like no pending
  // operations until the next save sets it aside.
  if (!value || !value->is_array()) return {};
  return value->get<std::vector<Json>>();
}

Json array_of(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const Json& item : items) out.push_back(item);
  return out;
}

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

// The folder name is the first 16 hex digits (64 bits) of the user id's SHA-256. The same id
// always maps to the same folder, and the raw id never appears in a path.
std::string account_key(std::string_view user_id) { return sha256_hex(user_id).substr(0, 16); }

Result<fs::path> cloud_root(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(const fs::path data, store::app_data_dir(app));
  const fs::path root = data / "inspiration-cloud";
  std::error_code ec;
  // The folder is created on every call, so later writes can assume it exists. An error here fails
  // every caller that needs the root.
  fs::create_directories(root, ec);
  if (ec) return os_error(ec);
  return root;
}

Result<fs::path> account_dir(const AppPaths& app, std::string_view user_id) {
  KAVRO_ASSIGN_OR_RETURN(const fs::path root, cloud_root(app));
  const fs::path dir = root / "accounts" / account_key(user_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec);
  return dir;
}

Result<std::optional<AccountBinding>> read_binding(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(const fs::path root, cloud_root(app));
  // A binding that is missing, damaged or not an object reads as unbound, not as an error.
  std::optional<Json> value = read_state_file(root / kBindingFile);
  if (!value || !value->is_object()) return std::optional<AccountBinding>();
  const auto text = [&](const char* key) -> std::string {
    auto it = value->find(key);
    return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  AccountBinding binding{text("userId"), text("apiBase"), text("verifiedAt")};
  // The user id is the only required member. A missing apiBase or verifiedAt becomes an empty
  // string, but an empty userId means no binding.
  if (binding.user_id.empty()) return std::optional<AccountBinding>();
  return std::optional<AccountBinding>(std::move(binding));
}

Status write_binding(const AppPaths& app, const AccountBinding& binding) {
  KAVRO_ASSIGN_OR_RETURN(const fs::path root, cloud_root(app));
  return write_state_file(root / kBindingFile, Json{{"userId", binding.user_id},
                                                    {"apiBase", binding.api_base},
                                                    {"verifiedAt", binding.verified_at}});
}

Status clear_binding(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(const fs::path root, cloud_root(app));
  const fs::path file = root / kBindingFile;
  std::error_code ec;
  // Because symlink_status is used, a dangling symlink still counts as present and gets removed. A
  // missing file is a success, so unbinding twice is harmless.
  if (!fs::exists(fs::symlink_status(file, ec))) return Status::Ok();
  fs::remove(file, ec);
  if (ec) return os_error(ec);
  return Status::Ok();
}

Status note_binding_set_aside(const AppPaths& app, const fs::path& copy) {
  KAVRO_ASSIGN_OR_RETURN(const fs::path root, cloud_root(app));
  // Only the file name is stored. status_view joins it back onto cloud_root, so the copy is
  // expected to sit in that folder.
  return write_state_file(root / kBindingNoticeFile, Json{{"copy", copy.filename().string()}});
}

Status forget_binding_set_aside(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(const fs::path root, cloud_root(app));
  std::error_code ec;
  // fs::remove with an error_code reports no error for a missing file, so forgetting a notice that
  // was never written succeeds.
  fs::remove(root / kBindingNoticeFile, ec);
  if (ec) return os_error(ec);
  return Status::Ok();
}

AccountCache load_cache(const fs::path& account) {
  std::optional<Json> value = read_state_file(account / "cache.json");
  // A missing or unparsable cache.json starts from an empty cache. The damaged file is set aside
  // only when save_cache next writes.
  if (!value) return AccountCache{};
  return cache_from_json(*value);
}

Json cache_json(const AccountCache& cache) {
  // The four core keys are always written. The optional maps and the set-aside members are left
  // out when empty, so an untouched cache never gains them.
  Json out{{"cursor", cache.cursor},
           {"records", array_of(cache.records)},
           {"schemaVersion", 1},
           {"tombstones", array_of(cache.tombstones)}};
  if (cache.fetch_failures.is_object() && !cache.fetch_failures.empty()) {
    out["fetchFailures"] = cache.fetch_failures;
  }
  if (cache.local_deletes.is_object() && !cache.local_deletes.empty()) {
    out["localDeletes"] = cache.local_deletes;
  }
  if (cache.unsent_deletes.is_object() && !cache.unsent_deletes.empty()) {
    out["unsentDeletes"] = cache.unsent_deletes;
  }
  if (!cache.notes_set_aside.empty()) out["notesSetAside"] = cache.notes_set_aside;
  if (cache.notes_set_aside_count) out["notesSetAsideCount"] = *cache.notes_set_aside_count;
  return out;
}

AccountCache cache_from_json(const Json& value) {
  AccountCache cache;
  if (!value.is_object()) return cache;
  // Each member is checked on its own. A member of the wrong type keeps its default without
  // discarding the rest, so one bad field does not empty the cache.
  if (auto it = value.find("records"); it != value.end() && it->is_array()) {
    cache.records = it->get<std::vector<Json>>();
  }
  if (auto it = value.find("tombstones"); it != value.end() && it->is_array()) {
    cache.tombstones = it->get<std::vector<Json>>();
  }
  if (auto it = value.find("cursor"); it != value.end() && it->is_string()) {
    cache.cursor = it->get<std::string>();
  }
  if (auto it = value.find("fetchFailures"); it != value.end() && it->is_object()) {
    cache.fetch_failures = *it;
  }
  if (auto it = value.find("localDeletes"); it != value.end() && it->is_object()) {
    cache.local_deletes = *it;
  }
  if (auto it = value.find("unsentDeletes"); it != value.end() && it->is_object()) {
    // Past the bound the first ones in id order are kept, and the next
    // write leaves the others out: 200,000 made up in a cache.json made
    // each note save read, copy and write them all (seconds and hundreds of
    // MB per save).
    if (it->size() <= kMaxUnsentDeletes) {
      cache.unsent_deletes = *it;
    } else {
      // The loop walks the object in its own key order and stops at kMaxUnsentDeletes, so only
      // that many are copied however many were stored.
      for (const auto& [id, version] : it->items()) {
        if (cache.unsent_deletes.size() == kMaxUnsentDeletes) break;
        cache.unsent_deletes[id] = version;
      }
    }
  }
  if (auto it = value.find("notesSetAside"); it != value.end() && it->is_array()) {
    for (const Json& name : *it) {
      if (name.is_string()) cache.notes_set_aside.insert(name.get<std::string>());
    }
  }
  // Only an unsigned integer is accepted, so a negative or fractional count is ignored and the
  // optional stays empty.
  if (auto it = value.find("notesSetAsideCount"); it != value.end() && it->is_number_unsigned()) {
    cache.notes_set_aside_count = it->get<std::uint64_t>();
  }
  return cache;
}

Status save_cache(const fs::path& account, const AccountCache& cache) {
  return write_state_file(account / "cache.json", cache_json(cache));
}

void upsert_record(AccountCache& cache, const Json& record) {
  const Json* id = record.is_object() && record.contains("id") ? &record["id"] : nullptr;
  // A record without a string id gets the key "", so it replaces a cached record whose id is the
  // empty string; otherwise it is appended.
  const std::string key = id != nullptr && id->is_string() ? id->get<std::string>() : "";
  for (Json& cached : cache.records) {
    if (cached.is_object() && cached.contains("id") && cached["id"].is_string() &&
        cached["id"].get_ref<const std::string&>() == key) {
      cached = record;
      return;
    }
  }
  cache.records.push_back(record);
}

void remember_unsent_delete(AccountCache& cache, const std::string& id, const Json& copy) {
  const Json* version = member_of(copy, "version");
  // A missing or non-integer version is stored as null rather than skipped, so the id is still
  // remembered as an unsent delete.
  const std::optional<int64_t> v = version != nullptr ? i64_of(*version) : std::nullopt;
  if (!cache.unsent_deletes.is_object()) cache.unsent_deletes = Json::object();
  Json& deletes = cache.unsent_deletes;
  // When the map is full and the id is new, the entry last in the object's order is dropped to
  // make room. Updating an id already present never evicts anything.
  if (!deletes.contains(id) && deletes.size() >= kMaxUnsentDeletes) {
    deletes.erase(std::prev(deletes.end()));
  }
  deletes[id] = v ? Json(*v) : Json(nullptr);
}

std::vector<Json> load_ops(const fs::path& account) {
  return read_array_file(account / "ops.json");
}

Status save_ops(const fs::path& account, const std::vector<Json>& ops) {
  return write_state_file(account / "ops.json", array_of(ops));
}

std::vector<Json> load_media_manifest(const fs::path& account) {
  return read_array_file(account / "media.json");
}

Status save_media_manifest(const fs::path& account, const std::vector<Json>& media) {
  return write_state_file(account / "media.json", array_of(media));
}

Status save_status(const fs::path& account, const Json& patch) {
  const fs::path file = account / "status.json";
  std::optional<Json> value = read_state_file(file);
  // The patch is merged shallowly over what is stored. For example, {"lastError": null} clears
  // that key and keeps lastSyncAt and paused. A non-object status.json is replaced by the patch
  // alone.
  Json status = value && value->is_object() ? *value : Json::object();
  if (patch.is_object()) {
    for (const auto& [key, item] : patch.items()) status[key] = item;
  }
  return write_state_file(file, status);
}

Result<Json> status_view(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<AccountBinding> binding, read_binding(app));
  if (!binding) {
    Json view{{"bound", false}, {"paused", false}};
    // Differs from answering only these two keys: a binding set aside as
    // damaged turned the note sync off, and with no word of it the page
    // showed an account that was never bound while the notes stopped
    // reaching the service. The copy is named until the next bind or
    // unbind, as the WebDAV and vault settings name theirs.
    KAVRO_ASSIGN_OR_RETURN(const fs::path root, cloud_root(app));
    // The notice is shown only while unbound. Both a new bind and an unbind delete it, so it never
    // outlives the binding it was about.
    if (std::optional<Json> notice = read_state_file(root / kBindingNoticeFile)) {
      const Json* copy = member_of(*notice, "copy");
      if (copy != nullptr && copy->is_string() && !copy->get_ref<const std::string&>().empty()) {
        view[store::kDamagedCopyMember] = path_to_text(root / copy->get<std::string>());
      }
    }
    return view;
  }
  KAVRO_ASSIGN_OR_RETURN(const fs::path account, account_dir(app, binding->user_id));
  const AccountCache cache = load_cache(account);
  const std::vector<Json> ops = load_ops(account);
  const std::vector<Json> conflicts = read_array_file(account / "conflicts.json");
  std::optional<Json> status = read_state_file(account / "status.json");
  // A status.json that is not an object is ignored, so stored() falls back on every key instead of
  // reading members of an array.
  if (status && !status->is_object()) status.reset();
  const auto stored = [&](const char* key, Json fallback) -> Json {
    if (status && status->contains(key)) return (*status)[key];
    return fallback;
  };
  Json states = Json::object();
  size_t conflicted = 0;
  for (const Json& record : cache.records) {
    if (!record.is_object() || !record.contains("id") || !record["id"].is_string()) continue;
    auto state = record.find("syncState");
    // A record without syncState is reported as "local". Records without a string id are left out
    // of the map entirely.
    states[record["id"].get<std::string>()] = state != record.end() ? *state : Json("local");
    // The conflict total adds these marked records to the length of conflicts.json; for example, 2
    // entries there and 1 marked record give 3.
    if (state != record.end() && state->is_string() && *state == "conflict") ++conflicted;
  }
  // Notes the feed went on without: each id with the failure that made it so.
  Json problems = Json::array();
  for (const auto& [id, failure] : cache.fetch_failures.items()) {
    // Only failures flagged "skipped" are listed. Failures the feed will still retry stay out of
    // syncProblems.
    if (failure.is_object() && failure.value("skipped", false)) {
      problems.push_back(Json{{"id", id}, {"error", failure.value("error", "")}});
    }
  }
  // Operations the push went on without: each note with the service's reason.
  for (const Json& op : ops) {
    // These set-aside operations also stay in ops, so pendingOps still counts them.
    const Json* reason = op.is_object() ? member_of(op, kSetAsideKey) : nullptr;
    const Json* id = op.is_object() ? member_of(op, "entityId") : nullptr;
    if (reason != nullptr && reason->is_string() && id != nullptr && id->is_string()) {
      problems.push_back(Json{{"id", *id}, {"error", *reason}});
    }
  }
  // conflicts.json is only ever read; the records the sync marked as
  // conflicting are where conflicts really show.
  Json view{{"bound", true},
            {"userId", binding->user_id},
            {"apiBase", binding->api_base},
            {"cursor", cache.cursor},
            {"pendingOps", ops.size()},
            {"conflicts", conflicts.size() + conflicted},
            {"lastSyncAt", stored("lastSyncAt", nullptr)},
            {"lastError", stored("lastError", nullptr)},
            {"paused", stored("paused", false)},
            {"recordStates", std::move(states)}};
  // The member appears only when there is at least one problem, so its absence means nothing was
  // skipped.
  if (!problems.empty()) view["syncProblems"] = std::move(problems);
  return view;
}

Result<Json> inspiration_cloud_bind(const AppPaths& app, const Clock& clock,
                                    std::string_view user_id, std::string_view api_base) {
  const std::string_view user = store::trim_space(user_id);
  std::string base(store::trim_space(api_base));
  // The check comes after trimming, so a value of only spaces counts as missing.
  if (user.empty() || base.empty()) return InvalidArgument(kRequiredMessage);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The token and the notes travel to this address: only https leaves the
  // machine.
  Result<Url> url = parse_url(base);
  if (!url.ok() || url->host.empty() ||
      !(url->scheme == "https" || (url->scheme == "http" && is_loopback_host(url->host)))) {
    return InvalidArgument(kHttpsMessage);
  }
  // The binding is written first. A failure in any later step returns an error with the new
  // binding already in place.
  KAVRO_RETURN_IF_ERROR(write_binding(app, {std::string(user), base, store::now(clock)}));
  // The notice is cleared only after the new binding is on disk, so status_view no longer shows
  // the old set-aside copy.
  KAVRO_RETURN_IF_ERROR(forget_binding_set_aside(app));
  // The account folder is created now so that status_view and the sync find it. Only its status is
  // kept; the path itself is not used here.
  KAVRO_RETURN_IF_ERROR(account_dir(app, user).status());
  return status_view(app);
}

Status inspiration_cloud_unbind(const AppPaths& app) {
  // The binding goes first. If its removal fails, the notice is kept and the error is returned.
  KAVRO_RETURN_IF_ERROR(clear_binding(app));
  return forget_binding_set_aside(app);
}

}  // namespace kavro::notes::cloud
