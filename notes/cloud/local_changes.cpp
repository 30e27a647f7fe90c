// notes/cloud/local_changes.cpp
#include "notes/cloud/local_changes.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "base/uuid.h"
#include "notes/cloud/cloud_state.h"
#include "notes/cloud/damaged_state.h"
#include "notes/cloud/service_form.h"
#include "notes/cloud/state_commit.h"
#include "notes/cloud/sync_gate.h"
#include "notes/cloud/unsent_deletes.h"
#include "store/record_store.h"

namespace kavro::notes::cloud {
namespace fs = std::filesystem;
namespace {

std::string new_operation_id() { return "op-" + new_uuid_v4(); }

bool has_string_id(const Json& record, const std::string& id) {
  const Json* value = member_of(record, "id");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == id;
}

// The bound account's folder, or none while unbound.
Result<std::optional<fs::path>> bound_account(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<AccountBinding> binding, read_binding(app));
  if (!binding) return std::optional<fs::path>();
  KAVRO_ASSIGN_OR_RETURN(fs::path account, account_dir(app, binding->user_id));
  return std::optional<fs::path>(std::move(account));
}

// With the gate held: `fold` on the bound account's cache and queue, and
// `notes` on the note store, as one commit; only `notes` while unbound.
template <typename Fold>
Status commit_change(const AppPaths& app, const Clock& clock, const NotesChange& notes, Fold fold) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<fs::path> account, bound_account(app));
  if (!account) return apply_notes_change(app, notes);
  KAVRO_ASSIGN_OR_RETURN(AccountState state, load_account_state(app, *account, clock));
  fold(state.cache, state.ops);
  return commit_account_change(app, *account, state.cache, state.ops, notes);
}

// Differs from leaving the other accounts' files alone while a note is
// deleted: a note the user deleted while no account was bound, or while
// another one was, stayed in the cache of an account that had synced it,
// and once that account was bound again its sync took the note for lost (a
// synced note the store lacks is restored, notes/cloud/notes_store_check.h)
// and brought back what the user had deleted; and once the cached copy was
// dropped, the change feed, pulled again from its start after a store loss,
// brought it back from the service, which still holds it. The delete is
// recorded there by dropping the cached copy and remembering the delete
// with the copy's version (AccountCache::unsent_deletes); nothing is queued
// for that account, as before, and its sync drops the changes of the note
// it has not sent yet.
// This runs once the note has left the store, so a remembered delete is
// always one that was done here. Run before the removal, a kill in between
// would leave a remembered delete of a note the store still holds, which a
// store lost before the next list makes look the same as a delete done:
// that account's sync would drop notes nobody deleted. A kill in between
// leaves that account's copy of the note instead, and its sync brings the
// note back (the delete was never answered). A cache that cannot be
// written fails the delete after trying every account: answered, the
// delete must not come back there.
Status forget_in_other_accounts(const AppPaths& app, const std::optional<fs::path>& bound,
                                const std::string& id) {
  KAVRO_ASSIGN_OR_RETURN(const fs::path root, cloud_root(app));
  Status first_failure = Status::Ok();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "accounts", ec)) {
    const fs::path& account = entry.path();
    if (!entry.is_directory(ec) || (bound && account == *bound)) continue;
    // A commit a crash interrupted there writes its own cache when it is
    // finished; that account's first holder of the gate finishes it.
    if (fs::exists(account / kCommitJournal, ec)) continue;
    AccountCache cache = load_cache(account);
    const auto cached = std::find_if(cache.records.begin(), cache.records.end(),
                                     [&](const Json& record) { return has_string_id(record, id); });
    if (cached == cache.records.end()) continue;
    remember_unsent_delete(cache, id, *cached);
    std::erase_if(cache.records, [&](const Json& record) { return has_string_id(record, id); });
    if (Status saved = save_cache(account, cache); !saved.ok()) {
      logging::log_warn(kLogTarget,
                        "Could not drop a deleted note from the cache of an account "
                        "not bound: " +
                            saved.message());
      if (first_failure.ok()) {
        first_failure = saved.with_prefix(
            "The note was deleted here, but the sync of another account could not record it "
            "and may bring it back: ");
      }
    }
  }
  return first_failure;
}

}  // namespace

