// store/record_store.h
// Named record stores: each store is one JSON array of records in
// <app data>/<store name>/index.json, replaced whole with the crash-safe
// write. Records are opaque JSON values found by their string `id` and listed
// newest `createdAt` first. Also the program's time stamp (`now`) and
// `value_text`.
// The process keeps the parsed records of each store file it read or wrote,
// with the file's identity (device, inode, size, modification time to the
// nanosecond); a read parses the file again only when that identity changed,
// so another program's change is seen and this process's writes cost no
// re-read. Of each version it wrote itself it holds a descriptor (one per
// store file), so that no other writer's replace can take that inode number.
// Beside the records it keeps the text each was last written as, so a write
// serialises only the records that changed (see RecordEdit); the bytes are
// those of serialising them all.
// Threading: free functions, callable from any thread. Every read-modify-write
// (save, update, remove, modify_store) holds the store's in-process lock (one
// per store file, see lock_store), so overlapping changes from several threads
// are all kept. Plain reads take no lock: a reader always sees a complete
// file, and the parsed copy is swapped whole.
//
//   AppPaths app = AppPaths::from_environment();
//   KAVRO_RETURN_IF_ERROR(store::save_store_value(app, "local-todos", record).status());
//   KAVRO_ASSIGN_OR_RETURN(std::vector<Json> todos, store::list_store(app, "local-todos"));
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::store {

// The application-data folder, created with all missing parents on every call.
// "unknown path" when it cannot be resolved.
Result<std::filesystem::path> app_data_dir(const AppPaths& app);

// <app data>/<store>/index.json; creates the folder <app data>/<store>, not the
// file. The store name is joined as given (callers pass fixed names).
Result<std::filesystem::path> local_store_path(const AppPaths& app, std::string_view store);

// The records of a store file in file order. A missing file and one holding
// only white space read as empty. Rows that are not objects with a string
// `id` are records too: kept as they are, never found by an id. A file this
// program cannot have written is damaged: an empty (0-byte) file, ill-formed
// UTF-8, or anything that is not one JSON array (including a byte-order mark
// or trailing text). It is moved aside to
// "<file name>.corrupt-<local %Y%m%d-%H%M%S>", or the next free "-2", "-3"
// of that second (store/set_aside.h: no earlier copy is replaced), logged,
// and the read fails with
// "Local store <path> is unreadable (<reason>); preserved as <new path>", or,
// when the move fails, "... could not preserve it (<os error>)"; from then on
// the store reads as empty. `clock` gives the time of that name.
Result<std::vector<Json>> read_array(const std::filesystem::path& path, const Clock& clock);
// The same, naming a quarantined file by the real time. The record stores'
// own functions read through it; they take no clock yet.
Result<std::vector<Json>> read_array(const std::filesystem::path& path);

// The same records shared with the parsed copy the process keeps (no copy is
// made); they stay valid and unchanged while held.
Result<std::shared_ptr<const std::vector<Json>>> read_shared(const std::filesystem::path& path,
                                                             const Clock& clock);

// Replaces the file with exactly these records in the written form (see
// store/json_text.h) through atomic_write, rows without a string `id`
// included. Records equal (same_written_form) to those kept for the file, at
// its start or its end, reuse their kept text.
Status write_array(const std::filesystem::path& path, const std::vector<Json>& records);

// The store's in-process lock for the store file `path` (keyed by its
// canonical path). Held by save, update and remove around their whole
// read-modify-write; other subsystems that read, change and write a store file
// themselves take it the same way. Do not call the store's own save, update or
// remove while holding it (the lock is not recursive).
std::unique_lock<std::mutex> lock_store(const std::filesystem::path& path);

// One locked read-modify-write of the store file: `change` gets the records
// and returns whether it changed them (false only when it changed nothing);
// the file is written when it did. Its failure is returned and nothing is
// written. Do not call the store's functions that lock from `change`.
Status modify_store(const std::filesystem::path& path, const Clock& clock,
                    const std::function<Result<bool>(std::vector<Json>& records)>& change);

// The records of one change through modify_records, noting which of them the
// change reached, so that only those are written anew: the file is the join
// of each record's kept text (store/json_text.h), and a save of one record
// costs that record, not the store.
class RecordEdit {
 public:
  RecordEdit(std::vector<Json>& records, std::vector<std::string>& texts);

  const std::vector<Json>& records() const { return records_; }
  // The position of the first record whose `id` is the string `id`.
  std::optional<size_t> find_id(std::string_view id) const;
  // Record `i` to change (it is written anew).
  Json& change(size_t i);
  void append(Json record);
  // Replaces the first record with the same string `id` in its place, or
  // appends `record` (one without a string `id` is always appended).
  void put(Json record);
  // Removes the records for which `doomed` holds; returns how many.
  size_t remove_if(const std::function<bool(const Json&)>& doomed);
  // All records, any of which may change (all are written anew).
  std::vector<Json>& all();

  // How many changes were made through this edit so far (any call above but
  // records() and find_id, and a remove_if that removed something).
  size_t changes() const { return changes_; }

 private:
  std::vector<Json>& records_;
  std::vector<std::string>& texts_;  // one per record; empty: to be written
  size_t changes_ = 0;
};

// modify_store through a RecordEdit.
Status modify_records(const std::filesystem::path& path, const Clock& clock,
                      const std::function<Result<bool>(RecordEdit& records)>& change);

// The records of a store file taken out for a series of edits and writes by
// one caller that holds the store's lock (lock_store) from open() until the
// session is gone: each write() serialises only the records the edit reached
// since the previous one and replaces the file crash-safely. The parsed copy
// is taken over (or copied when a reader holds it) and kept again as the
// file's copy when the session ends with everything written; edits left
// unwritten are dropped with it. Meanwhile plain readers parse the file.
// Movable, not copyable; used by one thread.
class StoreSession {
 public:
  // The caller holds lock_store(path). Failures as read_array's.
  static Result<StoreSession> open(const std::filesystem::path& path, const Clock& clock);
  StoreSession(StoreSession&&) noexcept;
  StoreSession& operator=(StoreSession&&) noexcept;
  ~StoreSession();

  const std::vector<Json>& records() const;
  RecordEdit& edit();
  // Writes the records as they are now (also when nothing changed).
  Status write();

 private:
  struct State;
  explicit StoreSession(std::unique_ptr<State> state);
  void finish();
  std::unique_ptr<State> state_;
};

// The records of a store in file order, shared (see read_shared).
Result<std::shared_ptr<const std::vector<Json>>> read_store(const AppPaths& app,
                                                            std::string_view store);
// The records in listing order (see list_store), pointing into `records`.
std::vector<const Json*> listing_order(const std::vector<Json>& records);

// All records, newest `createdAt` (compared as bytes) first; records without a
// string `createdAt` last, in file order. The sort is stable.
Result<std::vector<Json>> list_store(const AppPaths& app, std::string_view store);

// The first record of the listing whose `id` is a string equal to `id`.
Result<std::optional<Json>> get_store_value(const AppPaths& app, std::string_view store,
                                            std::string_view id);

// Replaces the first record (in file order) with the same string `id` in its
// place, or appends `record`; returns `record`. Fails with "Record id is
// required" (nothing read or written) unless `record` is an object with a
// string `id`.
Result<Json> save_store_value(const AppPaths& app, std::string_view store, const Json& record);

// Shallow-merges the members of `patch` (an object; a null stores null) into
// the first record in file order whose `id` is `id`, writes the store and
// returns the merged record; absent, with nothing written, when no record has
// that id. A `patch` that is not an object fails with "Patch must be a JSON
// object" before anything is read.
Result<std::optional<Json>> update_store_value(const AppPaths& app, std::string_view store,
                                               std::string_view id, const Json& patch);

// Removes every record whose `id` is `id`; the file is rewritten even when
// nothing was removed (a missing file becomes "[]").
Status remove_store_value(const AppPaths& app, std::string_view store, std::string_view id);

// The time stamp: UTC, RFC 3339 with three fraction digits and "Z", e.g.
// "2025-01-31T08:15:09.007Z".
std::string now(const Clock& clock);
// The real time's stamp.
std::string now();

// For a JSON string: its text trimmed, with every run of white space (Unicode)
// replaced by one blank. For anything else, null or no value: "".
std::string value_text(const Json* value);

}  // namespace kavro::store
