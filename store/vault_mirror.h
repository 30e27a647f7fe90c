// store/vault_mirror.h
// The journal and task mirror: every quick note and every to-do is kept as a
// Markdown file under the entries root (the vault folder when the vault is on,
// else <app data>/vault), in "Journal" or "Tasks", with the note's images and
// audio copied to attachments/<note key>/. The index of the store
// "local-vault-entries" maps record ids to file names and remembers what was
// written, so an unchanged record is not rewritten.
// The sync entry points answer whether the file was written; a failure is
// also logged, so callers that go on anyway leave a trace of it.
// Free functions, safe from any thread; each holds the index store's lock from
// loading the index to writing it back.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "store/vault_config.h"
#include "store/vault_mirror_markdown.h"

namespace kavro::vault {

inline constexpr char kVaultEntriesStore[] = "local-vault-entries";

// The folder the mirror lives in, created: the vault root when the vault is
// on and its root resolves, else <app data>/vault.
Result<std::filesystem::path> entries_root(const AppPaths& app, const VaultConfig& config);

// Writes one entry: copies its missing attachments (each only when the source
// exists and the target does not; a failed copy is skipped, a folder that
// cannot be created ends the call), then writes the Markdown crash-safely
// unless the index shows the same content already written there, renames the
// file when the title's name changed, and updates the index.
Status write_entry(const AppPaths& app, const VaultEntry& entry, const Clock& clock);

// After a quick note is saved or transcribed. Fails with "Could not write
// the journal note: " and the reason.
Status sync_journal(const AppPaths& app, const Json& note, const Clock& clock);
// After a to-do is saved or added to the calendar. Fails with "Could not
// write the task note: " and the reason.
Status sync_task(const AppPaths& app, const Json& todo, const Clock& clock);
// After a quick note ("Journal", its note key) or a to-do ("Tasks", none) is
// deleted: removes the file this index wrote in the current entries root, the
// note's attachment folder (only a safe key, inside "attachments") and the
// key's index rows.
void remove_entry(const AppPaths& app, std::string_view key, std::string_view folder,
                  std::optional<std::string_view> attachment_key);

}  // namespace kavro::vault
