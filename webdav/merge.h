// webdav/merge.h
// The record merge of the WebDAV sync: record hashes, the table of
// synchronised stores, the remote manifest, and the three-way merge that
// decides record by record, against the hashes both sides last agreed on,
// which side changed and what each side must hold afterwards.
// Pure computation on JSON values; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace kavro::webdav {

using HashMap = std::map<std::string, std::string>;  // record id -> record hash

// One synchronised store.
struct SyncedStore {
  const char* key;          // in the manifest's "stores" and progress events
  const char* local_store;  // the local record store
  const char* remote_file;  // in the remote folder
  std::vector<std::string> local_only_fields;
};
const std::vector<SyncedStore>& synced_stores();

// Whether a row takes part in the merge: an object with a string `id`. The
// sync keeps every other row, on either side, where it is and as it is.
bool has_string_id(const Json& record);

std::string record_hash(const Json& record, const std::vector<std::string>& local_only);
Json strip_fields(const Json& value, const std::vector<std::string>& fields);
HashMap ids_and_hashes(const std::vector<Json>& records,
                       const std::vector<std::string>& local_only);
Json with_preserved_fields(const Json& incoming, const Json& local,
                           const std::vector<std::string>& fields);
// A copy without the top-level `exportedAt`.
Json settings_core(const Json& bundle);
// The hash of a settings bundle; absent when the bundle is empty (not an
// object, or an object without members).
std::optional<std::string> settings_hash(const Json& bundle);

// What one sync does with the settings bundle, from the hashes of this
// device's bundle (L), of the bundle last agreed on (B) and of the server's
// (R); absent hashes count as equal to each other.
enum class SettingsAction { kNothing, kPull, kPush };
struct SettingsDecision {
  SettingsAction action = SettingsAction::kNothing;
  bool conflict = false;
  friend bool operator==(const SettingsDecision&, const SettingsDecision&) = default;
};
SettingsDecision decide_settings(const std::optional<std::string>& local,
                                 const std::optional<std::string>& base,
                                 const std::optional<std::string>& remote);

struct MergeInput {
  std::vector<Json> local;
  std::vector<Json> remote;
  HashMap base;
  std::vector<std::string> local_only;
  // Records some device deleted (webdav/deletion_records.h): id -> hash of
  // the version deleted.
  HashMap recorded_deletions;
  // The ids the user deleted on this device since it last synced
  // (store/deletion_acts.h).
  std::set<std::string> deleted_here;
  // Records this device wrote to the server without hearing that the
  // server took them: id -> hash written. Where the server's copy is at that
  // hash, it is the hash both sides agreed on, whatever `base` says.
  HashMap written;
};

struct MergeOutcome {
  std::vector<Json> merged;    // what the local store holds afterwards
  std::vector<Json> stripped;  // what the remote file holds afterwards
  HashMap hashes;              // the store's new entry
  uint64_t pushed = 0;
  uint64_t pulled = 0;
  uint64_t deletions = 0;
  uint64_t conflicts = 0;
  bool local_changed = false;
  bool remote_changed = false;
  // Records the local store took from the server, and ids it dropped because
  // the other side deleted them (for the vault mirror).
  std::vector<Json> pulled_records;
  std::vector<std::string> deleted_local_ids;
  // Records deleted on this device and removed from the server here: id ->
  // hash of the version removed, for the record of deletions.
  HashMap deleted_remote;
  // Records this device had synchronised, unchanged here, that the server
  // lacked with no deletion recorded: uploaded again (counted as pushed).
  uint64_t restored = 0;
  // Records this device had synchronised that it lacks with no deletion
  // made here: taken back from the server (counted as pulled).
  uint64_t taken_back = 0;
};

// The three-way merge, with two departures from the plain table, each for a
// deletion only where someone made one:
//  - a record this device synchronised and still holds unchanged, which the
//    server lacks, counts as deleted elsewhere only when `recorded_deletions`
//    holds a deletion of its id (of any version: ids are never used again);
//    otherwise it is uploaded again. A server copy at a version recorded as
//    deleted counts as absent;
//  - a record this device lacks is deleted on the server only when its id is
//    in `deleted_here` and the server copy is the one this device last agreed
//    on; otherwise it is taken back.
// The base hash of a record is `written`'s where the server copy is at it.
MergeOutcome merge_store(const MergeInput& input);

// The remote manifest.json.
struct SyncManifest {
  uint32_t schema_version = 0;
  std::map<std::string, HashMap> stores;
  std::optional<std::string> settings_hash;
  std::optional<std::string> settings_exported_at;
  std::optional<std::string> updated_at;
};
// Fails (with no text of its own) unless `text` is a JSON object with an
// unsigned schemaVersion and an object of objects of strings as stores.
Result<SyncManifest> parse_manifest(const std::string& text);
// Compact, members in their fixed order.
std::string manifest_text(const SyncManifest& manifest);

// Compact text with sorted members (the remote record and settings files).
std::string compact_sorted(const Json& value);

}  // namespace kavro::webdav
