// webdav/sync.cpp
#include "webdav/sync.h"

#include <filesystem>
#include <set>

#include "base/json_parse.h"
#include "base/log.h"
#include "store/record_store.h"
#include "store/set_aside.h"
#include "store/vault_mirror.h"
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
                   const std::vector<Json>& read_before, const MergeOutcome& outcome) {
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path path,
                         store::local_store_path(services.paths, row.local_store));
  std::unique_lock lock = store::lock_store(path);
  KAVRO_ASSIGN_OR_RETURN(std::vector<Json> now_local,
                         store::list_store(services.paths, row.local_store));
  if (ids_and_hashes(now_local, row.local_only_fields) !=
      ids_and_hashes(read_before, row.local_only_fields)) {
    return FailedPrecondition(std::string("Local ") + row.key +
                              " changed during the WebDAV sync; sync again");
  }
  return store::write_array(path, outcome.merged);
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
  return json;
}

Result<SyncSummary> run_sync(const WebdavServices& services, const WebdavConfig& config,
                             const Json& settings_bundle) {
  KAVRO_ASSIGN_OR_RETURN(std::string password, stored_password(services.secrets));
  KAVRO_ASSIGN_OR_RETURN(WebdavClient client,
                         WebdavClient::create(config, std::move(password), services.client));
  client.ensure_remote_dirs();

  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> manifest_body,
                         client.get_text({"manifest.json"}));
  SyncManifest old_manifest;
  if (manifest_body) {
    Result<SyncManifest> parsed = parse_manifest(*manifest_body);
    if (!parsed.ok()) return Corruption("Remote manifest.json is not valid JSON");
    old_manifest = std::move(parsed).value();
  }
  // The merge base is this installation's own: the shared manifest would
  // make a device that never saw a record read it as deleted there.
  const FolderIdentity folder = folder_identity(config);
  const SyncBase base = load_sync_base(services.paths, folder);

  SyncSummary summary;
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
    StoreSetAside set_aside = store_set_aside(store_file);
    if (set_aside_since(base, row.key, set_aside)) {
      // A damaged store that was set aside lost what it held: merge like a
      // device that never synced, so nothing it lacks is deleted anywhere,
      // whether its copy is still there or the user removed it.
      const std::string unread =
          set_aside.count.ok()
              ? std::string()
              : " (its count of set-asides does not read: " + set_aside.count.status().message() +
                    ")";
      logging::log_warn(kLogTarget, std::string("Local ") + row.key +
                                        " were set aside as damaged since the last WebDAV sync" +
                                        unread +
                                        "; this sync restores them from the server and deletes"
                                        " nothing");
    } else if (auto it = base.stores.find(row.key); it != base.stores.end()) {
      input.base = it->second;
    }
    remember_set_aside(new_base, row.key, std::move(set_aside));
    KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> remote_text,
                           client.get_text({row.remote_file}));
    if (remote_text) {
      // The server's files are answers from outside: a large one is checked
      // before anything is built from it, so a bad one costs no copy of it.
      Result<Json> remote = parse_json(*remote_text);
      if (!remote.ok() || !remote->is_array()) {
        return Corruption(std::string("Remote ") + row.remote_file + " is not valid JSON");
      }
      for (Json& record : remote.value()) input.remote.push_back(std::move(record));
    }
    MergeOutcome outcome = merge_store(input);
    if (outcome.remote_changed) {
      KAVRO_RETURN_IF_ERROR(
          client.put_text({row.remote_file}, compact_sorted(Json(outcome.stripped))));
    }
    if (outcome.local_changed) {
      KAVRO_RETURN_IF_ERROR(write_local(services, row, input.local, outcome));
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
         Json{{"type", "records"}, {"store", row.key}, {"done", i + 1}, {"total", rows.size()}});
  }

  // Settings: L this device's bundle, B what this device last agreed on, R
  // the server's.
  const std::optional<std::string> local_hash = settings_hash(settings_bundle);
  const std::optional<std::string>& base_hash = base.settings_hash;
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> remote_settings_text,
                         client.get_text({"settings.json"}));
  Json remote_bundle;
  std::optional<std::string> remote_hash;
  if (remote_settings_text) {
    Result<Json> parsed = parse_json(*remote_settings_text);
    if (!parsed.ok()) return Corruption("Remote settings.json is not valid JSON");
    remote_bundle = std::move(parsed).value();
    remote_hash = settings_hash(remote_bundle);
  }
  const SettingsDecision decision = decide_settings(local_hash, base_hash, remote_hash);
  manifest.settings_exported_at = old_manifest.settings_exported_at;
  if (decision.action == SettingsAction::kPull) {
    if (remote_hash) {
      summary.settings_to_apply = remote_bundle;
      if (auto at = exported_at(remote_bundle)) manifest.settings_exported_at = at;
    }
    manifest.settings_hash = remote_hash;
  } else {
    if (decision.action == SettingsAction::kPush && local_hash) {
      KAVRO_RETURN_IF_ERROR(client.put_text({"settings.json"}, compact_sorted(settings_bundle)));
      manifest.settings_exported_at = exported_at(settings_bundle).value_or("");
    }
    manifest.settings_hash = local_hash;
  }
  if (decision.conflict) ++summary.conflicts;

  manifest.updated_at = store::now(services.clock);
  KAVRO_RETURN_IF_ERROR(client.put_text({"manifest.json"}, manifest_text(manifest)));
  new_base.settings_hash = manifest.settings_hash;
  if (Status saved = save_sync_base(services.paths, folder, new_base); !saved.ok()) {
    return Status(saved.code(), "Could not save the WebDAV sync state: " + saved.message());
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
  return summary;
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
