// webdav/deletion_records.h
// The record of deletions kept in the remote folder as "deletions.json": for
// each synchronised store, the ids of the records a device's user deleted,
// each with the hash of the version deleted and the time the deleting sync
// ran:
//   {"schemaVersion":1,"stores":{"todos":{"<id>":{"deletedAt":"...","hash":"..."}}}}
// A record this device synchronised that the server now lacks is deleted here
// only when this file records that very version as deleted: a record can go
// missing from the server without anyone deleting it (another device's write
// over the one that added it, a cache answering with an older copy). A file
// of its own, so that a version of the program that does not know it never
// rewrites it, and todos.json keeps nothing but to-dos. Members this version
// does not know are kept as they are. Each store keeps its newest
// kMaxDeletionRecords records (by their deletedAt texts), so the file stays
// small however long the folder is used.
// Pure computation on JSON values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "base/json.h"
#include "base/status.h"
#include "webdav/merge.h"

namespace kavro::webdav {

inline constexpr char kDeletionsFile[] = "deletions.json";

// Records kept per store: years of deletions (at some 170 bytes a record,
// under 4 MB in all). A device that did not synchronise while more
// deletions than this were made may upload a record again that was deleted
// meanwhile (it finds no record of the deletion).
inline constexpr size_t kMaxDeletionRecords = 20000;
// Most bytes of deletions.json read: a file the bound above keeps far
// smaller; a larger one is not read at all.
inline constexpr uint64_t kMaxDeletionsFileBytes = uint64_t{16} << 20;

class DeletionRecords {
 public:
  // An empty record (a folder without the file).
  DeletionRecords();
  // Fails (with no text of its own) unless `text` is a JSON object whose
  // "stores", when present, maps each store key to an object.
  static Result<DeletionRecords> parse(const std::string& text);

  // The ids of `store` recorded as deleted, each with the hash of the
  // version deleted (records without a hash are left out).
  HashMap deleted(const std::string& store) const;
  // The same for the ids in `among` only.
  HashMap deleted(const std::string& store, const std::set<std::string>& among) const;
  // Records that `id` of `store`, at the version `hash`, was deleted at
  // `deleted_at` (RFC 3339); a record of that very version stays as it is.
  // True when the record changed.
  bool add(const std::string& store, const std::string& id, const std::string& hash,
           const std::string& deleted_at);
  // Adds every record of `other` this one lacks (by store and id). True when
  // some were added.
  bool add_all(const DeletionRecords& other);
  // Keeps the newest `most` records of each store, by their deletedAt texts
  // compared with one another (a record without one counts as oldest). Never
  // by this device's clock: a device whose clock ran months behind or ahead
  // dropped every other device's recent records at its next write, and their
  // deleted to-dos came back. True when some were dropped.
  bool keep_newest(size_t most);

  // Compact, members sorted.
  std::string text() const;
  friend bool operator==(const DeletionRecords&, const DeletionRecords&) = default;

 private:
  explicit DeletionRecords(Json document) : document_(std::move(document)) {}
  Json document_;
};

}  // namespace kavro::webdav
