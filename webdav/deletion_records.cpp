// webdav/deletion_records.cpp
#include "webdav/deletion_records.h"

#include "base/json_parse.h"
#include "base/rfc3339.h"
#include "webdav/canonical_json.h"

namespace kavro::webdav {

DeletionRecords::DeletionRecords()
    : document_(Json{{"schemaVersion", 1}, {"stores", Json::object()}}) {}

Result<DeletionRecords> DeletionRecords::parse(const std::string& text) {
  const Status invalid = Corruption("deletions");
  Result<Json> parsed = parse_json(text);
  if (!parsed.ok() || !parsed->is_object()) return invalid;
  Json document = std::move(parsed).value();
  auto stores = document.find("stores");
  if (stores == document.end()) {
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
    if (!record.is_object()) continue;
    auto hash = record.find("hash");
    if (hash != record.end() && hash->is_string()) out[id] = hash->get<std::string>();
  }
  return out;
}

void DeletionRecords::add(const std::string& store, const std::string& id, const std::string& hash,
                          const std::string& deleted_at) {
  Json& record = document_["stores"][store][id];
  if (!record.is_object()) record = Json::object();
  // Deleted again by a pass that reads the folder anew: the first time stays.
  if (record.contains("hash") && record["hash"] == hash) return;
  record["hash"] = hash;
  record["deletedAt"] = deleted_at;
}

void DeletionRecords::drop_before(std::chrono::system_clock::time_point cutoff) {
  auto deleted_before_cutoff = [cutoff](const Json& record) {
    if (!record.is_object()) return false;
    auto at = record.find("deletedAt");
    if (at == record.end() || !at->is_string()) return false;
    Result<Rfc3339Time> when = parse_rfc3339(at->get<std::string>());
    return when.ok() && when->instant < cutoff;
  };
  for (auto& [key, entries] : document_["stores"].items()) {
    for (auto it = entries.begin(); it != entries.end();) {
      it = deleted_before_cutoff(*it) ? entries.erase(it) : std::next(it);
    }
  }
}

std::string DeletionRecords::text() const { return canonical_json(document_); }

}  // namespace kavro::webdav
