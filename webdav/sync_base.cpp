// webdav/sync_base.cpp
#include "webdav/sync_base.h"

#include <sys/stat.h>

#include "base/atomic_file.h"
#include "store/json_text.h"
#include "store/set_aside.h"
#include "store/unicode_space.h"

namespace kavro::webdav {
namespace {

// The base file sits beside the WebDAV config file, and this fails whenever the config path cannot
// be worked out.
Result<std::filesystem::path> sync_base_path(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path config, webdav_config_path(app));
  return config.parent_path() / "sync-base.json";
}

}  // namespace

// The URL is stored as validate_url's href when it parses, otherwise as the trimmed text. A base
// whose stored identity differs from this one is refused on load, so changing the URL, user or
// remote path starts over from an empty base.
FolderIdentity folder_identity(const WebdavConfig& config) {
  FolderIdentity folder;
  Result<Url> url = validate_url(config.url);
  folder.url = url.ok() ? url->href() : std::string(store::trim_space(config.url));
  folder.username = std::string(store::trim_space(config.username));
  folder.remote_path = normalize_remote_path(config.remote_path);
  return folder;
}

// Every failure gives an empty SyncBase rather than an error: a missing or unreadable file, bad
// JSON, a non-object root, or a base saved for another folder.
SyncBase load_sync_base(const AppPaths& app, const FolderIdentity& folder) {
  Result<std::filesystem::path> path = sync_base_path(app);
  if (!path.ok()) return {};
  Result<std::optional<std::string>> text = read_whole_file(*path);
  if (!text.ok() || !text->has_value()) return {};
  Result<Json> json = store::parse_json_text(**text);
  if (!json.ok() || !json->is_object()) return {};
  const Json& j = json.value();
  auto text_of = [&j](const char* name) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A missing or non-string field reads as nullopt, which never equals the folder's string, so
  // such a base counts as belonging to another folder.
  if (text_of("url") != folder.url || text_of("username") != folder.username ||
      text_of("remotePath") != folder.remote_path) {
    return {};
  }
  SyncBase base;
  auto stores = j.find("stores");
  if (stores != j.end() && stores->is_object()) {
    for (const auto& [key, entry] : stores->items()) {
      if (!entry.is_object()) continue;
      HashMap& hashes = base.stores[key];
      for (const auto& [id, hash] : entry.items()) {
        if (hash.is_string()) hashes[id] = hash.get<std::string>();
      }
    }
  }
  auto set_aside = j.find("setAside");
  if (set_aside != j.end() && set_aside->is_object()) {
    for (const auto& [key, copies] : set_aside->items()) {
      // Names read from an array get an empty identity, which set_aside_since treats as matching
      // any file of that name.
      if (copies.is_array()) {  // names only, from an older base
        SetAsideCopies& seen = base.set_aside[key];
        for (const Json& name : copies) {
          if (name.is_string()) seen.emplace(name.get<std::string>(), std::string());
        }
      } else if (copies.is_object()) {
        SetAsideCopies& seen = base.set_aside[key];
        for (const auto& [name, identity] : copies.items()) {
          seen.emplace(name, identity.is_string() ? identity.get<std::string>() : std::string());
        }
      }
    }
  }
  auto counts = j.find("setAsideCounts");
  if (counts != j.end() && counts->is_object()) {
    for (const auto& [key, count] : counts->items()) {
      // Only unsigned integers are kept, so a negative or fractional count is dropped and the key
      // reads as never counted.
      if (count.is_number_unsigned()) base.set_aside_counts[key] = count.get<std::uint64_t>();
    }
  }
  auto written = j.find("written");
  if (written != j.end() && written->is_object()) {
    for (const auto& [key, entry] : written->items()) {
      if (!entry.is_object()) continue;
      HashMap& hashes = base.written[key];
      for (const auto& [id, hash] : entry.items()) {
        if (hash.is_string()) hashes[id] = hash.get<std::string>();
      }
    }
  }
  auto copied = j.find("deletionsCopiedAside");
  if (copied != j.end() && copied->is_array()) {
    for (const Json& entry : *copied) {
      if (!entry.is_object()) continue;
      auto version = entry.find("version");
      auto copy = entry.find("copy");
      auto parsed = entry.find("parsed");
      if (version == entry.end() || !version->is_string() || copy == entry.end() ||
          !copy->is_string()) {
        continue;
      }
      // Going through remember_copied_aside keeps the file's entries unique per version and within
      // kMaxCopiedAside. Parsed is false unless stored as a true boolean.
      remember_copied_aside(base, {version->get<std::string>(), copy->get<std::string>(),
                                   parsed != entry.end() && parsed->is_boolean() && parsed->get<bool>()});
    }
  }
  auto moving = j.find("deletionsMovingAside");
  if (moving != j.end() && moving->is_array()) {
    for (const Json& copy : *moving) {
      if (copy.is_string()) base.moving_aside.push_back(copy.get<std::string>());
    }
  }
  base.settings_hash = text_of("settingsHash");
  base.written_settings_hash = text_of("writtenSettingsHash");
  return base;
}

