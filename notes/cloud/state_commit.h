// notes/cloud/state_commit.h
// One change of the local notes (`local-inspirations`) together with the
// bound account's queue (ops.json) and cache (cache.json, the cursor in it)
// as a unit that a crash cannot split. The change is first written whole to
// the journal <account>/commit.json with the crash-safe write; then the note
// store, the queue and the cache are rewritten from it, the media folders
// and Markdown mirrors of removed notes go, and the journal is removed. A
// journal a crash left behind is applied again (every step is idempotent)
// by the next holder of the sync gate, before it reads any of these files:
// at every instant the files on disk are either the state before the change
// or, through the journal, the state after it.
// Free functions; callers hold the sync gate (notes/cloud/sync_gate.h) and
// take the note store's lock only inside (gate first, store lock second).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "notes/cloud/cloud_state.h"

namespace kavro::notes::cloud {

inline constexpr char kNotesStore[] = "local-inspirations";
inline constexpr char kCommitJournal[] = "commit.json";

// What a commit does to `local-inspirations`: each record of `put` replaces
// the first note with its `id` (in place) or is appended; every note whose
// `id` is in `remove` is removed with its media folder and mirror.
struct NotesChange {
  std::vector<Json> put;
  std::vector<std::string> remove;
};

// Applies `notes` to the note store (no journal; for an unbound program and
// for the commit itself).
Status apply_notes_change(const AppPaths& app, const NotesChange& notes);

// The journaled commit of the note store, the queue and the cache; the
// cache's remembered deletes whose note has no queued operation go.
Status commit_account_change(const AppPaths& app, const std::filesystem::path& account,
                             const AccountCache& cache, const std::vector<Json>& ops,
                             const NotesChange& notes);

// Applies and removes a journal a crash left in `account`; nothing when
// there is none. A journal that does not parse is kept aside and ignored.
Status finish_interrupted_commit(const AppPaths& app, const std::filesystem::path& account);

}  // namespace kavro::notes::cloud
