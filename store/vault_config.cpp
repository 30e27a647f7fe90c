// store/vault_config.cpp
#include "store/vault_config.h"

#include <cstdlib>

#include "base/atomic_file.h"
#include "base/json_decode.h"
#include "base/path_text.h"
#include "store/json_text.h"
#include "store/record_store.h"
#include "store/set_aside.h"
#include "store/unicode_space.h"

namespace kavro::vault {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kExpected = "struct VaultConfig with 2 elements";

// `enabled` must be a boolean; `path` a string, null or missing.
Result<VaultConfig> decode(const Json& enabled, const Json* path) {
  KAVRO_ASSIGN_OR_RETURN(bool on, decode_bool(enabled));
  VaultConfig config;
  config.enabled = on;
  if (path != nullptr && !path->is_null()) {
    KAVRO_ASSIGN_OR_RETURN(std::string text, decode_string(*path));
    config.path = std::move(text);
  }
  return config;
}

// A usable environment value: set, non-empty and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

Json vault_config_to_json(const VaultConfig& config) {
  return Json{{"enabled", config.enabled},
              {"path", config.path ? Json(*config.path) : Json(nullptr)}};
}

Result<VaultConfig> vault_config_from_json(const Json& json) {
  if (json.is_array()) {
    // Elements are read in order, so an element's mismatch comes before a
    // length error.
    if (json.empty()) return json_invalid_length(0, kExpected);
    if (json.size() < 2) {
      KAVRO_RETURN_IF_ERROR(decode_bool(json[0]).status());
      return json_invalid_length(1, kExpected);
    }
    KAVRO_ASSIGN_OR_RETURN(VaultConfig config, decode(json[0], &json[1]));
    if (json.size() > 2) return json_invalid_length(json.size(), "fewer elements in array");
    return config;
  }
  if (!json.is_object()) return json_type_error(json, "struct VaultConfig");
  auto enabled = json.find("enabled");
  if (enabled == json.end()) return json_missing_field("enabled");
  auto path = json.find("path");
  return decode(*enabled, path == json.end() ? nullptr : &*path);
}

std::string vault_config_text(const VaultConfig& config) {
  // Keys sort as "enabled", "path": the written form keeps that order.
  return store::pretty_json(vault_config_to_json(config));
}

Result<fs::path> vault_config_path(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path folder, store::local_store_path(app, "local-vault"));
  return folder.parent_path() / "config.json";
}

Result<VaultConfig> load_vault_config(const AppPaths& app,
                                      std::optional<store::UnreadableSettings>* unreadable) {
  KAVRO_ASSIGN_OR_RETURN(fs::path file, vault_config_path(app));
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> text, read_whole_file(file));
  if (!text) return VaultConfig{};
  Result<VaultConfig> config = Corruption("stream did not contain valid UTF-8");
  if (is_valid_utf8(*text)) {
    Result<Json> json = store::parse_json_text(*text);
    config = json.ok() ? vault_config_from_json(*json) : Result<VaultConfig>(json.status());
  }
  if (config.ok()) return config;
  // A setting that does not read is set aside and logged, and the defaults
  // (vault off) are in force: left in place it turned the vault off without
  // a word and was lost at the next save. Ill-formed UTF-8 is set aside too:
  // left in place, it failed every call on the setting, saving included (and
  // every content folder), until the file was removed by hand.
  // vault_config_get names the copy until a setting is saved again.
  std::optional<store::UnreadableSettings> stays =
      store::set_aside_settings(file, "Vault settings", config.error(), SystemClock());
  if (unreadable) *unreadable = std::move(stays);
  return VaultConfig{};
}

Status write_vault_config(const AppPaths& app, const VaultConfig& config) {
  KAVRO_ASSIGN_OR_RETURN(fs::path file, vault_config_path(app));
  return atomic_write(file, vault_config_text(config));
}

Result<fs::path> vault_root(const VaultConfig& config) {
  std::string_view text = config.path ? store::trim_space(*config.path) : std::string_view();
  if (text.empty()) return FailedPrecondition("Vault folder is not configured");
  KAVRO_ASSIGN_OR_RETURN(fs::path typed, path_from_text(text));
  if (text.size() >= 2 && (text.substr(0, 2) == "~/" || text.substr(0, 2) == "~\\")) {
    std::optional<std::string> home = env_text("HOME");
    if (!home) home = env_text("USERPROFILE");
    if (!home) return FailedPrecondition("Cannot resolve the home directory");
    typed = fs::path(*home) / fs::path(text.substr(2));
  }
  // A relative path would name a folder in whatever the working folder is.
  if (!typed.is_absolute()) return InvalidArgument("Vault path must be absolute");
  return typed;
}

Result<fs::path> content_dir(const AppPaths& app, std::uint8_t kind) {
  KAVRO_ASSIGN_OR_RETURN(VaultConfig config, load_vault_config(app));
  // With the vault on but its root unresolvable, the base falls back to app
  // data while the names stay the vault's (content relocation agrees).
  std::optional<fs::path> base;
  if (config.enabled) {
    if (Result<fs::path> root = vault_root(config); root.ok()) base = std::move(root).value();
  }
  if (!base) {
    KAVRO_ASSIGN_OR_RETURN(base, store::app_data_dir(app));
  }
  if (kind > 3) kind = 3;
  if (config.enabled) {
    switch (kind) {
      case 0:
        return *base / "Inspirations";
      case 1:
        return *base / "Recordings";
      case 2:
        return *base / "Transcriptions";
      default:
        return *base / "Recordings" / "Card";
    }
  }
  switch (kind) {
    case 0:
      return *base / "inspirations";
    case 1:
      return *base / "live-translations" / "recovery";
    case 2:
      return *base / "audio-edits";
    default:
      return *base / "recordings" / "card";
  }
}

Result<std::optional<fs::path>> vault_user_dir(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(VaultConfig config, load_vault_config(app));
  Result<fs::path> root = vault_root(config);
  if (!root.ok()) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(root).value());
}

Result<std::string> vault_default_path(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path documents, app.documents_dir());
  return path_to_text(documents / "Kavro知识库");
}

Result<Json> vault_config_get(const AppPaths& app) {
  std::optional<store::UnreadableSettings> unreadable;
  KAVRO_ASSIGN_OR_RETURN(VaultConfig config, load_vault_config(app, &unreadable));
  Json answer = vault_config_to_json(config);
  // Beside the setting: the damaged file it was reset from, so the page can
  // tell the user that the vault was turned off and where the old setting is
  // (a reset without a word left the user's vault off unnoticed).
  KAVRO_ASSIGN_OR_RETURN(fs::path file, vault_config_path(app));
  if (std::optional<fs::path> copy = store::defaults_since_set_aside(file)) {
    answer[store::kDamagedCopyMember] = path_to_text(*copy);
  }
  if (unreadable) answer[store::kUnreadableMember] = store::to_json(*unreadable);
  return answer;
}

}  // namespace kavro::vault
