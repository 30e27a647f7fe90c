// store/vault_mirror.h
// The journal and task mirror: every quick note and every to-do is kept as a
// Markdown file under the entries root (the vault folder when the vault is on,
// else <app data>/vault), in "Journal" or "Tasks", with the note's images and
// audio copied to attachments/<note key>/. The index of the store
// "local-vault-entries" maps record ids to file names and remembers what was
// written, so an unchanged record is not rewritten.
// The stored record is the truth and its file a copy: a failure to write the
// copy never fails the caller's save. The sync entry points still answer
// where and why a write failed, and log it, and a save answers it beside its
// record (saved_answer) for the page to show: swallowed, it left the user
// counting on a Markdown file in the vault that was never written.
// An index that is lost (a damaged one is set aside and reads empty) is
// rebuilt from the files themselves, each of which names its record
// (store/vault_mirror_rebuild.h); the hashes of what was written are also
// kept beside the index (store/vault_mirror_written.h), so that a file taken
// back is deleted later only when it holds bytes the mirror wrote.
// Free functions, safe from any thread; each holds the index store's lock from
// loading the index to writing it back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A mirror write that failed: the file or folder it stopped at (empty when
// none was reached, e.g. the application-data folder is unknown) and the
// system's reason.
struct MirrorFailure {
  std::filesystem::path path;
  std::string reason;
};
// {"path": text, "reason": text}.
Json to_json(const MirrorFailure& failure);

// The member of a save's answer that carries the failure of its copy.
inline constexpr char kMirrorWarningMember[] = "mirrorWarning";
// The answer of a save whose record is stored: the record, with
// "mirrorWarning": {"path", "reason"} when its Markdown copy failed.
Json saved_answer(Json record, const std::optional<MirrorFailure>& failure);

// Writes one entry: copies its missing attachments (each only when the source
// exists and the target does not; a failed copy is skipped, a folder that
// cannot be created ends the call), then writes the Markdown crash-safely
// unless the index shows the same content already written there, renames the
// file when the title's name changed, and updates the index. Answers nothing
// when the file is written (or already was), else where and why it stopped.
std::optional<MirrorFailure> write_entry(const AppPaths& app, const VaultEntry& entry,
                                         const Clock& clock);

// After a quick note is saved or transcribed: nothing, or the failure
// (logged as "Could not write the journal note <path>: <reason>").
std::optional<MirrorFailure> sync_journal(const AppPaths& app, const Json& note,
                                          const Clock& clock);
// After a to-do is saved or added to the calendar: nothing, or the failure
// (logged as "Could not write the task note <path>: <reason>").
std::optional<MirrorFailure> sync_task(const AppPaths& app, const Json& todo, const Clock& clock);
// After many to-dos were stored at once (a WebDAV sync's pull): each one's
// file as sync_task writes it, with one load and one write of the index for
// all of them, so the cost grows with the records, not with their square.
// Answers the failures, each logged as sync_task logs it; a failed file does
// not stop the others.
std::vector<MirrorFailure> sync_tasks(const AppPaths& app, const std::vector<Json>& todos,
                                      const Clock& clock);
// After a quick note ("Journal", its note key) or a to-do ("Tasks", none) is
// deleted: removes the file this index wrote in the current entries root, the
// note's attachment folder (only a safe key, inside "attachments") and the
// key's index rows.
void remove_entry(const AppPaths& app, std::string_view key, std::string_view folder,
                  std::optional<std::string_view> attachment_key);
// One record deleted: its key and, for a quick note, its note key.
struct EntryRemoval {
  std::string key;
  std::optional<std::string> attachment_key;
};
// remove_entry for many records of one folder, with one load and one write
// of the index.
void remove_entries(const AppPaths& app, const std::vector<EntryRemoval>& removals,
                    std::string_view folder, const Clock& clock);

}  // namespace kavro::vault
