// notes/cloud/sync_pass.cpp
#include "notes/cloud/sync_pass.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "notes/cloud/damaged_state.h"
#include "notes/cloud/local_changes.h"
#include "notes/cloud/media_upload.h"
#include "notes/cloud/notes_store_check.h"
#include "notes/cloud/service_form.h"
#include "notes/cloud/state_commit.h"
#include "notes/cloud/sync_gate.h"
#include "notes/cloud/unsent_deletes.h"
#include "store/record_store.h"
#include "store/vault_config.h"
#include "store/vault_mirror.h"
#include "store/vault_mirror_markdown.h"

namespace kavro::notes::cloud {
namespace fs = std::filesystem;
namespace {

constexpr char kRetryMessage[] = "network unavailable; operations stay pending";
constexpr char kInvalidOpMessage[] = "dropped a queued operation with an invalid note id";

bool id_equals(const Json& object, const char* key, const std::string& id) {
  const Json* value = member_of(object, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == id;
}

Json* find_record(AccountCache& cache, const std::string& id) {
  for (Json& record : cache.records) {
    if (id_equals(record, "id", id)) return &record;
  }
  return nullptr;
}

bool queued(const std::vector<Json>& queue, const std::string& id) {
  for (const Json& op : queue) {
    if (id_equals(op, "entityId", id)) return true;
  }
  return false;
}

// Whether `op` is a change of note `id` other than its delete that no pass
// has sent yet (a sent one's request may have been taken).
bool unsent_change_of(const Json& op, const std::string& id) {
  const Json* sent = member_of(op, "sent");
  const bool was_sent = sent != nullptr && sent->is_boolean() && sent->get<bool>();
  return id_equals(op, "entityId", id) && text_of(op, "kind") != "delete" && !was_sent;
}

void remove_ops_of(std::vector<Json>& queue, const std::string& id) {
  std::erase_if(queue, [&](const Json& op) { return id_equals(op, "entityId", id); });
}

int64_t i64_or_zero(const Json& object, const char* key) {
  const Json* value = member_of(object, key);
  return value != nullptr ? i64_of(*value).value_or(0) : 0;
}

// The first of two spellings present.
const Json* either(const Json& object, const char* camel, const char* snake) {
  const Json* value = member_of(object, camel);
  return value != nullptr ? value : member_of(object, snake);
}

std::string change_entity(const Json& change) {
  const Json* id = either(change, "entityId", "entity_id");
  return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

bool is_note_change(const Json& change) {
  const Json* type = either(change, "entityType", "entity_type");
  return type != nullptr && type->is_string() && *type == "inspiration";
}

// Whether a change may touch the note store: its id names one note folder,
// and an upsert's record carries that same id.
bool change_ids_sound(const Json& change) {
  const Json* entity = either(change, "entityId", "entity_id");
  if (entity == nullptr || !entity->is_string()) return false;
  const std::string id = entity->get<std::string>();
  if (!checked_note_folder(id)) {
    logging::log_warn(kLogTarget, "Ignored a feed change with an invalid note id");
    return false;
  }
  if (text_of(change, "op") == "upsert") {
    if (const Json* record = member_of(change, "record");
        record != nullptr && record->is_object()) {
      if (!id_equals(*record, "id", id)) {
        logging::log_warn(kLogTarget, "Ignored a feed change whose record names another note");
        return false;
      }
    }
  }
  return true;
}

std::optional<std::string> next_cursor_of(const Json& page) {
  const Json* next = either(page, "nextCursor", "next_cursor");
  if (next != nullptr && next->is_string()) return next->get<std::string>();
  return std::nullopt;
}

// Whether the feed's upsert of note `id` at `version` is the note the user
// deleted here while the account was not bound: at the version the
// account's copy had then, or an older one (any, when that was unknown).
bool deleted_while_unbound(const AccountCache& cache, const std::string& id, int64_t version) {
  if (!cache.unsent_deletes.is_object()) return false;
  const auto it = cache.unsent_deletes.find(id);
  if (it == cache.unsent_deletes.end()) return false;
  const std::optional<int64_t> deleted = i64_of(*it);
  return !deleted || version <= *deleted;
}

bool has_more_of(const Json& page) {
  const Json* more = either(page, "hasMore", "has_more");
  return more != nullptr && more->is_boolean() && more->get<bool>();
}

// What the commits of a pass came to.
struct Tally {
  std::vector<std::string> applied;
  std::vector<std::string> deleted;
  std::vector<NoteEvent> order;  // both, as they happened
  int64_t conflicts = 0;

  void add(const OpFold& fold) {
    if (fold.kind == OpFold::Kind::kApplied) {
      applied.push_back(fold.id);
      order.push_back({fold.id, false});
    }
    if (fold.kind == OpFold::Kind::kDeleted) {
      deleted.push_back(fold.id);
      order.push_back({fold.id, true});
    }
    if (fold.kind == OpFold::Kind::kConflict) ++conflicts;
  }
  void add(const AppliedChanges& page) {
    applied.insert(applied.end(), page.upserted.begin(), page.upserted.end());
    deleted.insert(deleted.end(), page.deleted.begin(), page.deleted.end());
    order.insert(order.end(), page.order.begin(), page.order.end());
  }
};

// An operation about to be sent, as queued, and the note's cached copy.
struct Sending {
  Json op;
  std::optional<Json> note;
};

// One result of a pass on the cache and the queue.
using Effect = std::function<void(AccountCache&, std::vector<Json>&, Tally&)>;

// One more pass in which the note's queued operations failed while the
// service answered; at kMaxPushAttempts they are set aside with `reason`.
void count_failed_pass(std::vector<Json>& queue, const std::string& id, const std::string& reason) {
  for (Json& op : queue) {
    if (!id_equals(op, "entityId", id) || op.contains(kSetAsideKey)) continue;
    const int64_t failed = i64_or_zero(op, "failedPasses") + 1;
    op["failedPasses"] = failed;
    if (failed >= kMaxPushAttempts) {
      op[kSetAsideKey] = reason;
      logging::log_warn(kLogTarget, "The push goes on without a note that failed " +
                                        std::to_string(failed) + " times");
    }
  }
}

}  // namespace

OpFold record_op_outcome(AccountCache& cache, std::vector<Json>& queue, const Json& operation,
                         OpOutcome outcome, std::string_view now) {
  const std::string id = text_of(operation, "entityId");
  const std::string kind = text_of(operation, "kind");
  const std::string then = text_of(operation, "then");
  switch (outcome.kind) {
    case OpOutcome::Kind::kAuth:
      return {OpFold::Kind::kPaused, id};
    case OpOutcome::Kind::kGone:
      if (kind == "update") {
        // The service lost the note: it is sent again whole, as its create.
        remove_ops_of(queue, id);
        Json* record = find_record(cache, id);
        if (record != nullptr) {
          (*record)["syncState"] = "local";
          enqueue_local_change(queue, "create", *record, now);
        } else if (then != "delete") {
          const Json* payload = member_of(operation, "payload");
          if (payload != nullptr && payload->is_object()) {
            Json note = *payload;
            note["id"] = id;
            enqueue_local_change(queue, "create", note, now);
          }
        }
        return {OpFold::Kind::kRequeued, id};
      }
      if (kind == "delete") break;  // gone there as well: the delete is done
      [[fallthrough]];
    case OpOutcome::Kind::kRefused:
      for (Json& op : queue) {
        if (!id_equals(op, "entityId", id)) continue;
        op["attempts"] = i64_or_zero(op, "attempts") + 1;
        op[kSetAsideKey] = outcome.reason;
        // Refused: the service took nothing, so what it asks may change.
        op.erase("sent");
      }
      return {OpFold::Kind::kSetAside, id};
    case OpOutcome::Kind::kRetry:
      for (Json& op : queue) {
        if (id_equals(op, "entityId", id)) op["attempts"] = i64_or_zero(op, "attempts") + 1;
      }
      return {OpFold::Kind::kRetry, id};
    case OpOutcome::Kind::kConflict: {
      remove_ops_of(queue, id);
      if (Json* record = find_record(cache, id)) {
        (*record)["syncState"] = "conflict";
        if (outcome.value.is_object()) {
          const Json* version = member_of(outcome.value, "version");
          (*record)["serverVersion"] = version != nullptr ? *version : Json(0);
          (*record)["serverRecord"] = outcome.value;
        }
      } else if (then == "delete") {
        // Deleted here while the refused request was out: the delete goes
        // against the service's current version.
        const Json* version = member_of(outcome.value, "version");
        enqueue_local_change(queue, "delete",
                             Json{{"id", id}, {"version", version != nullptr ? *version : Json()}},
                             now);
      }
      return {OpFold::Kind::kConflict, id};
    }
    case OpOutcome::Kind::kOk:
      break;
  }
  remove_ops_of(queue, id);
  if (kind == "delete") {
    std::erase_if(cache.records, [&](const Json& record) { return id_equals(record, "id", id); });
    cache.tombstones.push_back(Json{{"entityId", id}, {"at", now}});
    return {OpFold::Kind::kDeleted, id};
  }
  const Json& answer = outcome.value;
  Json* record = find_record(cache, id);
  if (record != nullptr) {
    if (answer.is_object()) {
      if (const Json* version = member_of(answer, "version")) {
        (*record)["version"] = *version;
      } else if (!record->contains("version")) {
        (*record)["version"] = nullptr;
      }
    } else {
      (*record)["version"] = i64_or_zero(*record, "version") + 1;
    }
    (*record)["syncState"] = "synced";
  }
  // A change made while the request was out goes now, from the version the
  // service answered (its answer may be the repeat of an older request).
  if (then == "update" && record != nullptr) {
    (*record)["syncState"] = "local";
    enqueue_local_change(queue, "update", *record, now);
  } else if (then == "delete" && record == nullptr) {
    const Json* version = answer.is_object() ? member_of(answer, "version") : nullptr;
    enqueue_local_change(queue, "delete",
                         Json{{"id", id}, {"version", version != nullptr ? *version : Json()}},
                         now);
  }
  // Sent before the note was deleted while the account was not bound (a
  // pass killed while it was out) and taken now: the note the user deleted
  // is on the service at the answer's version.
  if (cache.unsent_deletes.is_object() && cache.unsent_deletes.contains(id)) {
    remember_unsent_delete(cache, id, answer);
  }
  return {OpFold::Kind::kApplied, id};
}

AppliedChanges apply_server_changes(AccountCache& cache, std::vector<Json>& queue,
                                    const std::vector<Json>& changes) {
  AppliedChanges applied;
  for (const Json& change : changes) {
    if (const Json* type = either(change, "entityType", "entity_type");
        type != nullptr && type->is_string() && *type != "inspiration") {
      continue;
    }
    const Json* entity = either(change, "entityId", "entity_id");
    if (entity == nullptr || !entity->is_string()) continue;
    if (!change_ids_sound(change)) continue;
    const std::string id = entity->get<std::string>();
    const int64_t version = i64_or_zero(change, "version");
    const std::string at = text_of(change, "at");
    const std::string op = text_of(change, "op");
    if (op == "upsert") {
      const Json* record = member_of(change, "record");
      if (queued(queue, id) || record == nullptr || !record->is_object()) continue;
      // Differs from applying every upsert of a note with nothing queued: a
      // note the user deleted while the account was not bound is not told
      // to the service (nothing is queued for an account not bound), so the
      // service still holds it, and the feed pulled again from its start
      // after the note store lost notes brought it back. Its upsert at the
      // version deleted, or an older one, is skipped; a newer one (another
      // device edited the note since) is applied, as a delete sent against
      // the version deleted would have been refused for it.
      if (deleted_while_unbound(cache, id, version)) continue;
      if (cache.unsent_deletes.is_object()) cache.unsent_deletes.erase(id);
      Json copy = *record;
      if (Json* conflicted = find_record(cache, id);
          conflicted != nullptr && text_of(*conflicted, "syncState") == "conflict") {
        // The service's copy must not replace an edit it refused: the note
        // keeps its text and its conflict mark, holds the service's copy
        // beside it, and takes the service's version, so that saving it again
        // is what settles the conflict.
        copy["version"] = version;
        (*conflicted)["serverVersion"] = version;
        (*conflicted)["serverRecord"] = std::move(copy);
        (*conflicted)["version"] = version;
        applied.upserted.push_back(id);
        applied.order.push_back({id, false});
        continue;
      }
      const Json* cached = find_record(cache, id);
      if (cached == nullptr) {
        // Deleted earlier in this pass's feed and now brought again (this
        // device's edit outlived another's delete): the media are still
        // those of the record the delete removed.
        if (auto removed = cache.removed_by_feed.find(id); removed != cache.removed_by_feed.end())
          cached = &removed->second;
      }
      if (cached != nullptr) {
        for (const char* key : {"audio", "images"}) {
          if (!copy.contains(key) && cached->contains(key)) copy[key] = (*cached)[key];
        }
      }
      copy["version"] = version;
      copy["syncState"] = "synced";
      upsert_record(cache, copy);
      applied.upserted.push_back(id);
      applied.order.push_back({id, false});
    } else if (op == "delete") {
      if (const Json* removed = find_record(cache, id)) cache.removed_by_feed[id] = *removed;
      std::erase_if(cache.records, [&](const Json& r) { return id_equals(r, "id", id); });
      remove_ops_of(queue, id);
      if (cache.unsent_deletes.is_object()) cache.unsent_deletes.erase(id);
      bool known = false;
      for (const Json& tombstone : cache.tombstones) {
        if (id_equals(tombstone, "entityId", id)) known = true;
      }
      if (!known) {
        cache.tombstones.push_back(Json{{"entityId", id}, {"version", version}, {"at", at}});
      }
      applied.deleted.push_back(id);
      applied.order.push_back({id, true});
    }
  }
  return applied;
}

Status merge_into_global_store(const AppPaths& app, const AccountCache& cache,
                               const std::vector<NoteEvent>& events,
                               const std::vector<Json>* before) {
  KAVRO_ASSIGN_OR_RETURN(NotesChange change, notes_change_for(app, cache, events, before));
  return apply_notes_change(app, change);
}

// Differs from merging every applied note first and every deleted one
// after: a note another device deleted and this one created again (its
// edit outlives the delete) was removed here while the service and the
// other device kept it. The events go in their order; a note's last one
// decides.
Result<NotesChange> notes_change_for(const AppPaths& app, const AccountCache& cache,
                                     const std::vector<NoteEvent>& events,
                                     const std::vector<Json>* before) {
  NotesChange change;
  if (events.empty()) return change;
  KAVRO_ASSIGN_OR_RETURN(const fs::path path, store::local_store_path(app, kNotesStore));
  std::vector<Json> notes;
  {
    std::unique_lock<std::mutex> lock = store::lock_store(path);
    KAVRO_ASSIGN_OR_RETURN(notes, store::read_array(path));
  }
  for (const NoteEvent& event : events) {
    const std::string& id = event.id;
    if (event.removed) {
      std::erase_if(change.put, [&](const Json& n) { return id_equals(n, "id", id); });
      std::erase(change.remove, id);
      change.remove.push_back(id);
      continue;
    }
    const Json* cached = nullptr;
    for (const Json& record : cache.records) {
      if (id_equals(record, "id", id)) {
        cached = &record;
        break;
      }
    }
    if (cached == nullptr) continue;
    Json copy = *cached;
    if (copy.is_object()) {
      copy.erase("serverRecord");
      copy.erase("serverVersion");
    }
    auto local = std::find_if(notes.begin(), notes.end(),
                              [&](const Json& n) { return id_equals(n, "id", id); });
    // A note changed here since the sync last recorded it (outside the
    // queue) keeps its content and takes the service's version only;
    // replacing it would lose that change.
    if (local != notes.end() && before != nullptr) {
      const Json* known = nullptr;
      for (const Json& record : *before) {
        if (id_equals(record, "id", id)) {
          known = &record;
          break;
        }
      }
      if (known != nullptr && without_sync_fields(*known) != without_sync_fields(*local)) {
        Json kept = *local;
        if (const Json* version = member_of(copy, "version")) kept["version"] = *version;
        copy = std::move(kept);
      }
    }
    if (local == notes.end()) {
      notes.push_back(copy);
    } else {
      *local = copy;
    }
    // The last copy of a note wins when it is put twice, and over an
    // earlier removal.
    std::erase_if(change.put, [&](const Json& n) { return id_equals(n, "id", id); });
    std::erase(change.remove, id);
    change.put.push_back(std::move(copy));
  }
  return change;
}

Result<Json> sync_once(const AppPaths& app, const Clock& clock, std::string_view token,
                       const HttpClientOptions& http_options) {
  KAVRO_RETURN_IF_ERROR(set_aside_damaged_binding(app, clock));
  KAVRO_ASSIGN_OR_RETURN(std::optional<AccountBinding> binding, read_binding(app));
  if (!binding) return Json{{"skipped", "unbound"}};
  const MemoryClient client(binding->api_base, http_options);
  KAVRO_ASSIGN_OR_RETURN(const fs::path account, account_dir(app, binding->user_id));
  KAVRO_ASSIGN_OR_RETURN(const fs::path root, cloud_root(app));
  std::unique_lock<std::mutex> pass_lock = lock_sync_pass(root);

  // The pass's view: the files as the last look under the gate found them,
  // with the pass's own results since. Requests are made from it; the files
  // themselves change only under the gate.
  AccountCache cache;
  std::vector<Json> queue;
  NotesStoreLook notes_store;
  {
    std::unique_lock<std::mutex> gate = lock_sync_gate(root);
    KAVRO_ASSIGN_OR_RETURN(AccountState state, load_account_state(app, account, clock));
    cache = std::move(state.cache);
    queue = std::move(state.ops);
    KAVRO_ASSIGN_OR_RETURN(notes_store, look_at_notes_store(app, clock, account, cache, queue));
  }
  // The results not yet committed, in order: each is applied to the view at
  // once and replayed at the commit on the files as they are then, so that
  // a change saved while a request was out is neither lost nor overwritten.
  std::vector<Effect> effects;
  const auto record = [&](Effect effect) {
    Tally ignored;
    effect(cache, queue, ignored);
    effects.push_back(std::move(effect));
  };
  Tally done;
  bool paused = false;
  std::optional<std::string> last_error;
  const auto media_failed = [&](const Status& failure) {
    last_error = "media upload failed: " + failure.message();
  };
  // Under the gate: the operation as ops.json holds it now (a change saved
  // since the view was read may have changed it), marked as sent before its
  // request leaves: a pass killed after the service took it must not let a
  // later change be folded into a request the service will only repeat its
  // first answer to. Absent when it is gone or set aside meanwhile. With the
  // note's cached copy as it is now, which an update sends.
  const auto take_for_sending = [&](const Json& op) -> Result<std::optional<Sending>> {
    std::unique_lock<std::mutex> gate = lock_sync_gate(root);
    KAVRO_RETURN_IF_ERROR(finish_interrupted_commit(app, account));
    std::vector<Json> on_disk = load_ops(account);
    const std::string id = text_of(op, "entityId");
    auto it = std::find_if(on_disk.begin(), on_disk.end(), [&](const Json& queued_op) {
      return text_of(queued_op, "operationId") == text_of(op, "operationId") &&
             id_equals(queued_op, "entityId", id);
    });
    if (it == on_disk.end() || it->contains(kSetAsideKey)) return std::optional<Sending>();
    const Json* sent = member_of(*it, "sent");
    if (sent == nullptr || !sent->is_boolean() || !sent->get<bool>()) {
      (*it)["sent"] = true;
      KAVRO_RETURN_IF_ERROR(save_ops(account, on_disk));
    }
    const Json taken = *it;
    for (Json& viewed : queue) {
      if (text_of(viewed, "operationId") == text_of(taken, "operationId") &&
          id_equals(viewed, "entityId", id)) {
        viewed = taken;
      }
    }
    Sending sending{taken, std::nullopt};
    AccountCache stored = load_cache(account);
    if (const Json* current = find_record(stored, id)) sending.note = *current;
    return std::optional<Sending>(std::move(sending));
  };
  // The results into the cache, the queue and the notes as one commit, on
  // the files as they are now; the view becomes what was committed.
  const auto commit = [&]() -> Status {
    std::unique_lock<std::mutex> gate = lock_sync_gate(root);
    KAVRO_RETURN_IF_ERROR(finish_interrupted_commit(app, account));
    AccountCache stored = load_cache(account);
    std::vector<Json> ops = load_ops(account);
    const std::vector<Json> before = stored.records;
    Tally tally;
    for (const Effect& effect : effects) effect(stored, ops, tally);
    KAVRO_ASSIGN_OR_RETURN(NotesChange change, notes_change_for(app, stored, tally.order, &before));
    KAVRO_RETURN_IF_ERROR(commit_account_change(app, account, stored, ops, change));
    effects.clear();
    cache = std::move(stored);
    queue = std::move(ops);
    done.applied.insert(done.applied.end(), tally.applied.begin(), tally.applied.end());
    done.deleted.insert(done.deleted.end(), tally.deleted.begin(), tally.deleted.end());
    done.conflicts += tally.conflicts;
    return Status::Ok();
  };
  // The operation whose failure stopped the push, with its reason.
  std::optional<std::pair<std::string, std::string>> stopped_by;

  // Differs from going on from the cursor: notes the store lost (set
  // aside as damaged, emptied, removed) never came back, since the feed only
  // brings what changed after the cursor; and telling the loss by the
  // store's set-asides missed it once their copy and record were gone or
  // rewritten, leaving the device without the notes the service holds. A
  // note the sync had that the store lacks, with no delete of the user's on
  // record, was lost: the cache's copies go back into the store now, and
  // the feed is pulled from its start.
  if (!notes_store.lost.empty()) {
    logging::log_warn(kLogTarget, "The note store lacks " +
                                      std::to_string(notes_store.lost.size()) +
                                      " notes this device had synced and the user did not "
                                      "delete; this sync restores them from the sync's copies "
                                      "and pulls every note the service holds again");
    record([lost = notes_store.lost](AccountCache& c, std::vector<Json>& ops, Tally& tally) {
      for (std::string& id : still_lost(c, ops, lost))
        tally.order.push_back({std::move(id), false});
      c.cursor.clear();
    });
  }
  // The deletes made while the account was not bound: one whose note the
  // store still holds did not happen and is withdrawn, the note's copy back
  // in the cache (notes/cloud/unsent_deletes.h). For one done, the
  // note's changes not sent yet go: sent, they put back on the service what
  // the user deleted, and the feed brought it back here (one already sent
  // is answered, and its answer's version is the one deleted).
  std::vector<std::string> unsent_done;
  for (const std::string& id : notes_store.unsent_done) {
    const bool unsent_change = std::any_of(queue.begin(), queue.end(),
                                           [&](const Json& op) { return unsent_change_of(op, id); });
    if (unsent_change || find_record(cache, id) != nullptr) unsent_done.push_back(id);
  }
  if (!notes_store.unsent_withdrawn.empty() || !unsent_done.empty()) {
    record([withdrawn = notes_store.unsent_withdrawn, gone = std::move(unsent_done)](
               AccountCache& c, std::vector<Json>& ops, Tally&) {
      if (!c.unsent_deletes.is_object()) return;
      for (const Json& note : withdrawn) withdraw_unsent_delete(c, note);
      for (const std::string& id : gone) {
        if (!c.unsent_deletes.contains(id)) continue;  // saved here since
        std::erase_if(ops, [&](const Json& op) { return unsent_change_of(op, id); });
        std::erase_if(c.records, [&](const Json& r) { return id_equals(r, "id", id); });
      }
    });
  }
  if (notes_store.copies != cache.notes_set_aside ||
      (notes_store.count && notes_store.count != cache.notes_set_aside_count)) {
    record([look = notes_store](AccountCache& c, std::vector<Json>&, Tally&) {
      note_set_asides_seen(c, look);
    });
  }

  // Push: true when the push stopped.
  const auto push = [&](const std::vector<Json>& pending) -> Result<bool> {
    for (const Json& listed : pending) {
      const std::string id = text_of(listed, "entityId");
      if (listed.contains(kSetAsideKey)) continue;
      if (!checked_note_folder(id)) {
        // Only a hand-edited queue holds such an id: sending it could name
        // another path of the service, and merging it another folder here.
        record([id](AccountCache&, std::vector<Json>& ops, Tally&) { remove_ops_of(ops, id); });
        last_error = kInvalidOpMessage;
        logging::log_warn(kLogTarget, kInvalidOpMessage);
        continue;
      }
      if (text_of(listed, "kind") != "delete") {
        if (const Json* note = find_record(cache, id)) {
          Result<size_t> uploaded = upload_record_media(app, client, token, account, *note);
          if (!uploaded.ok()) {
            media_failed(uploaded.status());
            // Counts toward the passes after which the note is set aside,
            // as a failing request does: otherwise a file the service keeps
            // refusing holds back every change queued behind it for good.
            stopped_by.emplace(id, *last_error);
            return true;
          }
        }
      }
      const std::string listed_kind = text_of(listed, "kind");
      std::optional<Sending> taken;
      if (listed_kind == "create" || listed_kind == "update" || listed_kind == "delete") {
        KAVRO_ASSIGN_OR_RETURN(taken, take_for_sending(listed));
        if (!taken) continue;
      }
      const Json& op = taken ? taken->op : listed;
      const std::string kind = text_of(op, "kind");
      const std::string operation_id = text_of(op, "operationId");
      CallAnswer answer;
      bool sent = true;
      const int64_t base_version = i64_or_zero(op, "baseVersion");
      // The service answers a create or an update with the note; only its
      // `version` is read, and an answer that is no object (null, true, [])
      // is a success whose version the fold counts up itself. An answer
      // without `id` is about the note sent. Differs in refusing an object
      // that names another note: that is no answer about this note, and
      // taking it would mark the note synced with another's version.
      const auto answers_note = [&](const Json& value) {
        if (!value.is_object()) return true;
        const Json* named = member_of(value, "id");
        return named == nullptr || id_equals(value, "id", id);
      };
      // The note as the cache holds it now, not the operation's payload: a
      // create sent once keeps its payload (see enqueue_local_change), so an
      // edit saved after a failed attempt would never go up.
      const auto body_to_send = [&] {
        if (taken->note) return server_payload(*taken->note);
        const Json* payload = member_of(op, "payload");
        return payload != nullptr && payload->is_object() ? *payload : Json::object();
      };
      if (kind == "create") {
        answer = client.call("POST", "/v1/inspirations", token, operation_id, body_to_send());
        answer.require(answers_note);
      } else if (kind == "update") {
        Json body = body_to_send();
        body["baseVersion"] = base_version;
        answer = client.call("PATCH", "/v1/inspirations/" + id, token, operation_id, body);
        answer.require(answers_note);
      } else if (kind == "delete") {
        // No field of the answer is read: any success will do, an empty
        // one included.
        answer = client.call(
            "DELETE", "/v1/inspirations/" + id + "?baseVersion=" + std::to_string(base_version),
            token, operation_id, std::nullopt);
      } else {
        sent = false;
      }
      OpOutcome outcome{OpOutcome::Kind::kRetry, nullptr, kRetryMessage, true};
      if (sent) {
        outcome = answer.ok() ? OpOutcome{OpOutcome::Kind::kOk, std::move(answer.value), "", false}
                              : std::move(*answer.error).to_outcome();
      }
      const std::string now = store::now(clock);
      const OpFold fold = record_op_outcome(cache, queue, op, outcome, now);
      // Replayed on the operation as the files hold it then: a change saved
      // while the request was out has marked what follows it ("then").
      effects.push_back([op, outcome, now](AccountCache& c, std::vector<Json>& ops, Tally& tally) {
        Json operation = op;
        for (const Json& queued_op : ops) {
          if (text_of(queued_op, "operationId") == text_of(op, "operationId") &&
              text_of(queued_op, "entityId") == text_of(op, "entityId")) {
            operation = queued_op;
            break;
          }
        }
        tally.add(record_op_outcome(c, ops, operation, outcome, now));
      });
      bool stop = false;
      switch (fold.kind) {
        case OpFold::Kind::kApplied:
          if (kind == "create") {
            if (const Json* note = find_record(cache, id)) {
              Result<size_t> uploaded = upload_record_media(app, client, token, account, *note);
              if (!uploaded.ok()) media_failed(uploaded.status());
            }
          }
          stop = last_error.has_value();
          break;
        case OpFold::Kind::kRequeued:
          // The service lost the note, and its files with it: they go up
          // again before its create.
          if (Status forgot = forget_uploaded_media(account, id); !forgot.ok()) {
            media_failed(forgot);
          }
          stop = last_error.has_value();
          break;
        case OpFold::Kind::kDeleted:
        case OpFold::Kind::kConflict:
          stop = last_error.has_value();
          break;
        case OpFold::Kind::kSetAside:
          if (!last_error)
            last_error = "the note service refused note " + id + ": " + outcome.reason;
          logging::log_warn(kLogTarget, "The push goes on without a note the service refused");
          break;
        case OpFold::Kind::kPaused:
          paused = true;
          stop = true;
          break;
        case OpFold::Kind::kRetry:
          // Differs from one text for every failure that is tried again: a
          // failure the service answered (a 500, a page that is not its
          // reply) is told in its own words, "server: HTTP 500: ...", not
          // as the network being unavailable, which sent the user looking
          // for a fault that was not there. No answer at all keeps the
          // network's text.
          if (!last_error) last_error = outcome.network ? kRetryMessage : outcome.reason;
          stopped_by.emplace(id, outcome.reason);
          stop = true;
          break;
      }
      if (stop) return true;
    }
    return false;
  };
  // Whether the queue holds an operation the push would send.
  const auto sendable = [&] {
    return std::any_of(queue.begin(), queue.end(),
                       [](const Json& op) { return !op.contains(kSetAsideKey); });
  };

  KAVRO_ASSIGN_OR_RETURN(bool stopped, push(std::vector<Json>(queue)));
  // Changes made while earlier requests were out, and notes the service
  // lost, were queued anew: they go in this pass too, once what came before
  // is committed.
  for (int round = 0; round < 2 && !stopped && sendable(); ++round) {
    KAVRO_RETURN_IF_ERROR(commit());
    KAVRO_ASSIGN_OR_RETURN(stopped, push(std::vector<Json>(queue)));
  }

  // Pull.
  bool reached = false;  // the service answered the feed in this pass
  if (!paused) {
    std::string cursor = cache.cursor;
    for (int page_count = 0; page_count < kMaxFeedPages; ++page_count) {
      const std::string path =
          cursor.empty() ? "/v1/sync" : "/v1/sync?cursor=" + percent_encoding_path(cursor);
      CallAnswer page = client.call("GET", path, token, std::nullopt, std::nullopt);
      if (!page.ok()) {
        if (page.error->kind == MemoryError::Kind::kUnauthorized) {
          paused = true;
        } else if (!last_error) {
          last_error = page.error->message();
        }
        break;
      }
      reached = true;
      // A page whose `changes` is no array has no changes.
      std::vector<Json> changes;
      if (const Json* listed = member_of(page.value, "changes");
          listed != nullptr && listed->is_array()) {
        for (const Json& change : *listed) {
          if (is_note_change(change)) changes.push_back(change);
        }
      }
      bool fetch_failed = false;
      for (Json& change : changes) {
        const std::string id = change_entity(change);
        if (text_of(change, "op") != "upsert" || queued(queue, id)) continue;
        if (deleted_while_unbound(cache, id, i64_or_zero(change, "version"))) continue;
        if (!checked_note_folder(id)) continue;  // dropped when the page is applied
        CallAnswer fetched =
            client.call("GET", "/v1/inspirations/" + id, token, std::nullopt, std::nullopt);
        // A note's record names a note (one naming another is dropped below).
        fetched.require([](const Json& value) {
          const Json* named = member_of(value, "id");
          return named != nullptr && named->is_string();
        });
        const auto forget_failure = [id](AccountCache& c, std::vector<Json>&, Tally&) {
          c.fetch_failures.erase(id);
        };
        if (fetched.ok()) {
          change["record"] = normalize_inspiration(fetched.value);
          record(forget_failure);
          continue;
        }
        if (fetched.error->kind == MemoryError::Kind::kUnauthorized) {
          paused = true;
          break;
        }
        if (fetched.error->kind == MemoryError::Kind::kServer && fetched.error->status == 404) {
          // The service no longer has the note (deleted since this change
          // was logged): that is its delete, not a failure.
          change["op"] = "delete";
          change.erase("record");
          record(forget_failure);
          continue;
        }
        // Any other failure stops the pull so that the page is applied on a
        // later pass, from the same cursor; once the same note has failed
        // on kMaxFetchAttempts passes the feed goes on without it, the
        // note is kept as a sync problem, and a later change of it tries
        // again.
        Json failure = cache.fetch_failures.contains(id) ? cache.fetch_failures[id] : Json();
        if (!failure.is_object()) failure = Json::object();
        const int64_t attempts = i64_or_zero(failure, "attempts") + 1;
        failure["attempts"] = attempts;
        failure["error"] = fetched.error->message();
        if (attempts >= kMaxFetchAttempts) failure["skipped"] = true;
        record([id, failure](AccountCache& c, std::vector<Json>&, Tally&) {
          c.fetch_failures[id] = failure;
        });
        if (attempts >= kMaxFetchAttempts) {
          if (!last_error) {
            last_error = "skipped note " + id + " after " + std::to_string(attempts) +
                         " failed fetches: " + fetched.error->message();
          }
          logging::log_warn(kLogTarget, "The change feed goes on without a note that failed " +
                                            std::to_string(attempts) + " times");
          continue;  // applied only when the change carried its record
        }
        if (!last_error) last_error = fetched.error->message();
        fetch_failed = true;
        break;
      }
      if (paused || fetch_failed) break;
      // Dropped (and logged) once here: the changes are applied again at
      // the commit.
      std::erase_if(changes, [](const Json& change) { return !change_ids_sound(change); });
      record([changes](AccountCache& c, std::vector<Json>& ops, Tally& tally) {
        tally.add(apply_server_changes(c, ops, changes));
      });
      const std::optional<std::string> next = next_cursor_of(page.value);
      const bool moved = next && *next != cursor;
      if (next) {
        cursor = *next;
        record([cursor](AccountCache& c, std::vector<Json>&, Tally&) { c.cursor = cursor; });
      }
      if (!has_more_of(page.value)) break;
      if (!moved) {
        logging::log_warn(kLogTarget, "The change feed said there was more without a new cursor");
        break;
      }
    }
  }
  // The service answered, so the operation that stopped the push failed on
  // its own: after kMaxPushAttempts such passes it is set aside.
  if (reached && stopped_by) {
    record([failed = *stopped_by](AccountCache&, std::vector<Json>& ops, Tally&) {
      count_failed_pass(ops, failed.first, failed.second);
    });
  }

  KAVRO_RETURN_IF_ERROR(commit());
  // The store's damage is said once, by its first reader: over any other
  // error, which a later pass meets again.
  if (notes_store.damage) last_error = notes_store.damage;
  const Json error_value = last_error ? Json(*last_error) : Json(nullptr);
  KAVRO_RETURN_IF_ERROR(save_status(
      account,
      Json{{"lastSyncAt", store::now(clock)}, {"lastError", error_value}, {"paused", paused}}));

  return Json{{"submitted", done.applied.size()},
              {"appliedChanges", done.applied.size()},
              {"deletedChanges", done.deleted.size()},
              {"conflicts", done.conflicts},
              {"pendingOps", queue.size()},
              {"paused", paused ? Json("auth") : Json(nullptr)},
              {"error", error_value},
              {"cursor", cache.cursor}};
}

}  // namespace kavro::notes::cloud
