// notes/cloud/local_changes.cpp
#include "notes/cloud/local_changes.h"

#include <optional>

#include "base/uuid.h"
#include "notes/cloud/cloud_state.h"
#include "notes/cloud/service_form.h"
#include "notes/cloud/sync_gate.h"
#include "store/record_store.h"

namespace kavro::notes::cloud {
namespace fs = std::filesystem;
namespace {

std::string new_operation_id() { return "op-" + new_uuid_v4(); }

bool has_string_id(const Json& record, const std::string& id) {
  const Json* value = member_of(record, "id");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == id;
}

// Runs `change` on the bound account's cache and queue under the gate and
// writes both back (queue first). Ok without touching anything when unbound.
template <typename Change>
Status change_account_files(const AppPaths& app, Change change) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<AccountBinding> binding, read_binding(app));
  if (!binding) return Status::Ok();
  KAVRO_ASSIGN_OR_RETURN(const fs::path account, account_dir(app, binding->user_id));
  KAVRO_ASSIGN_OR_RETURN(const fs::path root, cloud_root(app));
  std::unique_lock<std::mutex> gate = lock_sync_gate(root);
  AccountCache cache = load_cache(account);
  std::vector<Json> ops = load_ops(account);
  change(cache, ops);
  KAVRO_RETURN_IF_ERROR(save_ops(account, ops));
  return save_cache(account, cache);
}

}  // namespace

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
  std::string operation_id = existing != queue.end() ? text_of(*existing, "operationId") : "";
  if (operation_id.empty()) operation_id = new_operation_id();
  const std::string existing_kind = existing != queue.end() ? text_of(*existing, "kind") : "";

  const auto fresh = [&](std::string_view op_kind, const std::string& op_id) {
    Json op{{"operationId", op_id},        {"kind", op_kind}, {"entityId", id},
            {"baseVersion", base_version}, {"queuedAt", now}, {"attempts", 0}};
    if (op_kind != "delete") op["payload"] = server_payload(record);
    return op;
  };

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

Status record_local_change(const AppPaths& app, const Clock& clock, const Json& note) {
  return change_account_files(app, [&](AccountCache& cache, std::vector<Json>& ops) {
    const Json* version = member_of(note, "version");
    std::optional<int64_t> v = version != nullptr ? i64_of(*version) : std::nullopt;
    const char* kind = v && *v >= 1 ? "update" : "create";
    enqueue_local_change(ops, kind, note, store::now(clock));
    Json cached = note;
    if (cached.is_object()) {
      if (!cached.contains("version")) cached["version"] = 0;
      const Json& state = cached.contains("syncState") ? cached["syncState"] : Json();
      if (!(state.is_string() && state == "conflict")) cached["syncState"] = "local";
    }
    upsert_record(cache, cached);
  });
}

Status record_local_delete(const AppPaths& app, const Clock& clock, std::string_view id) {
  const std::string key(id);
  return change_account_files(app, [&](AccountCache& cache, std::vector<Json>& ops) {
    Json record = Json{{"id", key}};
    for (const Json& cached : cache.records) {
      if (has_string_id(cached, key)) {
        record = cached;
        break;
      }
    }
    enqueue_local_change(ops, "delete", record, store::now(clock));
    std::erase_if(cache.records, [&](const Json& cached) { return has_string_id(cached, key); });
  });
}

}  // namespace kavro::notes::cloud
