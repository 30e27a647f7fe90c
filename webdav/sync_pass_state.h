// webdav/sync_pass_state.h
// What the two halves of a sync share (sync.cpp runs the passes and writes
// the stores, sync_deletions.cpp reads and writes the record of deletions):
// the state of one sync over its passes, what a pass read, and the helpers
// both call. Internal to the sync; one thread, the sync's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "store/deletion_acts.h"
#include "webdav/client.h"
#include "webdav/deletion_records.h"
#include "webdav/merge.h"
#include "webdav/services.h"
#include "webdav/sync.h"
#include "webdav/sync_base.h"

namespace kavro::webdav::sync_detail {

inline constexpr char kLogTarget[] = "kavro_desk::webdav";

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
  // The file whose write the server refused last because another program
  // holds a lock on it (423); unset after a refusal of another kind.
  std::optional<std::string> locked;
  // The file whose conditional write the server refused last (412).
  std::string last_refused;
  // Writes refused so far (412 or 423).
  int refusals = 0;
  // Another writer was seen: a file whose write was refused read later at
  // another version, or the folder changed under a pass's reads.
  bool others_wrote = false;
  // Damaged versions of deletions.json this sync copied aside or found
  // copied by an earlier one (see read_deletions), by what tells the
  // version: its ETag, else a hash of the bytes read. A later pass meeting
  // the same version copies it no more; later syncs know it from the base
  // (SyncBase::copied_aside).
  std::map<std::string, std::optional<DeletionRecords>> copied;
  // The records of the copies that read: a successor takes them, whichever
  // pass writes it.
  DeletionRecords copied_records;
  // The files of base.moving_aside this sync read (their records in
  // copied_records): dropped from it once a successor is written.
  std::set<std::string> moved_read;
  // What the passes did with deletions, for the message of a sync that
  // stops: (store key, id) of each.
  struct {
    // The user's deletions on record on the server, written or found there
    // by a pass that then wrote or needed no record.
    std::set<std::pair<std::string, std::string>> on_record;
    // Deletions whose record went out to the server in an upload that got
    // no answer: the server may have taken it.
    std::set<std::pair<std::string, std::string>> maybe_on_record;
    // Of those, the ones a pass removed from the server's file.
    std::set<std::pair<std::string, std::string>> carried_out;
    // Records another device deleted that a pass deleted here.
    std::set<std::pair<std::string, std::string>> deleted_here;
  } done;
};

// A remote file as a pass reads it.
struct RemoteRead {
  FileVersion version;
  bool present = false;  // the server holds it, with something in it
  bool parsed = false;   // and `parse` took it
};

// Reads remote `name` for `parse`, reading it again while its answer is cut
// short or its text does not parse (sync.cpp).
Result<RemoteRead> read_remote(SyncPasses& sync, const std::string& name,
                               const std::function<bool(std::string&& text)>& parse,
                               uint64_t max_bytes = kMaxFileAnswerBytes);
// "Remote <name> is not valid JSON".
std::string not_valid_json(const std::string& name);
// Logs `notice` and adds it to the summary once.
void add_notice(SyncSummary& summary, const std::string& notice);
// Writes `text` over `seen`, the version this pass read; answers whether it
// was written (sync.cpp). A failure after the upload went out sets
// `unanswered` when given: the server may hold `text` (put_text_over).
Result<bool> write_over(SyncPasses& sync, const std::string& name, const std::string& text,
                        const FileVersion* seen, bool* unanswered = nullptr);
// What a sync that stops says it did with deletions, from "this sync
// stopped ...".
std::string what_it_did(const SyncPasses& sync);
// Saves this device's base as it stands, crash-safely.
Status save_base(const SyncPasses& sync, const SyncBase& base);

// The server's record of deletions as this pass reads it.
struct DeletionsRead {
  DeletionRecords records;
  FileVersion version;
  // False when a damaged file could not be set aside: this sync then
  // writes no record over it, and so carries out no deletion.
  bool writable = true;
  // Why it is not writable, and when to sync again ("Sync again once ...").
  std::string unwritable;
  std::string sync_again;
  // Set when the sync should read the folder again.
  bool read_again = false;
  // A damaged file was set aside (copied, or moved where the server has no
  // COPY): a new one is to take its place, over `version`.
  bool set_aside = false;
  // Why it counts as damaged.
  std::string damage;
  // The file is there with nothing in it: written anew.
  bool blank = false;
};

// One synchronised store in a pass.
struct StorePass {
  const SyncedStore& row;
  std::filesystem::path store_file;
  MergeInput input;  // emptied once merged
  MergeOutcome outcome;
  FileVersion remote;
  bool remote_blank = false;  // the remote file is there with nothing in it
  HashMap local_read;  // the local records read: id -> hash
  std::set<std::string> remote_ids;
  // Rows of the remote file without a string id: no record the merge can
  // take, so written back as they were.
  std::vector<Json> unkeyed;
  // The user's deletions in this store, as read with the store.
  store::DeletionActs acts;
  std::vector<std::string> unreadable_acts;  // copies of a record of them set aside
  // What to say of a record of them that did not read, once to-dos this
  // device lacks came back from the server (say_unreadable_acts).
  std::vector<std::string> unreadable_notices;
  // Deletions of this store whose record this pass adds or finds on the
  // server: id -> hash of the version deleted.
  HashMap to_record;
};

// One pass: what it read, merged and wrote.
struct Pass {
  SyncManifest old_manifest;
  std::vector<StorePass> stores;
  DeletionsRead deletions;
  SyncManifest manifest;
  SyncBase new_base;
};

// The record of deletions in a pass (sync_deletions.cpp): step 1 reads it,
// step 3 writes it.
Result<DeletionsRead> read_deletions(SyncPasses& sync);
Result<bool> write_record(SyncPasses& sync, Pass& pass);

}  // namespace kavro::webdav::sync_detail
