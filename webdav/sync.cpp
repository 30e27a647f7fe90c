// webdav/sync.cpp
#include "webdav/sync.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/json_parse.h"
#include "base/time_format.h"
#include "base/log.h"
#include "store/record_store.h"
#include "store/deletion_acts.h"
#include "store/set_aside.h"
#include "store/vault_mirror.h"
#include "webdav/deletion_records.h"
#include "webdav/merge.h"
#include "webdav/sync_base.h"

namespace kavro::webdav {
namespace {

constexpr char kLogTarget[] = "kavro_desk::webdav";

void emit(const WebdavServices& services, const Json& payload) {
  if (services.progress) services.progress(OrderedJson(payload));
}

std::optional<std::string> exported_at(const Json& bundle) {
  if (!bundle.is_object()) return std::nullopt;
  auto it = bundle.find("exportedAt");
  if (it == bundle.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Local records are read again under the store's lock just before they are
// replaced: a to-do saved while the server was being talked to is not lost.
Status write_local(const WebdavServices& services, const SyncedStore& row,
                   const HashMap& read_before, const MergeOutcome& outcome) {
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path path,
                         store::local_store_path(services.paths, row.local_store));
  std::unique_lock lock = store::lock_store(path);
  KAVRO_ASSIGN_OR_RETURN(std::vector<Json> now_local,
                         store::list_store(services.paths, row.local_store));
  if (ids_and_hashes(now_local, row.local_only_fields) != read_before) {
    return FailedPrecondition(std::string("Local ") + row.key +
                              " changed during the WebDAV sync; sync again");
  }
  return store::write_array(path, outcome.merged);
}

// Passes of one sync before it gives up on a folder that other devices keep
// writing; the pauses add up to 35 s at most. Five devices syncing at once
// on Apache, saving, editing and deleting, gave up on none of 3,000 syncs
// (bench/webdav_race_bench.cpp), with 0.1 passes read again a sync.
constexpr int kMaxPasses = 16;
// The longest pause before a pass: the pauses grow from 0.1 s to this.
constexpr int kLongestPauseMs = 3200;

// How long Apache marks a file's version weak after a write. A server that
// refuses a write over a weak version even when the If header names it
// (see WebdavClient::put_text_over) gets that long before the next pass.
constexpr std::chrono::milliseconds kWeakVersionWait{1100};

bool weak(const FileVersion& version) { return version.etag && version.etag->starts_with("W/"); }

// Waits before pass `number` (2 and on): up to 0.1 s before the second, twice
// as long before each later one up to kLongestPauseMs, at a random point in
// the latter half, so that devices refused together do not meet again; at
// least kWeakVersionWait after a refusal over a weak version.
void pause_before_pass(const WebdavServices& services, int number, bool after_weak) {
  static thread_local std::mt19937 random(std::random_device{}());
  const int longest = std::min(100 << std::min(number - 2, 10), kLongestPauseMs);
  auto delay =
      std::chrono::milliseconds(std::uniform_int_distribution<int>(longest / 2, longest)(random));
  if (after_weak) delay += kWeakVersionWait;
  if (services.sleep) {
    services.sleep(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
}

// One sync run, read, merged and written in passes: a pass ends early when
// the server refuses a write because another device changed that file since
// this pass read it, and the next pass reads everything again.
struct SyncPasses {
  const WebdavServices& services;
  const WebdavClient& client;
  FolderIdentity folder;
  const Json& settings_bundle;
  SyncBase base;
  // Counted over the passes: a store's counters once its files are written.
  SyncSummary summary;
  // File name -> the version whose write the server refused last, read
  // again after the pause.
  std::map<std::string, FileVersion> refused;
  // The last refusal named a weak version.
  bool refused_weak = false;
  // Store key -> the user's deletions on this device that the last pass
  // took to the server (their ids were absent from the store it read);
  // cleared from the record beside the store once the sync is done.
  std::map<std::string, store::DeletionActs> acts_taken;
};

// The name a damaged remote file is set aside under, the `number`th free
// one of this second.
std::string set_aside_name(const std::string& name, const Clock& clock, int number) {
  const std::string stamp = format_utc(clock.wall_now(), "%Y%m%d-%H%M%S");
  return name + ".corrupt-" + stamp + (number == 1 ? "" : "-" + std::to_string(number));
}

enum class SetAside { kDone, kGone, kFailed };

// Moves the remote file `name` to a name of its own beside it, never over
// another file (Overwrite: F); the file itself is neither deleted nor
// written over. kGone when it is no longer there (another device set it
// aside first).
SetAside set_aside_remote(const SyncPasses& sync, const std::string& name, std::string& copy,
                          std::string& why) {
  Result<std::string> from = sync.client.url_for({name});
  if (!from.ok()) {
    why = from.error();
    return SetAside::kFailed;
  }
  for (int number = 1; number <= 20; ++number) {
    copy = set_aside_name(name, sync.services.clock, number);
    Result<std::string> to = sync.client.url_for({copy});
    if (!to.ok()) {
      why = to.error();
      return SetAside::kFailed;
    }
    Result<WebdavResponse> moved =
        sync.client.send("MOVE", *from, std::nullopt, {{"Destination", *to}, {"Overwrite", "F"}});
    if (!moved.ok()) {
      why = moved.error();
      return SetAside::kFailed;
    }
    if (moved->status == 201 || moved->status == 204) return SetAside::kDone;
    if (moved->status == 404) return SetAside::kGone;
    if (moved->status != 412) {
      why = "the server answered MOVE with status " + std::to_string(moved->status);
      return SetAside::kFailed;
    }
  }
  why = "every name for a copy is taken";
  return SetAside::kFailed;
}

// The server's record of deletions as this pass reads it.
struct DeletionsRead {
  DeletionRecords records;
  FileVersion version;
  // False when a damaged file could not be set aside: this sync then
  // writes no record over it.
  bool writable = true;
  // Set when the sync should read the folder again.
  bool read_again = false;
  // A damaged file was set aside: a new one is to take its place.
  bool set_aside = false;
};

void add_notice(SyncSummary& summary, const std::string& notice) {
  logging::log_warn(kLogTarget, notice);
  if (std::find(summary.notices.begin(), summary.notices.end(), notice) == summary.notices.end()) {
    summary.notices.push_back(notice);
  }
}

// Reads deletions.json. One that does not read (not JSON of its shape, or
// larger than kMaxDeletionsFileBytes) is set aside on the server, and the
// sync goes on as if there were no record: a damaged file stopped every
// sync of every device for good, and a huge one cost a sync ten times its
// size in memory.
Result<DeletionsRead> read_deletions(SyncPasses& sync) {
  DeletionsRead read;
  Result<RemoteFile> file = sync.client.read_file({kDeletionsFile}, kMaxDeletionsFileBytes);
  std::string reason;
  if (!file.ok()) {
    if (file.status().code() != StatusCode::kFailedPrecondition) return file.status();
    reason = file.error();
  } else if (file->text) {
    Result<DeletionRecords> parsed = DeletionRecords::parse(*file->text);
    if (parsed.ok()) {
      read.records = std::move(parsed).value();
      read.version = file->version;
      return read;
    }
    reason = std::string("Remote ") + kDeletionsFile + " is not valid JSON";
  } else {
    return read;  // none yet
  }
  std::string copy, why;
  switch (set_aside_remote(sync, kDeletionsFile, copy, why)) {
    case SetAside::kGone:
      read.read_again = true;
      return read;
    case SetAside::kDone:
      add_notice(sync.summary, reason + "; it was set aside on the server as " + copy +
                                   ", and this sync went on without its record of deletions");
      read.set_aside = true;
      return read;
    case SetAside::kFailed:
      add_notice(sync.summary, reason + "; it could not be set aside on the server (" + why +
                                   "), so this sync went on without its record of deletions and"
                                   " wrote none");
      read.writable = false;
      return read;
  }
  return read;
}

// One deletion this pass adds to the record.
struct DeletionAdded {
  std::string store;
  std::string id;
  std::string hash;
};

// Writes `text` over `seen`, the version this pass read. The plain upload
// replaced whatever another device had written since the read, unseen: two
// devices syncing at once each lost the other's new to-dos. A server that
// refused a write over a version it answers again after the pause (so
// nothing changed, and a weak mark had time to go: it cannot compare that
// version) gets it without the check, as a server that ignores the check
// takes every write; the record of deletions keeps such a server from
// losing to-dos for good.
Result<WriteOutcome> write_over(SyncPasses& sync, const std::string& name, const std::string& text,
                                const FileVersion& seen) {
  auto before = sync.refused.find(name);
  const bool uncheckable = before != sync.refused.end() && before->second == seen;
  if (uncheckable) {
    logging::log_warn(kLogTarget, "The WebDAV server refused " + name +
                                      " over the version it had just answered; writing it"
                                      " without that check");
  }
  KAVRO_ASSIGN_OR_RETURN(WriteOutcome outcome,
                         sync.client.put_text_over({name}, text, uncheckable ? nullptr : &seen));
  if (outcome == WriteOutcome::kRefused) {
    sync.refused[name] = seen;
    sync.refused_weak = weak(seen);
  }
  return outcome;
}

// True when the sync is done; false when a write was refused.
Result<bool> sync_pass(SyncPasses& sync) {
  const WebdavServices& services = sync.services;
  const WebdavClient& client = sync.client;
  const SyncBase& base = sync.base;
  SyncSummary& summary = sync.summary;
  KAVRO_ASSIGN_OR_RETURN(RemoteFile manifest_file, client.read_file({"manifest.json"}));
  SyncManifest old_manifest;
  if (manifest_file.text) {
    Result<SyncManifest> parsed = parse_manifest(*manifest_file.text);
    if (!parsed.ok()) return Corruption("Remote manifest.json is not valid JSON");
    old_manifest = std::move(parsed).value();
  }
  // Every store is read and merged before anything is written. A device
  // writes the record of deletions before the store files and reads it after
  // them, so a device that finds a record gone from a store file also finds
  // the record of its deletion.
  struct Merged {
    const SyncedStore& row;
    MergeInput input;  // emptied once merged
    MergeOutcome outcome;
    FileVersion remote;
    HashMap local_read;  // the local records read: id -> hash
  };
  std::vector<Merged> merged;
  SyncManifest manifest;
  manifest.schema_version = 1;
  SyncBase new_base;
  const auto& rows = synced_stores();
  for (size_t i = 0; i < rows.size(); ++i) {
    const SyncedStore& row = rows[i];
    MergeInput input;
    input.local_only = row.local_only_fields;
    KAVRO_ASSIGN_OR_RETURN(input.local, store::list_store(services.paths, row.local_store));
    KAVRO_ASSIGN_OR_RETURN(std::filesystem::path store_file,
                           store::local_store_path(services.paths, row.local_store));
    // The user's deletions, read after the records: a deletion is recorded
    // before its record leaves the store, so every record missing from what
    // was read whose deletion the user made is on record here.
    Result<store::DeletionActs> acts = store::read_deletion_acts(store_file, services.clock);
    if (!acts.ok()) {
      logging::log_warn(kLogTarget, std::string("The record of the deletions made in local ") +
                                        row.key + " does not read (" + acts.error() +
                                        "); this sync deletes none of them on the server");
    }
    store::DeletionActs& taken = sync.acts_taken[row.key];
    taken.clear();
    HashMap local_read = ids_and_hashes(input.local, row.local_only_fields);
    for (const auto& [id, at] : acts.ok() ? *acts : store::DeletionActs{}) {
      if (local_read.contains(id)) continue;  // saved again, or its removal never happened
      input.deleted_here.insert(id);
      taken.emplace(id, at);
    }
    if (auto it = base.stores.find(row.key); it != base.stores.end()) input.base = it->second;
    // Kept for earlier versions of this program, which read it; what was set
    // aside no longer decides anything here: only the user's deletions do.
    remember_set_aside(new_base, row.key, store_set_aside(store_file));
    KAVRO_ASSIGN_OR_RETURN(RemoteFile remote_file, client.read_file({row.remote_file}));
    if (remote_file.text) {
      // The server's files are answers from outside: a large one is checked
      // before anything is built from it, so a bad one costs no copy of it.
      Result<Json> remote = parse_json(*remote_file.text);
      if (!remote.ok() || !remote->is_array()) {
        return Corruption(std::string("Remote ") + row.remote_file + " is not valid JSON");
      }
      for (Json& record : remote.value()) input.remote.push_back(std::move(record));
    }
    merged.push_back({row, std::move(input), {}, remote_file.version, std::move(local_read)});
  }
  KAVRO_ASSIGN_OR_RETURN(DeletionsRead deletions_file, read_deletions(sync));
  if (deletions_file.read_again) return false;
  // Each store takes the records of the ids it holds on either side, and the
  // rest of the record goes at once: a sync against a full record of
  // deletions and thousands of to-dos held every copy of both at once,
  // nine and a half times the bytes it read (bench/webdav_sync_bench.cpp).
  for (Merged& entry : merged) {
    std::set<std::string> ids;
    for (const auto& [id, hash] : entry.local_read) ids.insert(id);
    for (const Json& record : entry.input.remote) {
      if (auto id = record.find("id"); id != record.end() && id->is_string()) ids.insert(*id);
    }
    entry.input.recorded_deletions = deletions_file.records.deleted(entry.row.key, ids);
  }
  DeletionRecords& deletions = deletions_file.records;
  deletions = DeletionRecords();
  std::vector<DeletionAdded> added;
  const std::string now = store::now(services.clock);
  for (Merged& entry : merged) {
    entry.outcome = merge_store(entry.input);
    entry.input = MergeInput{};  // done with, as above
    if (entry.outcome.taken_back > 0) {
      logging::log_warn(kLogTarget,
                        "Local " + std::string(entry.row.key) + " lacks " +
                            std::to_string(entry.outcome.taken_back) +
                            " records this device synchronised, and they were not deleted here"
                            " (the store was set aside, removed or replaced): they are taken back"
                            " from the server, and nothing is deleted there");
    }
    if (entry.outcome.restored > 0) {
      logging::log_warn(
          kLogTarget,
          "Remote " + std::string(entry.row.remote_file) + " lacks " +
              std::to_string(entry.outcome.restored) +
              " records this device synchronised, and no deletion of them is recorded: the"
              " answer is older than this device's last write (a cache), or another device"
              " wrote over it. Nothing is taken from it as a deletion; they are uploaded again");
    }
    for (const auto& [id, hash] : entry.outcome.deleted_remote) {
      added.push_back({entry.row.key, id, hash});
    }
  }
  if (!added.empty() && deletions_file.writable) {
    // Read once more just before the write, and this pass's deletions added
    // to what it holds then: on a server that ignores the condition, a
    // record another device wrote since the first read was lost, and with it
    // the deletion it kept.
    KAVRO_ASSIGN_OR_RETURN(DeletionsRead fresh, read_deletions(sync));
    if (fresh.read_again) return false;
    bool changed = false;
    for (const DeletionAdded& deletion : added) {
      changed = fresh.records.add(deletion.store, deletion.id, deletion.hash, now) || changed;
    }
    changed = fresh.records.keep_newest(kMaxDeletionRecords) || changed;
    if (fresh.writable && changed) {
      KAVRO_ASSIGN_OR_RETURN(WriteOutcome written, write_over(sync, kDeletionsFile,
                                                              fresh.records.text(), fresh.version));
      if (written == WriteOutcome::kRefused) return false;
    }
  } else if (deletions_file.set_aside) {
    // A damaged record was set aside: a new one takes its place.
    KAVRO_ASSIGN_OR_RETURN(WriteOutcome written, write_over(sync, kDeletionsFile, deletions.text(),
                                                            deletions_file.version));
    if (written == WriteOutcome::kRefused) return false;
  }

  for (size_t i = 0; i < merged.size(); ++i) {
    const SyncedStore& row = merged[i].row;
    MergeOutcome& outcome = merged[i].outcome;
    if (outcome.remote_changed) {
      KAVRO_ASSIGN_OR_RETURN(
          WriteOutcome written,
          write_over(sync, row.remote_file, compact_sorted(Json(std::move(outcome.stripped))),
                     merged[i].remote));
      if (written == WriteOutcome::kRefused) return false;
    }
    if (outcome.local_changed) {
      KAVRO_RETURN_IF_ERROR(write_local(services, row, merged[i].local_read, outcome));
      if (std::string_view(row.local_store) == "local-todos") {
        // One load and one write of the mirror's index for the whole pull:
        // one per record made a first sync of many to-dos cost their square.
        (void)vault::sync_tasks(services.paths, outcome.pulled_records, services.clock);  // logged
        std::vector<vault::EntryRemoval> removed;
        for (const std::string& id : outcome.deleted_local_ids)
          removed.push_back({id, std::nullopt});
        vault::remove_entries(services.paths, removed, vault::kTasksFolder, services.clock);
      }
    }
    summary.pushed += outcome.pushed;
    summary.pulled += outcome.pulled;
    summary.deletions += outcome.deletions;
    summary.conflicts += outcome.conflicts;
    manifest.stores[row.key] = outcome.hashes;
    new_base.stores[row.key] = std::move(outcome.hashes);
    emit(services,
         Json{{"type", "records"}, {"store", row.key}, {"done", i + 1}, {"total", merged.size()}});
  }

  // Settings: L this device's bundle, B what this device last agreed on, R
  // the server's. B is this device's own record of its last sync, not the
  // manifest's settingsHash: that is the hash of whichever device wrote last,
  // so a device that changed nothing would take another device's newer
  // settings for a change of its own and write its old ones over them.
  const std::optional<std::string> local_hash = settings_hash(sync.settings_bundle);
  const std::optional<std::string>& base_hash = base.settings_hash;
  KAVRO_ASSIGN_OR_RETURN(RemoteFile settings_file, client.read_file({"settings.json"}));
  Json remote_bundle;
  std::optional<std::string> remote_hash;
  if (settings_file.text) {
    Result<Json> parsed = parse_json(*settings_file.text);
    if (!parsed.ok()) return Corruption("Remote settings.json is not valid JSON");
    remote_bundle = std::move(parsed).value();
    remote_hash = settings_hash(remote_bundle);
  }
  const SettingsDecision decision = decide_settings(local_hash, base_hash, remote_hash);
  manifest.settings_exported_at = old_manifest.settings_exported_at;
  Json settings_to_apply;
  if (decision.action == SettingsAction::kPull) {
    if (remote_hash) {
      settings_to_apply = remote_bundle;
      if (auto at = exported_at(remote_bundle)) manifest.settings_exported_at = at;
    }
    manifest.settings_hash = remote_hash;
  } else {
    if (decision.action == SettingsAction::kPush && local_hash) {
      KAVRO_ASSIGN_OR_RETURN(WriteOutcome written,
                             write_over(sync, "settings.json", compact_sorted(sync.settings_bundle),
                                        settings_file.version));
      if (written == WriteOutcome::kRefused) return false;
      manifest.settings_exported_at = exported_at(sync.settings_bundle).value_or("");
    }
    manifest.settings_hash = local_hash;
  }
  if (decision.conflict) ++summary.conflicts;
  summary.settings_to_apply = std::move(settings_to_apply);

  // Written without a condition: this program merges against each
  // device's own base and reads nothing from the manifest but
  // settingsExportedAt, so a manifest written over another loses nothing.
  manifest.updated_at = store::now(services.clock);
  KAVRO_ASSIGN_OR_RETURN(WriteOutcome manifest_written,
                         client.put_text_over({"manifest.json"}, manifest_text(manifest), nullptr));
  if (manifest_written == WriteOutcome::kRefused) return false;  // locked by another upload
  new_base.settings_hash = manifest.settings_hash;
  if (Status saved = save_sync_base(services.paths, sync.folder, new_base); !saved.ok()) {
    return Status(saved.code(), "Could not save the WebDAV sync state: " + saved.message());
  }

  // The user's deletions this sync took to the server are done with; one
  // left by a crash before this point is taken there again, harmlessly.
  for (const auto& entry : sync.acts_taken) {
    const auto& taken = entry.second;
    const SyncedStore& row = *std::find_if(
        rows.begin(), rows.end(), [&entry](const SyncedStore& r) { return r.key == entry.first; });
    KAVRO_ASSIGN_OR_RETURN(std::filesystem::path store_file,
                           store::local_store_path(services.paths, row.local_store));
    if (Status cleared = store::clear_deletion_acts(store_file, taken, services.clock);
        !cleared.ok()) {
      logging::log_warn(kLogTarget, "Could not clear the deletions this sync took to the server"
                                    " from their record: " + cleared.message());
    }
  }

  summary.synced_at = store::now(services.clock);
  emit(services, Json{{"type", "done"},
                      {"pushed", summary.pushed},
                      {"pulled", summary.pulled},
                      {"deletions", summary.deletions},
                      {"conflicts", summary.conflicts}});
  logging::log_info(kLogTarget, "WebDAV sync done: pushed " + std::to_string(summary.pushed) +
                                    ", pulled " + std::to_string(summary.pulled) + ", deletions " +
                                    std::to_string(summary.deletions) + ", conflicts " +
                                    std::to_string(summary.conflicts));
  return true;
}

}  // namespace

OrderedJson to_json(const SyncSummary& summary) {
  OrderedJson json = OrderedJson::object();
  json["pushed"] = summary.pushed;
  json["pulled"] = summary.pulled;
  json["deletions"] = summary.deletions;
  json["conflicts"] = summary.conflicts;
  json["settingsApplied"] = !summary.settings_to_apply.is_null();
  json["settingsToApply"] = OrderedJson(summary.settings_to_apply);
  json["syncedAt"] = summary.synced_at;
  if (!summary.notices.empty()) json["notices"] = summary.notices;
  return json;
}

Result<SyncSummary> run_sync(const WebdavServices& services, const WebdavConfig& config,
                             const Json& settings_bundle) {
  KAVRO_ASSIGN_OR_RETURN(std::string password, stored_password(services.secrets));
  KAVRO_ASSIGN_OR_RETURN(WebdavClient client,
                         WebdavClient::create(config, std::move(password), services.client));
  client.ensure_remote_dirs();
  SyncPasses sync{services, client, folder_identity(config), settings_bundle};
  // The merge base is this installation's own: the shared manifest would
  // make a device that never saw a record read it as deleted there.
  sync.base = load_sync_base(services.paths, sync.folder);
  for (int number = 1;; ++number) {
    KAVRO_ASSIGN_OR_RETURN(bool done, sync_pass(sync));
    if (done) return std::move(sync.summary);
    if (number == kMaxPasses) {
      return Unavailable(
          "Another device kept writing to the WebDAV folder; this sync stopped without deleting"
          " anything. Sync again");
    }
    logging::log_info(
        kLogTarget, "Another device wrote to the WebDAV folder during this sync; reading it again");
    pause_before_pass(services, number + 1, sync.refused_weak);
  }
}

Result<SyncSummary> webdav_sync_now(const WebdavServices& services, const BusyFlag& busy,
                                    const Json& settings_bundle) {
  if (!busy.try_begin()) return FailedPrecondition("A WebDAV sync is already running");
  Result<SyncSummary> result = [&]() -> Result<SyncSummary> {
    struct Release {
      const BusyFlag& busy;
      ~Release() { busy.end(); }
    } release{busy};
    KAVRO_ASSIGN_OR_RETURN(WebdavConfig config,
                           load_webdav_config(services.paths, services.secrets));
    if (!config.enabled) return FailedPrecondition("WebDAV sync is disabled");
    return run_sync(services, config, settings_bundle);
  }();
  if (!result.ok()) return result;
  Result<WebdavConfig> config = load_webdav_config(services.paths, services.secrets);
  if (config.ok()) {
    config->last_sync_at = result->synced_at;
    (void)save_webdav_config(services.paths, *config);
  }
  return result;
}

}  // namespace kavro::webdav