void fold_local_save(AccountCache& cache, std::vector<Json>& ops, const Json& note,
                     std::string_view now) {
  const Json* version = member_of(note, "version");
  std::optional<int64_t> v = version != nullptr ? i64_of(*version) : std::nullopt;
  const char* kind = v && *v >= 1 ? "update" : "create";
  enqueue_local_change(ops, kind, note, now);
  Json cached = note;
  if (cached.is_object()) {
    if (!cached.contains("version")) cached["version"] = 0;
    const Json& state = cached.contains("syncState") ? cached["syncState"] : Json();
    if (!(state.is_string() && state == "conflict")) cached["syncState"] = "local";
  }
  upsert_record(cache, cached);
  // Saved here again: the note is no longer deleted for this account.
  if (const Json* id = member_of(note, "id");
      id != nullptr && id->is_string() && cache.unsent_deletes.is_object()) {
    cache.unsent_deletes.erase(id->get<std::string>());
  }
}

void fold_local_delete(AccountCache& cache, std::vector<Json>& ops, const std::string& id,
                       std::string_view now) {
  Json record = Json{{"id", id}};
  for (const Json& cached : cache.records) {
    if (has_string_id(cached, id)) {
      record = cached;
      break;
    }
  }
  enqueue_local_change(ops, "delete", record, now);
  std::erase_if(cache.records, [&](const Json& cached) { return has_string_id(cached, id); });
  // Remembered while the delete is queued (a create never sent is simply
  // dropped), so that it is queued again should ops.json be lost.
  const bool queued = std::any_of(ops.begin(), ops.end(), [&](const Json& op) {
    const Json* entity = member_of(op, "entityId");
    return entity != nullptr && entity->is_string() && entity->get_ref<const std::string&>() == id;
  });
  if (queued) {
    const Json* version = member_of(record, "version");
    const std::optional<int64_t> v = version != nullptr ? i64_of(*version) : std::nullopt;
    cache.local_deletes[id] = v ? Json(*v) : Json(nullptr);
  }
}

Result<std::unique_lock<std::mutex>> lock_note_changes(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(const fs::path root, cloud_root(app));
  std::unique_lock<std::mutex> gate = lock_sync_gate(root);
  KAVRO_ASSIGN_OR_RETURN(std::optional<fs::path> account, bound_account(app));
  if (account) KAVRO_RETURN_IF_ERROR(finish_interrupted_commit(app, *account));
  return gate;
}

Result<std::vector<Json>> list_notes(const AppPaths& app) {
  Result<fs::path> root = cloud_root(app);
  std::unique_lock<std::mutex> gate;
  if (root.ok()) gate = try_lock_sync_gate(*root);
  if (!gate.owns_lock()) return store::list_store(app, kNotesStore);
  Result<std::optional<fs::path>> account = bound_account(app);
  if (account.ok() && *account) (void)finish_interrupted_commit(app, **account);
  KAVRO_ASSIGN_OR_RETURN(std::vector<Json> notes, store::list_store(app, kNotesStore));
  // Differs from leaving them to the sync of their own account: a delete
  // an earlier release killed between "remembered in another account's
  // cache" and "removed from the store" (the user still sees the note)
  // stayed on record until that account synced, and a store damaged before
  // then made that sync drop notes nobody deleted. Under the gate no delete
  // is between its steps, so one on record for a note listed here did not
  // happen.
  withdraw_unsent_deletes_of_held_notes(app, notes, std::nullopt);
  return notes;
}

Result<Json> status_with_changes_finished(const AppPaths& app, const Clock& clock) {
  KAVRO_ASSIGN_OR_RETURN(std::unique_lock<std::mutex> gate, lock_note_changes(app));
  KAVRO_RETURN_IF_ERROR(set_aside_damaged_binding(app, clock));
  KAVRO_ASSIGN_OR_RETURN(std::optional<fs::path> account, bound_account(app));
  if (account) KAVRO_RETURN_IF_ERROR(load_account_state(app, *account, clock).status());
  return status_view(app);
}

Result<Json> store_note_change(const AppPaths& app, const Clock& clock, const Json& record) {
  const Json* id = member_of(record, "id");
  if (!record.is_object() || id == nullptr || !id->is_string()) {
    return InvalidArgument("Record id is required");
  }
  const std::string now = store::now(clock);
  KAVRO_RETURN_IF_ERROR(commit_change(app, clock, NotesChange{{record}, {}},
                                      [&](AccountCache& cache, std::vector<Json>& ops) {
                                        fold_local_save(cache, ops, record, now);
                                      }));
  return record;
}

Status store_note_delete(const AppPaths& app, const Clock& clock, std::string_view id) {
  const std::string key(id);
  const std::string now = store::now(clock);
  KAVRO_ASSIGN_OR_RETURN(const std::optional<fs::path> account, bound_account(app));
  KAVRO_RETURN_IF_ERROR(commit_change(app, clock, NotesChange{{}, {key}},
                                      [&](AccountCache& cache, std::vector<Json>& ops) {
                                        fold_local_delete(cache, ops, key, now);
                                      }));
  return forget_in_other_accounts(app, account, key);
}