// An entry with the same version is removed first, so the new one replaces it and moves to the
// end. When the list then holds more than kMaxCopiedAside entries, the oldest at the front are
// erased until exactly kMaxCopiedAside remain.
void remember_copied_aside(SyncBase& base, CopiedAside copied) {
  std::erase_if(base.copied_aside,
                [&copied](const CopiedAside& known) { return known.version == copied.version; });
  base.copied_aside.push_back(std::move(copied));
  if (base.copied_aside.size() > kMaxCopiedAside) {
    base.copied_aside.erase(base.copied_aside.begin(),
                            base.copied_aside.end() - static_cast<std::ptrdiff_t>(kMaxCopiedAside));
  }
}

// The returned pointer points into base.copied_aside, so any later remember_copied_aside call can
// leave it dangling.
const CopiedAside* find_copied_aside(const SyncBase& base, const std::string& version) {
  for (const CopiedAside& known : base.copied_aside) {
    if (known.version == version) return &known;
  }
  return nullptr;
}

// If this installation last wrote the remote settings and the remote hash still equals that write,
// the remote hash is the agreed one. For example, with written "h2" and remote "h2" the answer is
// "h2", and with remote "h3" it is settings_hash. With no written hash recorded, settings_hash is
// always the answer.
std::optional<std::string> agreed_settings_hash(const SyncBase& base,
                                                const std::optional<std::string>& remote) {
  if (base.written_settings_hash && remote == base.written_settings_hash) return remote;
  return base.settings_hash;
}

SetAsideCopies set_aside_copies_of(const std::filesystem::path& store_file) {
  SetAsideCopies copies;
  for (const std::string& name : store::set_aside_copies(store_file)) {
    struct stat st {};
    const std::filesystem::path copy = store_file.parent_path() / name;
    // A copy that cannot be looked at has no identity: it is new to a base
    // that knew it by one, so the guard errs on the side of deleting nothing.
    copies[name] = ::lstat(copy.c_str(), &st) != 0
                       ? std::string("?")
                       : std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                             std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec);
  }
  return copies;
}

StoreSetAside store_set_aside(const std::filesystem::path& store_file) {
  return {set_aside_copies_of(store_file), store::set_aside_count(store_file)};
}

// This answers true when the count cannot be read, when the count differs from the recorded one,
// or when there is no record and the count is above zero. It also answers true when any present
// copy is unknown or has a different non-empty recorded identity. Copies that have disappeared
// since never make it true.
bool set_aside_since(const SyncBase& base, const std::string& key, const StoreSetAside& now) {
  if (!now.count.ok()) return true;
  auto seen_count = base.set_aside_counts.find(key);
  if (seen_count == base.set_aside_counts.end() ? *now.count > 0
                                                : *now.count != seen_count->second) {
    return true;
  }
  auto seen = base.set_aside.find(key);
  for (const auto& [name, identity] : now.copies) {
    // With no record for the key, any present copy counts as new. When there are no copies, the
    // loop never runs.
    if (seen == base.set_aside.end()) return true;
    auto known = seen->second.find(name);
    if (known == seen->second.end()) return true;
    // The same name, another file: the store was set aside again after the
    // copy of that name was removed.
    if (!known->second.empty() && known->second != identity) return true;
  }
  return false;
}

// The copies replace the recorded set outright. An unreadable count leaves the previous count in
// place, so the next set_aside_since still compares against that older count.
void remember_set_aside(SyncBase& base, const std::string& key, StoreSetAside now) {
  base.set_aside[key] = std::move(now.copies);
  if (now.count.ok()) base.set_aside_counts[key] = *now.count;
}

// The folder identity is saved alongside the data so that load_sync_base can refuse this base for
// any other folder. The written hashes, the written settings hash and both deletion lists are
// stored only when present. Each is read back as empty when its key is missing.
Status save_sync_base(const AppPaths& app, const FolderIdentity& folder, const SyncBase& base) {
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path path, sync_base_path(app));
  Json json = Json::object();
  json["url"] = folder.url;
  json["username"] = folder.username;
  json["remotePath"] = folder.remote_path;
  Json stores = Json::object();
  for (const auto& [key, hashes] : base.stores) stores[key] = hashes;
  json["stores"] = std::move(stores);
  Json set_aside = Json::object();
  for (const auto& [key, names] : base.set_aside) set_aside[key] = names;
  json["setAside"] = std::move(set_aside);
  json["setAsideCounts"] = base.set_aside_counts;
  // A missing hash is stored as null, which load reads back as nullopt because it is not a string.
  json["settingsHash"] = base.settings_hash ? Json(*base.settings_hash) : Json();
  if (!base.written.empty()) {
    Json written = Json::object();
    for (const auto& [key, hashes] : base.written) written[key] = hashes;
    json["written"] = std::move(written);
  }
  if (base.written_settings_hash) json["writtenSettingsHash"] = *base.written_settings_hash;
  if (!base.copied_aside.empty()) {
    Json copied = Json::array();
    for (const CopiedAside& entry : base.copied_aside) {
      copied.push_back({{"version", entry.version}, {"copy", entry.copy}, {"parsed", entry.parsed}});
    }
    json["deletionsCopiedAside"] = std::move(copied);
  }
  if (!base.moving_aside.empty()) json["deletionsMovingAside"] = base.moving_aside;
  // The file is written through atomic_write with mode 0600, so only the owner can read or write
  // it.
  return atomic_write(path, store::pretty_json(json), 0600);
}

}  // namespace kavro::webdav
