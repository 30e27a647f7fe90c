// webdav/deletion_records.cpp
#include "webdav/deletion_records.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/json_parse.h"
#include "webdav/canonical_json.h"

namespace kavro::webdav {

DeletionRecords::DeletionRecords()
    : document_(Json{{"schemaVersion", 1}, {"stores", Json::object()}}) {}

// Keeps the whole parsed object, including members it never checks, so text() writes them back
// unchanged; only the shape of "stores" and of each store's value is checked here, and single
// records are checked where they are read.
Result<DeletionRecords> DeletionRecords::parse(const std::string& text) {
  const Status invalid = Corruption("deletions");
  Result<Json> parsed = parse_json(text);
  if (!parsed.ok() || !parsed->is_object()) return invalid;
  Json document = std::move(parsed).value();
  auto stores = document.find("stores");
  if (stores == document.end()) {
    // A file without "stores" is accepted and given an empty one, so every later
    // document_["stores"] finds an object.
    document["stores"] = Json::object();
  } else if (!stores->is_object()) {
    return invalid;
  } else {
    for (const auto& [key, entries] : stores->items()) {
      if (!entries.is_object()) return invalid;
    }
  }
  return DeletionRecords(std::move(document));
}

HashMap DeletionRecords::deleted(const std::string& store) const {
  HashMap out;
  const Json& stores = document_["stores"];
  auto entries = stores.find(store);
  if (entries == stores.end()) return out;
  for (const auto& [id, record] : entries->items()) {
    // Records that are not objects, or whose hash is missing or not a string, are skipped instead
    // of failing the call.
    if (!record.is_object()) continue;
    auto hash = record.find("hash");
    if (hash != record.end() && hash->is_string()) out[id] = hash->get<std::string>();
  }
  return out;
}

HashMap DeletionRecords::deleted(const std::string& store,
                                 const std::set<std::string>& among) const {
  HashMap out;
  const Json& stores = document_["stores"];
  auto entries = stores.find(store);
  if (entries == stores.end()) return out;
  // Looks up each id of among in the store rather than walking the whole store, so the work
  // follows the size of among.
  for (const std::string& id : among) {
    auto record = entries->find(id);
    if (record == entries->end() || !record->is_object()) continue;
    auto hash = record->find("hash");
    if (hash != record->end() && hash->is_string()) out[id] = hash->get<std::string>();
  }
  return out;
}

bool DeletionRecords::add(const std::string& store, const std::string& id, const std::string& hash,
                          const std::string& deleted_at) {
  Json& record = document_["stores"][store][id];
  // A non-object value at this id is replaced outright, losing what it held.
  if (!record.is_object()) record = Json::object();
  // Deleted again by a pass that reads the folder anew: the first time stays.
  if (record.contains("hash") && record["hash"] == hash) return false;
  // A different hash overwrites both fields, so the record now names the newer version and its
  // deletion time.
  record["hash"] = hash;
  record["deletedAt"] = deleted_at;
  return true;
}

bool DeletionRecords::add_all(const DeletionRecords& other) {
  bool added = false;
  auto stores = other.document_.find("stores");
  if (stores == other.document_.end() || !stores->is_object()) return false;
  for (const auto& [key, entries] : stores->items()) {
    if (!entries.is_object()) continue;
    Json& here = document_["stores"][key];
    if (!here.is_object()) here = Json::object();
    for (const auto& [id, record] : entries.items()) {
      // An id already present wins even when other holds a different hash or time; existing
      // records are never overwritten.
      if (here.contains(id)) continue;
      here[id] = record;
      added = true;
    }
  }
  return added;
}

bool DeletionRecords::keep_newest(size_t most) {
  bool dropped = false;
  for (auto& [key, entries] : document_["stores"].items()) {
    if (entries.size() <= most) continue;
    dropped = true;
    std::vector<std::pair<std::string, std::string>> by_time;  // deletedAt, id
    by_time.reserve(entries.size());
    for (const auto& [id, record] : entries.items()) {
      auto at = record.is_object() ? record.find("deletedAt") : record.end();
      // A record that is not an object or lacks a string deletedAt gets the empty text, which
      // sorts before any real time, so it is dropped first.
      by_time.emplace_back(at != record.end() && at->is_string() ? at->get<std::string>() : "", id);
    }
    // Pairs sort by deletedAt text, then by id, so equal times drop in id order.
    std::sort(by_time.begin(), by_time.end());
    // Erases the oldest size minus most pairs: with 5 records and most 3, i runs 0 and 1, dropping
    // the two earliest.
    for (size_t i = 0; i + most < by_time.size(); ++i) entries.erase(by_time[i].second);
  }
  return dropped;
}

std::string DeletionRecords::text() const { return canonical_json(document_); }

}  // namespace kavro::webdav
