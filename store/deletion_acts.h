// store/deletion_acts.h
// The deletions a user made in a record store, kept beside it so that a
// sync can tell a record the user deleted from one the store merely lacks (a
// damaged store set aside, a store file removed or replaced, a restore from
// an older copy): "<store folder>/.<file name>.deleted", one member per id
// deleted with the time of the deletion:
//   {"schemaVersion":1,"deleted":{"<id>":{"deletedAt":"..."}}}
// A deletion is recorded before the record leaves the store, under a lock
// held until it has left (record_deletion_acts_then), and stays until a sync
// has its record on the server (clear_deletion_acts). An act whose record the
// store still holds is a deletion that did not happen (the program stopped
// between the two steps): the next read with the store withdraws it. A file
// that does not read (damaged bytes, empty, a folder in its place) is set
// aside, never written over, and the names of its copies are kept in the
// new file ("unreadableCopies") until a sync has said so. Members this
// version does not know are kept. Replaced crash-safely; at most
// kMaxDeletionActs are kept (the oldest go first).
// Free functions, safe from any thread: one lock in the process guards every
// read-modify-write of these files.
//
//   KAVRO_RETURN_IF_ERROR(store::record_deletion_acts(store_file, {id}, now));
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
// does not read as JSON of this shape, or a folder in its place, is set aside
// (store/set_aside.h) and read as none; any other failure (no permission) is
// the system's text.
Result<DeletionActs> read_deletion_acts(const std::filesystem::path& store_file,
                                        const Clock& clock);

// The record as a sync reads it, with the store.
struct DeletionActsRead {
  DeletionActs acts;
  // Names of the copies of records that did not read, set aside since a
  // sync last cleared them: the deletions they held are unknown.
  std::vector<std::string> unreadable_copies;
  // Why the record could not be read at all (its acts unknown).
  std::optional<std::string> error;
};
// Calls `read_store` (which answers the ids the store holds) and reads the
// record, both under the lock record_deletion_acts_then holds across a
// deletion; acts whose id the store holds are withdrawn. Fails only with
// `read_store`'s failure.
Result<DeletionActsRead> read_deletion_acts_with_store(
    const std::filesystem::path& store_file, const Clock& clock,
    const std::function<Result<std::set<std::string>>()>& read_store);

// Records that the user deleted `ids` at `deleted_at`.
Status record_deletion_acts(const std::filesystem::path& store_file,
                            const std::vector<std::string>& ids, const std::string& deleted_at,
                            const Clock& clock);
// The same, then `remove` (the records' removal from the store) under the
// same lock; when `remove` fails the acts are withdrawn and its failure is
// the answer. A failure to record runs nothing.
Status record_deletion_acts_then(const std::filesystem::path& store_file,
                                 const std::vector<std::string>& ids,
                                 const std::string& deleted_at, const Clock& clock,
                                 const std::function<Status()>& remove);

// Drops the deletions of `ids` (a record saved again under its id, a
// deletion that did not happen).
Status withdraw_deletion_acts(const std::filesystem::path& store_file,
                              const std::vector<std::string>& ids, const Clock& clock);

// Drops the deletions in `done` that are still as they were (a deletion made
// again meanwhile stays for the next sync), and the names in
// `unreadable_said` from "unreadableCopies". Writes nothing when none is left
// to drop.
Status clear_deletion_acts(const std::filesystem::path& store_file, const DeletionActs& done,
                           const Clock& clock,
                           const std::vector<std::string>& unreadable_said = {});

}  // namespace kavro::store