Status record_local_change(const AppPaths& app, const Clock& clock, const Json& note) {
  KAVRO_ASSIGN_OR_RETURN(std::unique_lock<std::mutex> gate, lock_note_changes(app));
  const std::string now = store::now(clock);
  return commit_change(app, clock, NotesChange{}, [&](AccountCache& cache, std::vector<Json>& ops) {
    fold_local_save(cache, ops, note, now);
  });
}

Status record_local_delete(const AppPaths& app, const Clock& clock, std::string_view id) {
  KAVRO_ASSIGN_OR_RETURN(std::unique_lock<std::mutex> gate, lock_note_changes(app));
  const std::string key(id);
  const std::string now = store::now(clock);
  return commit_change(app, clock, NotesChange{}, [&](AccountCache& cache, std::vector<Json>& ops) {
    fold_local_delete(cache, ops, key, now);
  });
}

void enqueue_local_change(std::vector<Json>& queue, std::string_view kind, const Json& record,
                          std::string_view now) {
  const Json* id_value = member_of(record, "id");
  if (id_value == nullptr || !id_value->is_string()) return;
  const std::string id = id_value->get<std::string>();
  Json base_version = nullptr;
  if (const Json* version = member_of(record, "version")) {
    if (std::optional<int64_t> v = i64_of(*version)) base_version = *v;
  }
  auto existing = queue.end();
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    const Json* entity = member_of(*it, "entityId");
    if (entity != nullptr && entity->is_string() && entity->get_ref<const std::string&>() == id) {
      existing = it;
      break;
    }
  }
  // An operation set aside (refused or failed too often) is tried again by
  // the note's next change. One the service refused never reached it: it
  // may change what it asks, under an id of its own, since the service may
  // answer a repeat of the refused id with the refusal.
  if (existing != queue.end() && existing->is_object() && existing->contains(kSetAsideKey)) {
    existing->erase(kSetAsideKey);
    existing->erase("failedPasses");
    (*existing)["attempts"] = 0;
    const Json* sent = member_of(*existing, "sent");
    if (sent == nullptr || !sent->is_boolean() || !sent->get<bool>()) {
      (*existing)["operationId"] = new_operation_id();
    }
  }
  std::string operation_id = existing != queue.end() ? text_of(*existing, "operationId") : "";
  if (operation_id.empty()) operation_id = new_operation_id();
  const std::string existing_kind = existing != queue.end() ? text_of(*existing, "kind") : "";

  const auto fresh = [&](std::string_view op_kind, const std::string& op_id) {
    Json op{{"operationId", op_id},        {"kind", op_kind}, {"entityId", id},
            {"baseVersion", base_version}, {"queuedAt", now}, {"attempts", 0}};
    if (op_kind != "delete") op["payload"] = server_payload(record);
    return op;
  };

  // A sent create or update may already be applied by the service, which
  // answers a repeat of its operation id with that first answer: changing
  // what the operation asks would be lost there, and dropping it would
  // leave the note on the service. The change waits for the answer.
  if (existing != queue.end()) {
    const Json* sent = member_of(*existing, "sent");
    if (sent != nullptr && sent->is_boolean() && sent->get<bool>()) {
      if (existing_kind != "delete") {
        const bool deleting = kind == "delete" || text_of(*existing, "then") == "delete";
        (*existing)["then"] = deleting ? "delete" : "update";
        (*existing)["queuedAt"] = now;
        return;
      }
      if (kind == "delete") {
        (*existing)["queuedAt"] = now;
        return;
      }
    }
  }

  if (kind == "delete") {
    if (existing == queue.end()) {
      queue.push_back(fresh("delete", operation_id));
    } else if (existing_kind == "create") {
      queue.erase(existing);
    } else {
      *existing = fresh("delete", operation_id);
    }
    return;
  }
  if (existing == queue.end()) {
    queue.push_back(fresh(kind, operation_id));
  } else if (existing_kind == "create" || kind == "update") {
    (*existing)["payload"] = server_payload(record);
    (*existing)["queuedAt"] = now;
  } else {
    // A create after a queued update or delete is a different request: it
    // gets an operation id of its own, so the service cannot take it for a
    // replay of the earlier one.
    queue.push_back(fresh(kind, new_operation_id()));
  }
}

}  // namespace kavro::notes::cloud
