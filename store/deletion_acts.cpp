// store/deletion_acts.cpp
#include "store/deletion_acts.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path_text.h"
#include "store/json_text.h"
#include "store/set_aside.h"

namespace kavro::store {
namespace fs = std::filesystem;
namespace {

constexpr char kLogTarget[] = "kavro_desk::store";

std::mutex& acts_lock() {
  static std::mutex mu;
  return mu;
}

bool well_formed(const Json& document) {
  if (!document.is_object()) return false;
  auto deleted = document.find("deleted");
  return deleted == document.end() || deleted->is_object();
}

// The file's document; a fresh one when there is none or it was set aside.
Result<Json> load(const fs::path& file, const Clock& clock) {
  const Json fresh = {{"schemaVersion", 1}, {"deleted", Json::object()}};
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> text, read_whole_file(file));
  if (!text) return fresh;
  Result<Json> parsed = parse_json_text(*text);
  if (parsed.ok() && well_formed(*parsed)) {
    if (!parsed->contains("deleted")) (*parsed)["deleted"] = Json::object();
    return std::move(parsed).value();
  }
  const std::string reason = parsed.ok() ? std::string("not an object of deletions") : parsed.error();
  KAVRO_ASSIGN_OR_RETURN(fs::path copy, set_aside(file, clock));
  logging::log_warn(kLogTarget, "The record of deletions " + path_to_text(file) +
                                    " is unreadable (" + reason + "); set aside as " +
                                    path_to_text(copy));
  return fresh;
}

// When an act says its deletion was made; empty when it does not say.
std::string deleted_at(const Json& act) {
  auto at = act.is_object() ? act.find("deletedAt") : act.end();
  return at != act.end() && at->is_string() ? at->get<std::string>() : std::string();
}

DeletionActs acts_of(const Json& document) {
  DeletionActs acts;
  for (const auto& [id, act] : document["deleted"].items()) acts[id] = deleted_at(act);
  return acts;
}

// One locked read-modify-write; `change` answers whether it changed the
// document.
Status modify(const fs::path& store_file, const Clock& clock,
              const std::function<bool(Json& deleted)>& change) {
  const fs::path file = deletion_acts_path(store_file);
  std::lock_guard hold(acts_lock());
  KAVRO_ASSIGN_OR_RETURN(Json document, load(file, clock));
  Json& deleted = document["deleted"];
  if (!change(deleted)) return Status::Ok();
  if (deleted.size() > kMaxDeletionActs) {
    // The oldest first; a deletion without a readable time counts as oldest.
    std::vector<std::pair<std::string, std::string>> by_time;
    for (const auto& [id, at] : acts_of(document)) by_time.emplace_back(at, id);
    std::sort(by_time.begin(), by_time.end());
    for (size_t i = 0; deleted.size() > kMaxDeletionActs; ++i) deleted.erase(by_time[i].second);
  }
  return atomic_write(file, pretty_json(document));
}

}  // namespace

fs::path deletion_acts_path(const fs::path& store_file) {
  const std::string name = store_file.filename().empty() ? std::string("store")
                                                         : store_file.filename().native();
  return store_file.parent_path() / ("." + name + ".deleted");
}

Result<DeletionActs> read_deletion_acts(const fs::path& store_file, const Clock& clock) {
  std::lock_guard hold(acts_lock());
  KAVRO_ASSIGN_OR_RETURN(Json document, load(deletion_acts_path(store_file), clock));
  return acts_of(document);
}

Status record_deletion_acts(const fs::path& store_file, const std::vector<std::string>& ids,
                            const std::string& deleted_at, const Clock& clock) {
  return modify(store_file, clock, [&](Json& deleted) {
    for (const std::string& id : ids) deleted[id] = Json{{"deletedAt", deleted_at}};
    return !ids.empty();
  });
}

Status withdraw_deletion_acts(const fs::path& store_file, const std::vector<std::string>& ids,
                              const Clock& clock) {
  return modify(store_file, clock, [&](Json& deleted) {
    size_t dropped = 0;
    for (const std::string& id : ids) dropped += deleted.erase(id);
    return dropped > 0;
  });
}

Status clear_deletion_acts(const fs::path& store_file, const DeletionActs& done,
                           const Clock& clock) {
  if (done.empty()) return Status::Ok();
  return modify(store_file, clock, [&](Json& deleted) {
    size_t dropped = 0;
    for (const auto& [id, at] : done) {
      auto it = deleted.find(id);
      if (it != deleted.end() && deleted_at(*it) == at) dropped += deleted.erase(id);
    }
    return dropped > 0;
  });
}

}  // namespace kavro::store
