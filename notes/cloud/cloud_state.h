// notes/cloud/cloud_state.h
// What the cloud note sync keeps on disk under <app data>/inspiration-cloud:
// the bound account (active-account.json) and, per account ever bound, a
// folder accounts/<16 hex digits> with cache.json, ops.json, status.json,
// conflicts.json and media.json. Every file is read whole and written whole
// (pretty JSON, sorted keys, no final newline) with the crash-safe write; a
// reader falls back to its default for a missing or damaged file, and a file
// that does not parse is kept aside as "<name>.corrupt-<stamp>" before it is
// replaced (the sync and the note changes mend damaged files before they
// read them: notes/cloud/damaged_state.h). Also the bind, unbind and status
// commands.
// Free functions, no lock of their own: callers that read, change and write
// an account's files hold the sync gate (notes/cloud/sync_gate.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::notes::cloud {

inline constexpr char kLogTarget[] = "kavro_desk::inspiration_cloud";
// The key of a queued operation the push sets aside, its text the reason:
// the service refused the operation for good, or it failed on too many
// passes. The push goes on without it; the note's next change clears it.
inline constexpr char kSetAsideKey[] = "setAside";

// How many deletes made while it was not bound one account's cache keeps.
// It remembers one only for a note it had synced, so a cache holds more
// only when it was written by hand or damaged; reading such a cache keeps
// the first ones in id order. Past the bound a delete is forgotten rather
// than a note dropped: a note forgotten so can come back from the service,
// one dropped is gone from this device.
inline constexpr size_t kMaxUnsentDeletes = 10000;

struct AccountBinding {
  std::string user_id;
  std::string api_base;
  std::string verified_at;
};

struct AccountCache {
  std::vector<Json> records;
  std::vector<Json> tombstones;
  std::string cursor;
  // Notes of the change feed whose record could not be fetched: note id ->
  // {"attempts": passes that failed, "error": the last failure's text,
  // "skipped": true once the feed went on without it}. Kept in cache.json as
  // "fetchFailures" (only while not empty).
  Json fetch_failures = Json::object();
  // Notes deleted here whose delete is still queued: note id -> the version
  // the delete goes against. Kept in cache.json as "localDeletes" (only
  // while not empty), so that a delete still reaches the service when the
  // queue that held it was damaged and set aside. Entries whose note has no
  // queued operation left are dropped at the next commit.
  Json local_deletes = Json::object();
  // Notes the user deleted here while this account was not bound (none, or
  // another account, was): note id -> the `version` the account's copy had
  // then (null when it had none it could read). Nothing is sent for them (an
  // account not bound is not told), so the service still holds them; they
  // are kept so that the change feed does not bring them back at that
  // version or an older one, also when it is pulled again from its start
  // after the note store lost notes (see apply_server_changes). Kept in
  // cache.json as "unsentDeletes" (only while not empty); earlier versions
  // ignore it. At most kMaxUnsentDeletes are kept, and one whose note the
  // note store still holds is withdrawn (notes/cloud/unsent_deletes.h).
  Json unsent_deletes = Json::object();
  // The names of the note store's set-aside copies (store/set_aside.h) the
  // sync has seen. Kept in cache.json as "notesSetAside" (only while not
  // empty). Earlier versions restore the notes when a copy is not named
  // here; this one decides nothing by it (notes/cloud/notes_store_check.h)
  // and keeps it so that they do not restore again what it restored.
  std::set<std::string> notes_set_aside;
  // The count of the note store's set-asides (store::set_aside_count) the
  // sync has seen. Kept in cache.json as "notesSetAsideCount" once known;
  // kept, and deciding nothing, as `notes_set_aside` is. Absent in a cache
  // written before it was kept (or holding no unsigned integer).
  std::optional<std::uint64_t> notes_set_aside_count;
  // In memory only, for one pass: the records the change feed's deletes
  // removed, by note id (see apply_server_changes).
  std::map<std::string, Json> removed_by_feed;
};

// First 8 bytes of SHA-256(user id) as 16 lower-case hex digits.
std::string account_key(std::string_view user_id);

// <app data>/inspiration-cloud, created with its parents.
Result<std::filesystem::path> cloud_root(const AppPaths& app);
// <cloud root>/accounts/<account key>, created with its parents.
Result<std::filesystem::path> account_dir(const AppPaths& app, std::string_view user_id);

// Absent when no account is bound (or the file names no non-empty userId).
Result<std::optional<AccountBinding>> read_binding(const AppPaths& app);
Status write_binding(const AppPaths& app, const AccountBinding& binding);
Status clear_binding(const AppPaths& app);
// The set-aside copy of a damaged binding, which the status names (as
// "damagedCopy") while no account is bound, until the next bind or unbind.
Status note_binding_set_aside(const AppPaths& app, const std::filesystem::path& copy);
Status forget_binding_set_aside(const AppPaths& app);

AccountCache load_cache(const std::filesystem::path& account);
// The cache as cache.json holds it, and back (a value that is no object
// reads as an empty cache).
Json cache_json(const AccountCache& cache);
AccountCache cache_from_json(const Json& value);
Status save_cache(const std::filesystem::path& account, const AccountCache& cache);
// Replaces the first record with the same string `id` in place, or appends.
void upsert_record(AccountCache& cache, const Json& record);
// Remembers note `id` as deleted while the account was not bound, at the
// `version` that `copy` (the account's copy, or the service's answer for
// it) holds: null when it holds none it can read. At the bound, the last
// other one in id order goes.
void remember_unsent_delete(AccountCache& cache, const std::string& id, const Json& copy);

std::vector<Json> load_ops(const std::filesystem::path& account);
Status save_ops(const std::filesystem::path& account, const std::vector<Json>& ops);
std::vector<Json> load_media_manifest(const std::filesystem::path& account);
Status save_media_manifest(const std::filesystem::path& account, const std::vector<Json>& media);
// Sets each key of `patch` (an object) in status.json; other keys stay.
Status save_status(const std::filesystem::path& account, const Json& patch);

// {"bound": false, "paused": false} (with "damagedCopy" after a damaged
// binding was set aside), or the bound account's view.
Result<Json> status_view(const AppPaths& app);

// The commands.
Result<Json> inspiration_cloud_bind(const AppPaths& app, const Clock& clock,
                                    std::string_view user_id, std::string_view api_base);
Status inspiration_cloud_unbind(const AppPaths& app);

}  // namespace kavro::notes::cloud
