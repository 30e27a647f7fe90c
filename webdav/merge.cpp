// webdav/merge.cpp
#include "webdav/merge.h"

#include <set>

#include "base/json_parse.h"
#include "webdav/canonical_json.h"

namespace kavro::webdav {
namespace {

const std::string* string_id(const Json& record) {
  if (!record.is_object()) return nullptr;
  auto it = record.find("id");
  if (it == record.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// updatedAt, else createdAt; a present non-string member gives "".
std::string stamp(const Json& record) {
  if (!record.is_object()) return "";
  for (const char* name : {"updatedAt", "createdAt"}) {
    auto it = record.find(name);
    if (it != record.end()) return it->is_string() ? it->get<std::string>() : "";
  }
  return "";
}

}  // namespace

const std::vector<SyncedStore>& synced_stores() {
  static const std::vector<SyncedStore> kStores = {{"todos", "local-todos", "todos.json", {}}};
  return kStores;
}

bool has_string_id(const Json& record) { return string_id(record) != nullptr; }

Json strip_fields(const Json& value, const std::vector<std::string>& fields) {
  Json copy = value;
  if (copy.is_object()) {
    for (const std::string& field : fields) copy.erase(field);
  }
  return copy;
}

std::string record_hash(const Json& record, const std::vector<std::string>& local_only) {
  return sha256_hex(canonical_json(strip_fields(record, local_only)));
}

HashMap ids_and_hashes(const std::vector<Json>& records,
                       const std::vector<std::string>& local_only) {
  HashMap out;
  for (const Json& record : records) {
    if (const std::string* id = string_id(record)) out[*id] = record_hash(record, local_only);
  }
  return out;
}

Json with_preserved_fields(const Json& incoming, const Json& local,
                           const std::vector<std::string>& fields) {
  Json copy = incoming;
  if (fields.empty() || !copy.is_object() || !local.is_object()) return copy;
  for (const std::string& field : fields) {
    if (!copy.contains(field) && local.contains(field)) copy[field] = local[field];
  }
  return copy;
}

Json settings_core(const Json& bundle) { return strip_fields(bundle, {"exportedAt"}); }

std::optional<std::string> settings_hash(const Json& bundle) {
  if (!bundle.is_object() || bundle.empty()) return std::nullopt;
  return sha256_hex(canonical_json(settings_core(bundle)));
}

SettingsDecision decide_settings(const std::optional<std::string>& local,
                                 const std::optional<std::string>& base,
                                 const std::optional<std::string>& remote) {
  using A = SettingsAction;
  if (remote && !base) return {A::kPull, false};
  if (remote && remote != base)
    return local == base ? SettingsDecision{A::kPull, false} : SettingsDecision{A::kPush, true};
  if (local == base && remote == base) return {A::kNothing, false};
  if (local == base) return {A::kPull, false};  // R absent, B present
  if (!base || remote == base) return {A::kPush, false};
  return {A::kPush, true};  // L changed, R absent, B present
}

MergeOutcome merge_store(const MergeInput& input) {
  const auto& fields = input.local_only;
  std::map<std::string, const Json*> local;
  std::map<std::string, const Json*> remote;
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (const Json& record : input.local) {
    if (const std::string* id = string_id(record)) {
      local[*id] = &record;
      if (seen.insert(*id).second) order.push_back(*id);
    }
  }
  // A server copy at a version some device recorded as deleted is a
  // deletion, not a record to take: a server that acknowledged a write of
  // todos.json without applying it, or took another device's older one over
  // it (it ignores the condition), brought the deleted to-do back to every
  // device, with its old text.
  const auto deleted_version = [&](const std::string& id, const Json& record) {
    auto recorded = input.recorded_deletions.find(id);
    return recorded != input.recorded_deletions.end() &&
           recorded->second == record_hash(record, fields);
  };
  uint64_t already_deleted = 0;
  for (const Json& record : input.remote) {
    if (const std::string* id = string_id(record)) {
      if (deleted_version(*id, record)) {
        remote.erase(*id);
        // This device's own deletion, already on record (an earlier pass
        // of this sync wrote the record, then was refused the store's file).
        if (input.deleted_here.contains(*id) && !local.contains(*id)) ++already_deleted;
        continue;
      }
      remote[*id] = &record;
      if (seen.insert(*id).second) order.push_back(*id);
    }
  }

  MergeOutcome out;
  out.deletions = already_deleted;
  for (const std::string& id : order) {
    auto l = local.find(id);
    auto r = remote.find(id);
    const std::string* agreed = nullptr;  // the base hash
    if (auto b = input.base.find(id); b != input.base.end()) agreed = &b->second;
    std::string rh;
    if (r != remote.end()) {
      rh = record_hash(*r->second, fields);
      // A write of this device the server took though the answer never came
      // (the program was killed, the connection lost): the base was not
      // saved after it, so the user's deletion of a to-do that write had
      // added met it on the server unknown and took it back.
      if (auto w = input.written.find(id); w != input.written.end() && w->second == rh) {
        agreed = &w->second;
      }
    }
    const bool has_base = agreed != nullptr;
    const Json* result = nullptr;
    Json merged_value;
    bool pulled = false;
    auto conflict = [&](const Json& lr, const Json& rr) {
      ++out.conflicts;
      if (stamp(lr) < stamp(rr)) {
        merged_value = with_preserved_fields(rr, lr, fields);
        result = &merged_value;
        pulled = true;
        ++out.pulled;
      } else {
        result = &lr;
        ++out.pushed;
      }
    };
    if (r == remote.end()) {
      const Json& lr = *l->second;
      const std::string lh = record_hash(lr, fields);
      const bool unchanged_here = has_base && lh == *agreed;
      // Read alone, the absence would delete: a write of another device
      // that replaced the one adding this record, or a cache answering with
      // an older todos.json, deleted to-dos on every device although nobody
      // had deleted them. A deletion is taken only where a device recorded
      // it. Of whichever version: the record holds the version deleted, and
      // a device that never saw that version (the to-do was edited, then
      // deleted, on another device) took it for another record's deletion
      // and uploaded the to-do again, with its old text. An edit made here
      // since the last sync still wins over the deletion.
      auto recorded = input.recorded_deletions.find(id);
      const bool deleted_elsewhere = recorded != input.recorded_deletions.end() &&
                                     (unchanged_here || recorded->second == lh);
      if (deleted_elsewhere) {
        ++out.deletions;
        out.deleted_local_ids.push_back(id);
      } else {
        if (unchanged_here) ++out.restored;
        result = &lr;
        ++out.pushed;
      }
    } else if (l == local.end()) {
      const Json& rr = *r->second;
      // Deleted on the server only where the user deleted it here: read from
      // the absence alone, a store set aside as damaged, removed or replaced
      // by an older copy deleted on the server every record it lacked.
      const bool unchanged_there = has_base && rh == *agreed;
      if (unchanged_there && input.deleted_here.contains(id)) {
        ++out.deletions;
        out.deleted_remote[id] = *agreed;
      } else {
        if (unchanged_there) ++out.taken_back;
        result = &rr;
        pulled = true;
        ++out.pulled;
      }
    } else {
      const Json& lr = *l->second;
      const Json& rr = *r->second;
      const std::string lh = record_hash(lr, fields);
      if (lh == rh) {
        result = &lr;
      } else if (!has_base) {
        conflict(lr, rr);
      } else if (rh == *agreed) {
        result = &lr;
        ++out.pushed;
      } else if (lh == *agreed) {
        merged_value = with_preserved_fields(rr, lr, fields);
        result = &merged_value;
        pulled = true;
        ++out.pulled;
      } else {
        conflict(lr, rr);
      }
    }
    if (result == nullptr) continue;
    out.merged.push_back(*result);
    out.stripped.push_back(strip_fields(*result, fields));
    out.hashes[id] = record_hash(*result, fields);
    if (pulled) out.pulled_records.push_back(*result);
  }
  out.local_changed = ids_and_hashes(input.local, fields) != ids_and_hashes(out.merged, fields);
  out.remote_changed = ids_and_hashes(input.remote, fields) != ids_and_hashes(out.stripped, fields);
  return out;
}

Result<SyncManifest> parse_manifest(const std::string& text) {
  const Status invalid = Corruption("manifest");
  Result<Json> parsed = parse_json(text);
  if (!parsed.ok() || !parsed->is_object()) return invalid;
  const Json& json = parsed.value();
  SyncManifest manifest;
  auto version = json.find("schemaVersion");
  if (version == json.end() || !version->is_number_unsigned() ||
      version->get<uint64_t>() > UINT32_MAX) {
    return invalid;
  }
  manifest.schema_version = static_cast<uint32_t>(version->get<uint64_t>());
  auto stores = json.find("stores");
  if (stores == json.end() || !stores->is_object()) return invalid;
  for (const auto& [key, entry] : stores->items()) {
    if (!entry.is_object()) return invalid;
    HashMap hashes;
    for (const auto& [id, hash] : entry.items()) {
      if (!hash.is_string()) return invalid;
      hashes[id] = hash.get<std::string>();
    }
    manifest.stores[key] = std::move(hashes);
  }
  auto optional_text = [&](const char* name, std::optional<std::string>& out) {
    auto it = json.find(name);
    if (it == json.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!optional_text("settingsHash", manifest.settings_hash) ||
      !optional_text("settingsExportedAt", manifest.settings_exported_at) ||
      !optional_text("updatedAt", manifest.updated_at)) {
    return invalid;
  }
  return manifest;
}

std::string manifest_text(const SyncManifest& manifest) {
  auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? OrderedJson(*t) : OrderedJson();
  };
  OrderedJson json = OrderedJson::object();
  json["schemaVersion"] = manifest.schema_version;
  OrderedJson stores = OrderedJson::object();
  for (const auto& [key, hashes] : manifest.stores) stores[key] = hashes;
  json["stores"] = std::move(stores);
  json["settingsHash"] = text_or_null(manifest.settings_hash);
  json["settingsExportedAt"] = text_or_null(manifest.settings_exported_at);
  json["updatedAt"] = text_or_null(manifest.updated_at);
  return json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string compact_sorted(const Json& value) { return canonical_json(value); }

}  // namespace kavro::webdav
