// webdav/sync.cpp
#include "webdav/sync.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/json_parse.h"
#include "base/log.h"
#include "store/record_store.h"
#include "store/deletion_acts.h"
#include "store/set_aside.h"
#include "store/vault_mirror.h"
#include "webdav/canonical_json.h"
#include "webdav/deletion_records.h"
#include "webdav/merge.h"
#include "webdav/sync_base.h"
#include "webdav/sync_pass_state.h"

namespace kavro::webdav::sync_detail {
namespace {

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
// The rows without a string id there (not objects, or objects whose `id` is
// missing or not a string) take no part in the merge, and stay in the store
// as they are, after the merged records: replaced by the merged list alone,
// they were lost, and a store damaged into such rows lost all of them.
Status write_local(const WebdavServices& services, const SyncedStore& row,
                   const HashMap& read_before, const MergeOutcome& outcome) {
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path path,
                         store::local_store_path(services.paths, row.local_store));
  std::unique_lock lock = store::lock_store(path);
  KAVRO_ASSIGN_OR_RETURN(std::vector<Json> now_local, store::read_array(path, services.clock));
  if (ids_and_hashes(now_local, row.local_only_fields) != read_before) {
    return Unavailable(std::string("Local ") + row.key + " changed during the WebDAV sync");
  }
  std::vector<Json> rows = outcome.merged;
  for (Json& kept : now_local) {
    if (!has_string_id(kept)) rows.push_back(std::move(kept));
  }
  return store::write_array(path, rows);
}

// Passes of one sync before it gives up on a folder that other devices keep
// writing; the pauses add up to 35 s at most. Five devices syncing at once
// on Apache, saving, editing and deleting, gave up on none of 3,000 syncs
// (bench/webdav_race_bench.cpp), with 0.1 passes read again a sync.
constexpr int kMaxPasses = 16;
// The longest pause before a pass: the pauses grow from 0.1 s to this.
constexpr int kLongestPauseMs = 3200;
// However slow the passes themselves (reading and merging the folder again
// each time), no pass after the second starts once this long has gone by
// since the sync began, nor a pause that would end later, nor one that
// would if it took as long as the pass before it: a sync facing a locked
// file gave up after 30 to 84 s where the pauses alone came to 35 s.
// It bounds the trying again only, checked between passes, never the work
// of a pass: counted over the whole sync with its requests, it failed every
// sync with a server that answers each request 7 s late (and one answering
// in 5 s whenever a sync had more to write), though it answered every one,
// and the first sync of 6,000 to-dos on a busy machine, whose time went to
// storing them. What ends a request is its own limit (ClientOptions), and
// the first request that meets it ends the sync (run_sync). A refused write
// is always tried again once, however long the first pass took: given up
// at once, a slow server's one refusal failed the sync.
constexpr std::chrono::seconds kLongestSync{45};

// How long Apache marks a file's version weak after a write. A server that
// refuses a write over a weak version even when the If header names it
// (see WebdavClient::put_text_over) gets that long before the next pass.
constexpr std::chrono::milliseconds kWeakVersionWait{1100};

bool weak(const FileVersion& version) { return version.etag && version.etag->starts_with("W/"); }

// Whether two reads saw one version of a file: Apache gives a version's tag
// marked weak for the second after its write, and unmarked after.
bool same_version(const FileVersion& a, const FileVersion& b) {
  auto strong = [](const std::optional<std::string>& etag) {
    return etag && etag->starts_with("W/") ? std::optional<std::string>(etag->substr(2)) : etag;
  };
  return a.exists == b.exists && strong(a.etag) == strong(b.etag);
}

// The wait before pass `number` (2 and on): up to 0.1 s before the second,
// twice as long before each later one up to kLongestPauseMs, at a random
// point in the latter half, so that devices refused together do not meet
// again; at least kWeakVersionWait after a refusal over a weak version.
std::chrono::milliseconds pause_before_pass(int number, bool after_weak) {
  static thread_local std::mt19937 random(std::random_device{}());
  const int longest = std::min(100 << std::min(number - 2, 10), kLongestPauseMs);
  auto delay =
      std::chrono::milliseconds(std::uniform_int_distribution<int>(longest / 2, longest)(random));
  if (after_weak) delay += kWeakVersionWait;
  return delay;
}

void pause(const WebdavServices& services, std::chrono::milliseconds delay) {
  if (services.sleep) {
    services.sleep(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
}

// the first (doubled before each next): rclone (with or without its cache)
// and the npm webdav-server answer a read with the part of a file another
// client is still writing, and the whole file a moment later.
constexpr int kRereads = 3;
constexpr std::chrono::milliseconds kFirstRereadPause{150};

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string to_dos(size_t n) { return std::to_string(n) + (n == 1 ? " to-do" : " to-dos"); }

}  // namespace

// Reads `name` and hands its text to `parse`, which answers whether it took
// it. Text that does not parse is read again (see kRereads); only a text
// that stays so counts as not parsed. A file of nothing but white space
// reads as absent, its version kept for the write over it: nginx creates an
// empty file when a client locks a name not there yet (clients lock before
// they put a new file), and a touch through a mount makes one. None holds a
// record; read as damaged, it stopped every sync of every device for good.
// A read whose answer was cut short (kUnavailable) is read again the same
// way: the same servers also end a read early while another client
// rewrites the file ("transfer closed with N bytes remaining to read"),
// which failed the whole sync. No other failure is: a time-out, a refused
// connection or a refusal of the credentials stays what it is when asked
// again, and asking again only held the sync and counted failed logins.
Result<RemoteRead> read_remote(SyncPasses& sync, const std::string& name,
                               const std::function<bool(std::string&& text)>& parse,
                               uint64_t max_bytes) {
  for (int reread = 0;; ++reread) {
    Result<RemoteFile> got = sync.client.read_file({name}, max_bytes);
    if (!got.ok()) {
      if (got.status().code() != StatusCode::kUnavailable || reread == kRereads) {
        return got.status();
      }
      logging::log_info(kLogTarget,
                        "Reading remote " + name + " failed (" + got.error() + "); reading it again");
      pause(sync.services, kFirstRereadPause * (1 << reread));
      continue;
    }
    RemoteFile file = std::move(got).value();
    if (auto refused = sync.refused.find(name);
        refused != sync.refused.end() && !same_version(refused->second, file.version)) {
      sync.others_wrote = true;
    }
    RemoteRead read;
    read.version = file.version;
    read.present = file.text && !blank(*file.text);
    if (!read.present) return read;
    read.parsed = parse(std::move(*file.text));
    if (read.parsed || reread == kRereads) return read;
    logging::log_info(kLogTarget, "Remote " + name + " does not parse; reading it again");
    pause(sync.services, kFirstRereadPause * (1 << reread));
  }
}

std::string not_valid_json(const std::string& name) {
  return "Remote " + name + " is not valid JSON";
}

void add_notice(SyncSummary& summary, const std::string& notice) {
  logging::log_warn(kLogTarget, notice);
  if (std::find(summary.notices.begin(), summary.notices.end(), notice) == summary.notices.end()) {
    summary.notices.push_back(notice);
  }
}

// Writes `text` over `seen`, the version this pass read. The plain upload
// replaced whatever another device had written since the read, unseen: two
// devices syncing at once each lost the other's new to-dos. A server that
// refused a write over a version it answers again after the pause (so
// nothing changed, and a weak mark had time to go: it cannot compare that
// version) gets it without the check, as a server that ignores the check
// takes every write; the record of deletions keeps such a server from
// losing to-dos for good. Answers whether it was written.
Result<bool> write_over(SyncPasses& sync, const std::string& name, const std::string& text,
                        const FileVersion* seen, bool* unanswered) {
  auto before = sync.refused.find(name);
  const bool uncheckable = seen && before != sync.refused.end() && before->second == *seen;
  if (uncheckable) {
    logging::log_warn(kLogTarget, "The WebDAV server refused " + name +
                                      " over the version it had just answered; writing it"
                                      " without that check");
  }
  KAVRO_ASSIGN_OR_RETURN(
      WriteOutcome outcome,
      sync.client.put_text_over({name}, text, uncheckable ? nullptr : seen, unanswered));
  if (outcome == WriteOutcome::kWritten) {
    sync.refused.erase(name);  // a later read at another version is this write
  } else {
    ++sync.refusals;
  }
  if (outcome == WriteOutcome::kRefused && seen) {
    sync.refused[name] = *seen;
    sync.refused_weak = weak(*seen);
    sync.last_refused = name;
  }
  if (outcome == WriteOutcome::kLocked) {
    sync.locked = name;
  } else if (outcome == WriteOutcome::kRefused) {
    sync.locked.reset();
  }
  return outcome == WriteOutcome::kWritten;
}

// What a sync that stops says it did with deletions, from "this sync
// stopped ...": said to have deleted nothing, a sync whose deletions were
// already recorded and carried out on the server left the user to make them
// again, or to take them for lost.
std::string what_it_did(const SyncPasses& sync) {
  const auto& done = sync.done;
  size_t maybe = 0;  // sent in a record that got no answer, and not known on record
  for (const auto& deletion : done.maybe_on_record) maybe += !done.on_record.contains(deletion);
  std::string text = "this sync stopped";
  if (done.on_record.empty() && maybe == 0 && done.deleted_here.empty())
    return text + " without deleting anything";
  if (!done.on_record.empty()) {
    const size_t n = done.on_record.size();
    size_t there = 0;
    for (const auto& deletion : done.on_record) there += done.carried_out.count(deletion);
    text += n == 1 ? " once the deletion of 1 to-do made on this device was on record on the server"
                   : " once the deletions of " + to_dos(n) +
                         " made on this device were on record on the server";
    if (there == n) {
      text += " and carried out there";
    } else if (there > 0) {
      text += ", " + std::to_string(there) + " of them carried out there";
    }
    text += n == 1 ? " (it reaches the other devices when they sync)"
                   : " (they reach the other devices when they sync)";
  }
  if (maybe > 0) {
    // Sent in a record that got no answer: said as not known (write_record).
    const bool more = !done.on_record.empty();
    text += more ? ", and" : "";
    text += " without an answer to the record it sent of the deletion";
    text += maybe == 1 ? " of 1 " + std::string(more ? "more " : "") + "to-do"
                       : "s of " + std::to_string(maybe) + (more ? " more" : "") + " to-dos";
    if (!more) text += " made on this device";
    const std::string where = more ? " there too" : " on the server";
    text += maybe == 1 ? " (it may be on record" + where +
                             "; if so, it reaches the other devices when they sync)"
                       : " (they may be on record" + where +
                             "; if so, they reach the other devices when they sync)";
  }
  if (!done.deleted_here.empty()) {
    const size_t n = done.deleted_here.size();
    text +=
        (done.on_record.empty() && maybe == 0 ? " once it had deleted " : ", and it had deleted ") +
        to_dos(n) + " here that another device deleted";
  }
  return text;
}

// Saves this device's base as it stands, crash-safely.
Status save_base(const SyncPasses& sync, const SyncBase& base) {
  if (Status saved = save_sync_base(sync.services.paths, sync.folder, base); !saved.ok()) {
    return Status(saved.code(), "Could not save the WebDAV sync state: " + saved.message());
  }
  return Status::Ok();
}

namespace {

// read_remote for a file whose damage stops the sync: every file but the
// record of deletions, which is set aside instead (read_deletions).
Result<RemoteRead> read_remote_or_stop(SyncPasses& sync, const std::string& name,
                                       const std::function<bool(std::string&& text)>& parse) {
  KAVRO_ASSIGN_OR_RETURN(RemoteRead read, read_remote(sync, name, parse));
  if (read.present && !read.parsed) return Corruption(not_valid_json(name));
  return read;
}

// The notice of a record of the user's deletions that does not read: the
// to-dos deleted here since the last sync came back from the server.
std::string unreadable_acts_notice(const std::string& what) {
  return "The record of the deletions made on this device " + what +
         "; deletions made on this device since its last sync could not be read, and those"
         " to-dos were brought back from the server";
}

// Reads one store: its local records together with the user's deletions
// (store/deletion_acts.h), then the server's file.
Result<StorePass> read_store(SyncPasses& sync, const SyncedStore& row) {
  const WebdavServices& services = sync.services;
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path store_file,
                         store::local_store_path(services.paths, row.local_store));
  StorePass entry{row, store_file};
  MergeInput& input = entry.input;
  input.local_only = row.local_only_fields;
  KAVRO_ASSIGN_OR_RETURN(
      store::DeletionActsRead acts,
      store::read_deletion_acts_with_store(
          store_file, services.clock, [&]() -> Result<std::set<std::string>> {
            KAVRO_ASSIGN_OR_RETURN(input.local, store::list_store(services.paths, row.local_store));
            std::set<std::string> ids;
            for (const auto& [id, hash] : ids_and_hashes(input.local, row.local_only_fields))
              ids.insert(id);
            return ids;
          }));
  const std::string record_name = row.local_store + std::string("/") +
                                  store::deletion_acts_path(store_file).filename().string();
  if (acts.error) {
    entry.unreadable_notices.push_back(
        unreadable_acts_notice("(" + record_name + ") does not read (" + *acts.error + ")"));
  }
  if (!acts.unreadable_copies.empty()) {
    std::string names;
    for (const std::string& name : acts.unreadable_copies) names += (names.empty() ? "" : ", ") + name;
    entry.unreadable_notices.push_back(
        unreadable_acts_notice("(" + record_name + ") did not read; it was set aside as " + names));
  }
  entry.unreadable_acts = std::move(acts.unreadable_copies);
  entry.acts = std::move(acts.acts);
  // Withdrawn with the store read: every act left is for a record missing
  // from what was read.
  for (const auto& [id, at] : entry.acts) input.deleted_here.insert(id);
  entry.local_read = ids_and_hashes(input.local, row.local_only_fields);
  if (auto it = sync.base.stores.find(row.key); it != sync.base.stores.end()) input.base = it->second;
  if (auto it = sync.base.written.find(row.key); it != sync.base.written.end())
    input.written = it->second;
  KAVRO_ASSIGN_OR_RETURN(
      RemoteRead remote,
      read_remote_or_stop(sync, row.remote_file, [&entry](std::string&& text) {
        // The server's files are answers from outside: a large one is checked
        // before anything is built from it, so a bad one costs no copy of it.
        Result<Json> parsed = parse_json(text);
        if (!parsed.ok() || !parsed->is_array()) return false;
        entry.input.remote.clear();
        entry.unkeyed.clear();
        for (Json& record : parsed.value()) {
          if (has_string_id(record)) {
            entry.remote_ids.insert(record["id"].get<std::string>());
            entry.input.remote.push_back(std::move(record));
          } else {
            entry.unkeyed.push_back(std::move(record));
          }
        }
        return true;
      }));
  entry.remote = remote.version;
  entry.remote_blank = remote.version.exists && !remote.present;
  return entry;
}

// Step 1: reads the manifest, every store and the record of deletions;
// false when the folder is to be read again. A device writes the record of
// deletions before the store files and reads it after them, so a device
// that finds a record gone from a store file also finds the record of its
// deletion.
Result<bool> read_folder(SyncPasses& sync, Pass& pass) {
  KAVRO_RETURN_IF_ERROR(
      read_remote_or_stop(sync, "manifest.json", [&pass](std::string&& text) {
        Result<SyncManifest> parsed = parse_manifest(text);
        if (parsed.ok()) pass.old_manifest = std::move(parsed).value();
        return parsed.ok();
      }).status());
  for (const SyncedStore& row : synced_stores()) {
    KAVRO_ASSIGN_OR_RETURN(StorePass entry, read_store(sync, row));
    // Kept for earlier versions of this program, which read it; what was set
    // aside no longer decides anything here: only the user's deletions do.
    remember_set_aside(pass.new_base, row.key, store_set_aside(entry.store_file));
    pass.stores.push_back(std::move(entry));
  }
  KAVRO_ASSIGN_OR_RETURN(pass.deletions, read_deletions(sync));
  return !pass.deletions.read_again;
}

// Step 2: merges each store. Each takes the records of the ids it holds on
// either side or the user deleted, and the rest of the record goes at once:
// a sync against a full record of deletions and thousands of to-dos held
// every copy of both at once, nine and a half times the bytes it read
// (bench/webdav_sync_bench.cpp).
void merge_stores(Pass& pass) {
  for (StorePass& entry : pass.stores) {
    std::set<std::string> ids = entry.remote_ids;
    for (const auto& [id, hash] : entry.local_read) ids.insert(id);
    for (const auto& [id, at] : entry.acts) ids.insert(id);
    entry.input.recorded_deletions = pass.deletions.records.deleted(entry.row.key, ids);
    // The user's deletions already on record there stay on record; one of
    // a to-do the server lost meanwhile (another device's write over it) is
    // recorded at the version this device last agreed on, so that a device
    // still holding that version deletes it too rather than upload it again.
    for (const auto& [id, at] : entry.acts) {
      if (auto it = entry.input.recorded_deletions.find(id);
          it != entry.input.recorded_deletions.end()) {
        entry.to_record.insert(*it);
      } else if (auto agreed = entry.input.base.find(id);
                 agreed != entry.input.base.end() && !entry.remote_ids.contains(id)) {
        entry.to_record.insert(*agreed);
      }
    }
  }
  // Records taken over from a set-aside copy that reads stay for the write.
  if (!pass.deletions.set_aside) pass.deletions.records = DeletionRecords();
  for (StorePass& entry : pass.stores) {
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
    for (const auto& deleted : entry.outcome.deleted_remote) entry.to_record.insert(deleted);
  }
}

// Says that a record of the user's deletions did not read once to-dos this
// device lacked came back from the server in this pass (their local store
// is written by now); otherwise only the log says it: a record set aside
// before a deletion was recorded anew (a folder in its place when the user
// deleted) said that to-dos came back while the deletion held and nothing
// came back.
void say_unreadable_acts(SyncPasses& sync, const Pass& pass) {
  for (const StorePass& entry : pass.stores) {
    for (const std::string& notice : entry.unreadable_notices) {
      if (entry.outcome.taken_back > 0) {
        add_notice(sync.summary, notice);
      } else {
        logging::log_info(kLogTarget, notice.substr(0, notice.find(';')) +
                                          "; nothing came back from the server for it");
      }
    }
  }
}

// Step 4: writes each store's file on the server and the local store. The
// base follows each write, so that a pass that stops after one (a failed
// upload, a file that does not read, the program killed) leaves a base that
// knows what the server and the store took; the base of the last finished
// sync made the user's next deletion or edit of a to-do this pass pushed
// look like another device's addition or edit, and undid it. Before the
// server's file, the hashes of this device's own copies in it are kept as
// written (SyncBase::written), since the server may take the write and the
// answer never come; the records the server holds but the store does not
// yet (pulled) stay at their old base until the store is written, so that
// a store write that never happened takes them back again rather than
// pushing the older local copies over them.
Result<bool> write_stores(SyncPasses& sync, Pass& pass) {
  const WebdavServices& services = sync.services;
  for (size_t i = 0; i < pass.stores.size(); ++i) {
    StorePass& entry = pass.stores[i];
    const SyncedStore& row = entry.row;
    MergeOutcome& outcome = entry.outcome;
    // An empty file (nginx makes one when another client locks the name) is
    // written anew even with nothing in it: an earlier version of the
    // program takes it for damage and fails every sync.
    if (outcome.remote_changed || entry.remote_blank) {
      HashMap own;  // this device's copies among what is written
      for (const auto& [id, hash] : outcome.hashes) {
        if (auto read = entry.local_read.find(id);
            read != entry.local_read.end() && read->second == hash) {
          own.emplace(id, hash);
        }
      }
      HashMap& agreed = sync.base.stores[row.key];
      const bool news = std::any_of(own.begin(), own.end(), [&agreed](const auto& written) {
        auto it = agreed.find(written.first);
        return it == agreed.end() || it->second != written.second;
      });
      if (news) {
        sync.base.written[row.key] = own;
        KAVRO_RETURN_IF_ERROR(save_base(sync, sync.base));
      }
      Json rows(std::move(outcome.stripped));
      for (Json& kept : entry.unkeyed) rows.push_back(std::move(kept));
      KAVRO_ASSIGN_OR_RETURN(bool written,
                             write_over(sync, row.remote_file, compact_sorted(rows), &entry.remote));
      if (!written) return false;
      for (const auto& [id, hash] : own) agreed[id] = hash;
      for (const auto& [id, hash] : outcome.deleted_remote) agreed.erase(id);
      sync.base.written.erase(row.key);
      if (news || !outcome.deleted_remote.empty()) {
        KAVRO_RETURN_IF_ERROR(save_base(sync, sync.base));
      }
      for (const auto& [id, hash] : outcome.deleted_remote)
        sync.done.carried_out.emplace(row.key, id);
    }
    if (outcome.local_changed) {
      KAVRO_RETURN_IF_ERROR(write_local(services, row, entry.local_read, outcome));
      sync.base.stores[row.key] = outcome.hashes;
      KAVRO_RETURN_IF_ERROR(save_base(sync, sync.base));
      for (const std::string& id : outcome.deleted_local_ids)
        sync.done.deleted_here.emplace(row.key, id);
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
    SyncSummary& summary = sync.summary;
    summary.pushed += outcome.pushed;
    summary.pulled += outcome.pulled;
    summary.deletions += outcome.deletions;
    summary.conflicts += outcome.conflicts;
    pass.manifest.stores[row.key] = outcome.hashes;
    pass.new_base.stores[row.key] = outcome.hashes;
    emit(services, Json{{"type", "records"},
                        {"store", row.key},
                        {"done", i + 1},
                        {"total", pass.stores.size()}});
  }
  return true;
}

// Step 5: the settings. L this device's bundle, B what this device last
// agreed on, R the server's. B is this device's own record of its last
// sync, not the manifest's settingsHash: that is the hash of whichever
// device wrote last, so a device that changed nothing would take another
// device's newer settings for a change of its own and write its old ones
// over them.
Result<bool> exchange_settings(SyncPasses& sync, Pass& pass) {
  SyncSummary& summary = sync.summary;
  SyncManifest& manifest = pass.manifest;
  const std::optional<std::string> local_hash = settings_hash(sync.settings_bundle);
  Json remote_bundle;
  KAVRO_ASSIGN_OR_RETURN(
      RemoteRead settings_file,
      read_remote_or_stop(sync, "settings.json", [&remote_bundle](std::string&& text) {
        Result<Json> parsed = parse_json(text);
        if (parsed.ok()) remote_bundle = std::move(parsed).value();
        return parsed.ok();
      }));
  std::optional<std::string> remote_hash;
  if (settings_file.present) remote_hash = settings_hash(remote_bundle);
  const std::optional<std::string> base_hash = agreed_settings_hash(sync.base, remote_hash);
  SettingsDecision decision = decide_settings(local_hash, base_hash, remote_hash);
  // An empty settings.json (nginx makes one when another client locks the
  // name) holds no one's settings: it is written anew in this pass, with
  // this device's bundle, or with none ("{}", which every version reads as
  // no settings). Left empty, it failed every sync of a device still on an
  // earlier version of the program, and read as settings removed, which
  // this device then pulled: no settings to apply and a base of none.
  const bool blank = settings_file.version.exists && !settings_file.present;
  if (blank && local_hash) decision.action = SettingsAction::kPush;
  manifest.settings_exported_at = pass.old_manifest.settings_exported_at;
  Json settings_to_apply;
  if (decision.action == SettingsAction::kPull) {
    if (remote_hash) {
      settings_to_apply = remote_bundle;
      if (auto at = exported_at(remote_bundle)) manifest.settings_exported_at = at;
    }
    manifest.settings_hash = remote_hash;
  } else {
    if (decision.action == SettingsAction::kPush && local_hash) {
      // Kept as written before the write, and as agreed once the server has
      // it, as the stores' files are (write_stores).
      const bool news = local_hash != sync.base.settings_hash;
      if (news) {
        sync.base.written_settings_hash = local_hash;
        KAVRO_RETURN_IF_ERROR(save_base(sync, sync.base));
      }
      KAVRO_ASSIGN_OR_RETURN(bool written,
                             write_over(sync, "settings.json", compact_sorted(sync.settings_bundle),
                                        &settings_file.version));
      if (!written) return false;
      sync.base.settings_hash = local_hash;
      sync.base.written_settings_hash.reset();
      if (news) KAVRO_RETURN_IF_ERROR(save_base(sync, sync.base));
      manifest.settings_exported_at = exported_at(sync.settings_bundle).value_or("");
    } else if (blank) {
      KAVRO_ASSIGN_OR_RETURN(bool written,
                             write_over(sync, "settings.json", "{}", &settings_file.version));
      if (!written) return false;
    }
    manifest.settings_hash = local_hash;
  }
  if (decision.conflict) ++summary.conflicts;
  summary.settings_to_apply = std::move(settings_to_apply);
  return true;
}

// Step 6: the manifest, then this device's base. The manifest is written
// without a condition: this program merges against each device's own base
// and reads nothing from the manifest but settingsExportedAt, so a manifest
// written over another loses nothing.
Result<bool> write_manifest_and_base(SyncPasses& sync, Pass& pass) {
  pass.manifest.schema_version = 1;
  pass.manifest.updated_at = store::now(sync.services.clock);
  KAVRO_ASSIGN_OR_RETURN(bool written,
                         write_over(sync, "manifest.json", manifest_text(pass.manifest), nullptr));
  if (!written) return false;  // locked by another upload
  pass.new_base.settings_hash = pass.manifest.settings_hash;
  pass.new_base.copied_aside = sync.base.copied_aside;
  pass.new_base.moving_aside = sync.base.moving_aside;
  KAVRO_RETURN_IF_ERROR(save_base(sync, pass.new_base));
  return true;
}

// Step 7, once all is written: the user's deletions this pass is done with
// leave their record beside the store. Done with: its record is on the
// server (written or found by this pass), or the to-do is back in the store
// (edited on another device, it came back), or the server never had it as
// far as this device knows (not in the base, not on the server). Any other
// stays for the next sync; one left by a crash before this point is taken
// there again, harmlessly.
void clear_done_acts(SyncPasses& sync, const Pass& pass) {
  for (const StorePass& entry : pass.stores) {
    store::DeletionActs done;
    const HashMap* base = nullptr;
    if (auto it = sync.base.stores.find(entry.row.key); it != sync.base.stores.end())
      base = &it->second;
    for (const auto& [id, at] : entry.acts) {
      const bool never_there = (base == nullptr || !base->contains(id)) &&
                               !entry.remote_ids.contains(id);
      if (entry.to_record.contains(id) || entry.outcome.hashes.contains(id) || never_there) {
        done.emplace(id, at);
      }
    }
    if (Status cleared = store::clear_deletion_acts(entry.store_file, done, sync.services.clock,
                                                    entry.unreadable_acts);
        !cleared.ok()) {
      logging::log_warn(kLogTarget, "Could not clear the deletions this sync took to the server"
                                    " from their record: " + cleared.message());
    }
  }
}

// True when the sync is done; false when a write was refused. The steps'
// order is the rule: read everything (a file that does not parse read
// again), merge, write the record of deletions, and only then the stores,
// the settings and the manifest; a deletion's act is cleared only once all
// of it is written.
Result<bool> sync_pass(SyncPasses& sync) {
  Pass pass;
  KAVRO_ASSIGN_OR_RETURN(bool read, read_folder(sync, pass));
  if (!read) return false;
  merge_stores(pass);
  KAVRO_ASSIGN_OR_RETURN(bool recorded, write_record(sync, pass));
  if (!recorded) return false;
  KAVRO_ASSIGN_OR_RETURN(bool stored, write_stores(sync, pass));
  if (!stored) return false;
  say_unreadable_acts(sync, pass);
  KAVRO_ASSIGN_OR_RETURN(bool settled, exchange_settings(sync, pass));
  if (!settled) return false;
  KAVRO_ASSIGN_OR_RETURN(bool written, write_manifest_and_base(sync, pass));
  if (!written) return false;
  clear_done_acts(sync, pass);

  SyncSummary& summary = sync.summary;
  summary.synced_at = store::now(sync.services.clock);
  emit(sync.services, Json{{"type", "done"},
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

// "30 s", "1.5 s".
std::string seconds_text(std::chrono::milliseconds limit) {
  std::string text = std::to_string(limit.count() / 1000);
  if (const auto part = limit.count() % 1000; part != 0) {
    std::string fraction = std::to_string(1000 + part).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// What a sync stopped by `failure` (or by a request that timed out, whatever
// became of its failure) says: why, and what it did with deletions by then.
// A sync stopped by a failed request after its deletion was on record on
// the server said only the request's error, and the user made the deletion
// again or took it for lost.
Status stopped(const SyncPasses& sync, const Status& failure) {
  const std::string did = what_it_did(sync);
  if (std::optional<std::string> request = sync.client.timed_out()) {
    const ClientOptions& limits = sync.services.client;
    std::string within;
    if (limits.total_timeout.count() > 0) {
      within = " within the " + seconds_text(limits.total_timeout) + " a request may take";
      if (limits.connect_timeout.count() > 0) {
        within += " (" + seconds_text(limits.connect_timeout) + " to connect)";
      }
    }
    return Status(StatusCode::kDeadlineExceeded,
                  "WebDAV request timed out: the server did not answer " + *request + within +
                      "; " + did + ". Sync again");
  }
  if (failure.message().find(did) != std::string::npos) return failure;  // said already
  return Status(failure.code(), failure.message() + "; " + did +
                                    (failure.code() == StatusCode::kUnavailable ? ". Sync again"
                                                                                : ""));
}

}  // namespace
}  // namespace kavro::webdav::sync_detail

namespace kavro::webdav {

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
  using namespace sync_detail;
  KAVRO_ASSIGN_OR_RETURN(std::string password, stored_password(services.secrets));
  const auto began = services.clock.steady_now();
  // A server silent for a request's whole limit ends the sync at that
  // request, the quiet MKCOLs that make the folder included (their other
  // failures stay ignored): going on, a sync waited the limit again for
  // each request after it, and a sync whose time ran out said only that the
  // server had not answered within it, not which request got no answer.
  ClientOptions options = services.client;
  options.end_at_first_time_out = true;
  KAVRO_ASSIGN_OR_RETURN(WebdavClient client,
                         WebdavClient::create(config, std::move(password), options));
  SyncPasses sync{services, client, folder_identity(config), settings_bundle};
  client.ensure_remote_dirs();
  if (client.timed_out()) return stopped(sync, Status::Ok());
  // The merge base is this installation's own: the shared manifest would
  // make a device that never saw a record read it as deleted there.
  sync.base = load_sync_base(services.paths, sync.folder);
  // Why a sync that passes were refused in gave up. Each said as it is:
  // "another device kept writing" where a file was locked, or where the
  // server refused a write over the version it had just answered, sent the
  // user looking for a device that was not there.
  auto gave_up = [&sync]() -> Status {
    if (sync.locked) {
      return Unavailable("Remote " + *sync.locked +
                         " is locked on the server by another program; " + what_it_did(sync) +
                         ". Sync again once it is released");
    }
    if (sync.others_wrote) {
      return Unavailable("Another device kept writing to the WebDAV folder; " + what_it_did(sync) +
                         ". Sync again");
    }
    return Unavailable("The WebDAV server refused to write remote " + sync.last_refused +
                       " over the version this sync had read, and no other device was seen"
                       " writing to the folder; " +
                       what_it_did(sync) + ". Sync again");
  };
  for (int number = 1;; ++number) {
    const int refusals_before = sync.refusals;
    const auto pass_began = services.clock.steady_now();
    Result<bool> done = sync_pass(sync);
    if (!done.ok()) return stopped(sync, done.status());
    if (*done) return std::move(sync.summary);
    // Read again without a refused write: the folder changed under the
    // pass's reads (a file there when read was gone when copied aside).
    const bool refused = sync.refusals != refusals_before;
    if (!refused) sync.others_wrote = true;
    const std::chrono::milliseconds delay = pause_before_pass(number + 1, sync.refused_weak);
    const auto now = services.clock.steady_now();
    if (number == kMaxPasses ||
        (number > 1 && (now - began) + delay + (now - pass_began) > kLongestSync)) {
      return gave_up();
    }
    logging::log_info(kLogTarget,
                      sync.locked ? "Remote " + *sync.locked + " is locked on the server; trying again"
                      : refused   ? "The WebDAV server refused to write " + sync.last_refused +
                                      " over the version this sync read; reading the folder again"
                                  : std::string("The WebDAV folder changed while this sync read"
                                                " it; reading it again"));
    pause(services, delay);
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
    Result<SyncSummary> ran = run_sync(services, config, settings_bundle);
    // Logged as a finished sync is: a sync that failed (a server that never
    // answered, a refused login, no connection) left no line in the log.
    if (!ran.ok()) logging::log_warn(sync_detail::kLogTarget, "WebDAV sync failed: " + ran.error());
    return ran;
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
