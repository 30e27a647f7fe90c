// store/vault_config.h
// The vault setting (is the vault on, and the folder the user typed), its file
// <app data>/local-vault/config.json, and the one place that decides where
// each kind of user content lives (content_dir). Nothing is kept in memory:
// every call reads the setting file again. Free functions; safe from any
// thread (the last writer of the setting wins).
//
//   KAVRO_ASSIGN_OR_RETURN(std::filesystem::path media, vault::content_dir(app, 0));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "store/set_aside.h"

namespace kavro::vault {

struct VaultConfig {
  bool enabled = false;
  // The folder as the user typed it (may begin with "~"); never trimmed here.
  std::optional<std::string> path;

  friend bool operator==(const VaultConfig&, const VaultConfig&) = default;
};

// {"enabled": bool, "path": string or null}.
Json vault_config_to_json(const VaultConfig& config);

// From an object ("enabled" required and boolean; "path" a string, null or
// missing; other members ignored) or a two-element array [enabled, path], with
// the texts the command `vault_config_save` answers: "missing field
// `enabled`", "invalid type: string \"yes\", expected a boolean",
// "invalid length 1, expected struct VaultConfig with 2 elements",
// "invalid type: string \"on\", expected struct VaultConfig".
Result<VaultConfig> vault_config_from_json(const Json& json);

// The setting file's text: two-space indentation, "enabled" then "path" (null
// when absent), no final newline.
std::string vault_config_text(const VaultConfig& config);

// <app data>/local-vault/config.json; creates the folder (and app data).
Result<std::filesystem::path> vault_config_path(const AppPaths& app);

// The setting; the default (off, no path) when the file does not exist. A
// file that cannot be decoded (ill-formed UTF-8 included) is set aside
// (store/set_aside.h) and logged, and the default is answered. Fails with the
// I/O error's text or the application-data failure. When no copy can be
// made the file stays, and `unreadable` (when given) says so.
Result<VaultConfig> load_vault_config(
    const AppPaths& app, std::optional<store::UnreadableSettings>* unreadable = nullptr);

// Writes the setting file (crash-safe replace) in vault_config_text's form.
Status write_vault_config(const AppPaths& app, const VaultConfig& config);

// The vault folder from `path` alone: trimmed; "~/x" or "~\x" under $HOME (else
// $USERPROFILE); anything else literally. Failures: "Vault folder is not
// configured" (absent or blank), "Cannot resolve the home directory", "Path
// contains a NUL character", "Vault path must be absolute" (a relative path,
// "~" and "~name/x" included).
Result<std::filesystem::path> vault_root(const VaultConfig& config);

// The folder of a content kind (0 note media, 1 live recordings, 2 audio-editor
// exports, 3 and above recording-card files); not created. With the vault on
// it lies under the vault root ("Inspirations", "Recordings", "Transcriptions",
// "Recordings/Card"), or under app data with those same names when the root
// cannot be resolved; with the vault off under app data ("inspirations",
// "live-translations/recovery", "audio-edits", "recordings/card").
Result<std::filesystem::path> content_dir(const AppPaths& app, std::uint8_t kind);

// The configured vault root whether or not the vault is on; absent when the
// path is missing, blank or cannot be resolved.
Result<std::optional<std::filesystem::path>> vault_user_dir(const AppPaths& app);

// <Documents>/Kavro知识库 as text (ill-formed UTF-8 replaced); creates
// nothing. "unknown path" when there is no Documents folder. Also the command
// `vault_default_path`.
Result<std::string> vault_default_path(const AppPaths& app);

// The command `vault_config_get`: the setting in its JSON form, with
// "damagedCopy" when the setting in force is the default because its file
// was set aside as damaged and no setting was saved since, and with
// "unreadable" (store/set_aside.h) when the damaged file could not be set
// aside.
Result<Json> vault_config_get(const AppPaths& app);

}  // namespace kavro::vault
