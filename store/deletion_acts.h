// store/deletion_acts.h
// The deletions a user made in a record store, kept beside it so that a
// sync can tell a record the user deleted from one the store merely lacks (a
// damaged store set aside, a store file removed or replaced, a restore from
// an older copy): "<store folder>/.<file name>.deleted", one member per id
// deleted with the time of the deletion:
//   {"schemaVersion":1,"deleted":{"<id>":{"deletedAt":"..."}}}
// A deletion is recorded before the record leaves the store and stays until
// a sync has taken it to the server (clear_deletion_acts). Members this
// version does not know are kept. Replaced crash-safely; at most
// kMaxDeletionActs are kept (the oldest go first).
// Free functions, safe from any thread: one lock in the process guards every
// read-modify-write of these files.
//
//   KAVRO_RETURN_IF_ERROR(store::record_deletion_acts(store_file, {id}, now));
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace kavro::store {

// How many deletions a store keeps waiting for a sync; far more than a user
// deletes between two syncs.
inline constexpr size_t kMaxDeletionActs = 10000;

// Id -> the time of its deletion (RFC 3339, as store::now writes it).
using DeletionActs = std::map<std::string, std::string>;

// The file that keeps the deletions made in `store_file`.
std::filesystem::path deletion_acts_path(const std::filesystem::path& store_file);

// The deletions waiting for a sync; none when there is no file. A file that
// does not read as JSON of this shape is set aside (store/set_aside.h) and
// read as none; any other failure (a folder in its place, no permission) is
// the system's text.
Result<DeletionActs> read_deletion_acts(const std::filesystem::path& store_file,
                                        const Clock& clock);

// Records that the user deleted `ids` at `deleted_at`.
Status record_deletion_acts(const std::filesystem::path& store_file,
                            const std::vector<std::string>& ids, const std::string& deleted_at,
                            const Clock& clock);

// Drops the deletions of `ids` (a record saved again under its id, a
// deletion that did not happen).
Status withdraw_deletion_acts(const std::filesystem::path& store_file,
                              const std::vector<std::string>& ids, const Clock& clock);

// Drops the deletions in `done` that are still as they were (a deletion made
// again meanwhile stays for the next sync). Writes nothing when none is left
// to drop.
Status clear_deletion_acts(const std::filesystem::path& store_file, const DeletionActs& done,
                           const Clock& clock);

}  // namespace kavro::store
