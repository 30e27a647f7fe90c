// store/vault_notes_index.h
// The index of Markdown files the program keeps in a folder: one row per key
// (a note's file id, or a record id of the journal and task mirror) naming
// the file, the SHA-256 of what was written, the folder it was written in and
// when. Rows live in a record store ("local-vault", "local-vault-entries")
// and keep their first-added order. Also the file-name rules both users share.
// A row may also list "strays": files of its key in a folder that the row
// does not name (one about to be written, or one just replaced), each with
// the SHA-256 of what was written there, so that a write cut short leaves
// nothing the index does not account for (settle() clears them away).
// A VaultIndex is owned by one call, which holds the store's lock
// (store::lock_store) from load until the index is gone, so that overlapping
// calls keep each other's rows. It edits the store's records in place
// (store::StoreSession): a save writes anew only the rows changed since the
// last one, so a change costs its rows, not the whole index.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "store/record_store.h"

namespace kavro::vault {

class VaultIndex {
 public:
  // The rows of a store file (the record store's read: its corrupt-file
  // handling and messages pass up). Rows without a string "id" are kept but
  // cannot be reached by key; of two rows with one id the later wins. The
  // caller holds store::lock_store(store_file) until the index is gone.
  static Result<VaultIndex> load(const std::filesystem::path& store_file);

  // file_name_for of the index in a store file, read without its lock and
  // without a copy (store::read_shared); failures as load's.
  static Result<std::optional<std::string>> file_name_in(const std::filesystem::path& store_file,
                                                         std::string_view key);

  // "fileName" / "root" / "hash" of the key's row, when it is a string.
  std::optional<std::string> file_name_for(std::string_view key) const;
  std::optional<std::string> stored_root_for(std::string_view key) const;
  std::optional<std::string> hash_for(std::string_view key) const;
  // "title" of the key's row: the title its file name was made from.
  std::optional<std::string> title_for(std::string_view key) const;

  // Marks the key's row as taken back ("takenBack": true): its file was found
  // on disk, not written through this row, and its "hash" is the file's as
  // found. The next upsert of the key makes a row without the mark.
  void mark_taken_back(std::string_view key);
  // True when the key's row holds "takenBack": true.
  bool taken_back(std::string_view key) const;

  // True when a row of another key (or a row without a string id) has this
  // "fileName", or another key lists it as a stray. Only the index is
  // consulted.
  bool name_taken_by_other(std::string_view key, std::string_view file_name) const;

  // True when some row names `file_name` as its file in the folder `root`.
  bool names_file(std::string_view file_name, std::string_view root) const;

  // Replaces the key's row in its place, or appends a new one; "syncedAt" is
  // the clock's time stamp. The row's strays stay, but for `file_name`.
  void upsert(std::string_view key, std::string_view file_name, std::string_view title,
              std::string_view hash, std::string_view root, const Clock& clock);

  // Lists `file_name` in the folder `root` as a stray of the key, holding
  // content of SHA-256 `hash` (empty when unknown). A key without a row gets
  // a row of its id and strays only.
  void add_stray(std::string_view key, std::string_view file_name, std::string_view hash,
                 std::string_view root);

  // The names of the key's strays in the folder `root`.
  std::vector<std::string> stray_names(std::string_view key, std::string_view root) const;

  // Forgets the key's strays (a row left with no file name goes too).
  void drop_strays(std::string_view key);

  // Clears away what an interrupted write left in `folder` (text `root`):
  // each stray there that no row names is deleted when it still holds
  // exactly what was written (a file the user changed stays); every stray is
  // then forgotten, but one whose deletion failed; strays of other folders
  // are forgotten without touching anything there. True when a row changed.
  bool settle(const std::filesystem::path& folder, std::string_view root);

  // The start-up mend of a row whose file in `folder` (text `root`) is gone
  // while a file of its title stands beside it that no row names (a write
  // cut short by an older program): the row is re-pointed at that file, the
  // first of its title's names (choose_file_name's order) that fits, so that
  // the next save does not make a second file. True when a row changed.
  bool repoint_missing(const std::filesystem::path& folder, std::string_view root,
                       const Clock& clock);

  // Drops every row of the key.
  void remove(std::string_view key);

  // Writes the rows back to the store file it was loaded from.
  Status save();

  const std::vector<Json>& rows() const { return store_.records(); }

 private:
  explicit VaultIndex(store::StoreSession store);
  std::optional<size_t> position_of(std::string_view key) const;
  const Json* row_for(std::string_view key) const;
  std::optional<std::string> member_of(std::string_view key, const char* member) const;
  void reindex();
  void map_row(size_t i);
  void map_names() const;
  void forget_names_of(const Json& row);
  void add_names_of(const Json& row) const;

  store::StoreSession store_;
  // Each key is the text of its row's "id" (the rows' members stay in place
  // while the rows move; a replaced row is mapped anew).
  std::unordered_map<std::string_view, size_t> by_id_;
  // Each "fileName" of a row or of a stray, with the id of its row (none for
  // a row without a string id), so that a name is checked without a pass
  // over every row: a batch of writes would otherwise cost the square of
  // the rows. Built on first use; an upsert keeps it, other changes drop it.
  mutable std::unordered_multimap<std::string, std::optional<std::string>> names_;
  mutable bool names_mapped_ = false;
};

// The file base name made from a title: the characters " * / : < > ? \ | and
// every control character dropped, runs of white space made one blank, the
// first 80 characters (and at most 240 bytes) kept, then trimmed and stripped
// of trailing full stops; "untitled" when nothing is left.
std::string sanitize_file_base_name(std::string_view title);

// The file name for `key` with `title` in `folder`, whose text form is
// `root_text`: base name + ".md" when that is free, else a suffix made of the
// first six ASCII letters and digits of the whole key ("todo:1b4e28ba-..."
// gives "Plan-todo1b.md"), growing (twelve, then all of them) and then
// numbered ("Plan-todo1b-2.md") until the name is free. A name is free when
// no other key's row names it, and nothing exists at folder/name unless the
// key's own row names that file in this same folder. So a file that no row
// names is never chosen for overwriting.
Result<std::string> choose_file_name(const VaultIndex& index, std::string_view key,
                                     std::string_view title, const std::filesystem::path& folder,
                                     std::string_view root_text);

// The names choose_file_name tries for `title` and `key`, in its order, up to
// the numbered one ending in `last_number`.
std::vector<std::string> candidate_file_names(std::string_view key, std::string_view title,
                                              int last_number);

// True when `name` is one choose_file_name can answer for `key` and `title`
// (a candidate, or a numbered name further on): a name the program itself
// gives such a file, as no copy the user makes of it ("Plan (copy).md") is.
bool is_candidate_file_name(std::string_view key, std::string_view title, std::string_view name);

// The SHA-256 (hex) of a regular file's bytes (links are not followed);
// absent when it is anything else or cannot be read.
std::optional<std::string> regular_file_hash(const std::filesystem::path& path);

// True for a name that is exactly one path component: not empty, not "." or
// "..", without '/' or NUL. Names read back from an index must pass it before
// a file is opened or deleted by them.
bool is_single_component(std::string_view name);

}  // namespace kavro::vault
