// store/vault_notes.h
// The front-end's notes as Markdown files at the top of the vault folder: the
// front-end renders each note and hands over a VaultNote; the file name comes
// from the title, and the index of the store "local-vault" remembers which
// file belongs to which note id. Commands vault_write_note, vault_write_notes
// (with the event "vault-sync-progress"), vault_read_note, vault_remove_note.
// Free functions, safe from any thread; each command that changes the index
// holds the index store's lock from loading the index to writing it back (a
// read takes the store's shared parsed copy, no lock).
//
//   KAVRO_RETURN_IF_ERROR(vault::vault_write_note(app, note));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "store/vault_notes_index.h"

namespace kavro::vault {

// Sends one event to the page (the application's emit).
using EmitFn = std::function<void(std::string_view event, const Json& payload)>;

inline constexpr char kVaultNotesStore[] = "local-vault";
inline constexpr char kVaultSyncProgressEvent[] = "vault-sync-progress";

struct VaultNote {
  std::string file_id;   // "fileId": the index key
  std::string title;     // "title": the file name is made from it
  std::string markdown;  // "markdown": the file's whole content
  friend bool operator==(const VaultNote&, const VaultNote&) = default;
};

// From {"fileId", "title", "markdown"} (all required strings, other members
// ignored) or a three-element array in that order. Failures: "missing field
// `title`", "invalid type for `title`: expected a string", "invalid length 2,
// expected 3 elements", "invalid type: expected struct VaultNote".
Result<VaultNote> vault_note_from_json(const Json& json);

struct VaultBatchSummary {
  std::uint64_t written = 0;
  std::uint64_t failed = 0;
  std::vector<std::string> errors;  // "<title>: <message>", in batch order
  friend bool operator==(const VaultBatchSummary&, const VaultBatchSummary&) = default;
};

// {"written", "failed", "errors"} in this order.
OrderedJson to_json(const VaultBatchSummary& summary);

// Writes notes into `vault_folder` (which exists) so that no kill and no
// failed save loses a note whose save was answered, or leaves a file the
// index does not account for: first what earlier writes left is settled
// (VaultIndex::settle); then each note's file name is chosen
// (store/vault_notes_index.h), and names new to their rows are saved as
// strays; then the files are written crash-safely and one save makes the
// rows name them; only then are the replaced files deleted (only files this
// index wrote in this same folder). `after_note(i)` runs after each note.
// Answers one status per note (a failing note does not stop the others), or
// the failure of a save of the index.
Result<std::vector<Status>> write_notes_with_index(const std::filesystem::path& vault_folder,
                                                   const std::vector<VaultNote>& notes,
                                                   VaultIndex& index, const Clock& clock,
                                                   const std::function<void(size_t)>& after_note);

// `vault_write_note` {note} -> null. "Local vault is disabled" when the vault
// is off; the vault setting's messages; I/O and store failures.
Status vault_write_note(const AppPaths& app, const VaultNote& note, const Clock& clock);

// `vault_write_notes` {notes} -> VaultBatchSummary (asynchronous command; runs
// on the calling thread). Emits "vault-sync-progress" {"done", "title",
// "total"} after each note. A failing note does not stop the batch.
Result<VaultBatchSummary> vault_write_notes(const AppPaths& app,
                                            const std::vector<VaultNote>& notes, const EmitFn& emit,
                                            const Clock& clock);

// At start-up: settles what an interrupted write left in the vault folder
// and re-points rows whose file is gone at their title's file beside it
// (VaultIndex::repoint_missing). Nothing to do without a vault folder.
Status repair_vault_notes(const AppPaths& app, const Clock& clock);

// `vault_read_note` {fileId} -> the Markdown text, or absent (null) when the
// vault is off, has no folder, the id is not indexed or the file cannot be
// read as UTF-8.
Result<std::optional<std::string>> vault_read_note(const AppPaths& app, std::string_view file_id);

// `vault_remove_note` {fileId} -> null. Deletes the note's file (only the one
// the index says it wrote in the current vault folder) and its rows.
Status vault_remove_note(const AppPaths& app, std::string_view file_id);

}  // namespace kavro::vault
