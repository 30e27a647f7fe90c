// store/deletion_acts.cpp
#include "store/deletion_acts.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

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

// Where the new file keeps the names of the copies of files that did not
// read, until a sync has said so.
constexpr char kUnreadableCopiesMember[] = "unreadableCopies";

// The file's document; a fresh one when there is none. One that does not
// read (or a folder in its place) is set aside, and the fresh one that takes
// its place names the copy at once: nothing else tells a sync that the
// deletions it held are unknown.
Result<Json> load(const fs::path& file, const Clock& clock) {
  Json fresh = {{"schemaVersion", 1}, {"deleted", Json::object()}};
  std::string reason;
  Result<std::optional<std::string>> text = read_whole_file(file);
  if (text.ok()) {
    if (!*text) return fresh;
    Result<Json> parsed = parse_json_text(**text);
    if (parsed.ok() && well_formed(*parsed)) {
      if (!parsed->contains("deleted")) (*parsed)["deleted"] = Json::object();
      return std::move(parsed).value();
    }
    reason = parsed.ok() ? std::string("not an object of deletions") : parsed.error();
  } else {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(file, ec))) return text.status();
    reason = "a folder in its place";
  }
  KAVRO_ASSIGN_OR_RETURN(fs::path copy, set_aside(file, clock));
  logging::log_warn(kLogTarget, "The record of deletions " + path_to_text(file) +
                                    " is unreadable (" + reason + "); set aside as " +
                                    path_to_text(copy));
  fresh[kUnreadableCopiesMember] = Json::array({copy.filename().native()});
  KAVRO_RETURN_IF_ERROR(atomic_write(file, pretty_json(fresh)));
  return fresh;
}

std::vector<std::string> unreadable_of(const Json& document) {
  std::vector<std::string> names;
  auto it = document.find(kUnreadableCopiesMember);
  if (it == document.end() || !it->is_array()) return names;
  for (const Json& name : *it) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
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

// One read-modify-write under the caller's hold of acts_lock(); `change`
// answers whether it changed the document.
Status modify_held(const fs::path& store_file, const Clock& clock,
                   const std::function<bool(Json& document)>& change) {
  const fs::path file = deletion_acts_path(store_file);
  KAVRO_ASSIGN_OR_RETURN(Json document, load(file, clock));
  if (!change(document)) return Status::Ok();
  Json& deleted = document["deleted"];
  if (deleted.size() > kMaxDeletionActs) {
    // The oldest first; a deletion without a readable time counts as oldest.
    std::vector<std::pair<std::string, std::string>> by_time;
    for (const auto& [id, at] : acts_of(document)) by_time.emplace_back(at, id);
    std::sort(by_time.begin(), by_time.end());
    for (size_t i = 0; deleted.size() > kMaxDeletionActs; ++i) deleted.erase(by_time[i].second);
  }
  return atomic_write(file, pretty_json(document));
}

// The same, taking the lock.
Status modify(const fs::path& store_file, const Clock& clock,
              const std::function<bool(Json& document)>& change) {
  std::lock_guard hold(acts_lock());
  return modify_held(store_file, clock, change);
}

bool record_in(Json& document, const std::vector<std::string>& ids, const std::string& at) {
  for (const std::string& id : ids) document["deleted"][id] = Json{{"deletedAt", at}};
  return !ids.empty();
}

bool withdraw_from(Json& document, const std::vector<std::string>& ids) {
  size_t dropped = 0;
  for (const std::string& id : ids) dropped += document["deleted"].erase(id);
  return dropped > 0;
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

Result<DeletionActsRead> read_deletion_acts_with_store(
    const fs::path& store_file, const Clock& clock,
    const std::function<Result<std::set<std::string>>()>& read_store) {
  std::lock_guard hold(acts_lock());
  KAVRO_ASSIGN_OR_RETURN(std::set<std::string> held, read_store());
  DeletionActsRead read;
  const fs::path file = deletion_acts_path(store_file);
  Result<Json> document = load(file, clock);
  if (!document.ok()) {
    read.error = document.error();
    return read;
  }
  // Held under the lock, so no deletion is between its two steps here: an
  // act for a record the store holds did not happen.
  std::vector<std::string> undone;
  for (const auto& [id, at] : acts_of(*document)) {
    if (held.contains(id)) undone.push_back(id);
  }
  if (withdraw_from(*document, undone)) {
    logging::log_warn(kLogTarget, "Withdrew " + std::to_string(undone.size()) +
                                      " recorded deletions of records " + path_to_text(store_file) +
                                      " still holds (the program stopped before removing them)");
    if (Status written = atomic_write(file, pretty_json(*document)); !written.ok()) {
      logging::log_warn(kLogTarget, "Could not write " + path_to_text(file) + ": " +
                                        written.message());
    }
  }
  read.acts = acts_of(*document);
  read.unreadable_copies = unreadable_of(*document);
  return read;
}

Status record_deletion_acts(const fs::path& store_file, const std::vector<std::string>& ids,
                            const std::string& deleted_at, const Clock& clock) {
  return modify(store_file, clock, [&](Json& document) { return record_in(document, ids, deleted_at); });
}

Status record_deletion_acts_then(const fs::path& store_file, const std::vector<std::string>& ids,
                                 const std::string& deleted_at, const Clock& clock,
                                 const std::function<Status()>& remove) {
  std::lock_guard hold(acts_lock());
  KAVRO_RETURN_IF_ERROR(modify_held(store_file, clock, [&](Json& document) {
    return record_in(document, ids, deleted_at);
  }));
  Status removed = remove();
  if (!removed.ok()) {
    // The deletion did not happen; an act left by a failure here is
    // withdrawn at the next read with the store.
    (void)modify_held(store_file, clock, [&](Json& document) { return withdraw_from(document, ids); });
  }
  return removed;
}

Status withdraw_deletion_acts(const fs::path& store_file, const std::vector<std::string>& ids,
                              const Clock& clock) {
  return modify(store_file, clock, [&](Json& document) { return withdraw_from(document, ids); });
}

Status clear_deletion_acts(const fs::path& store_file, const DeletionActs& done,
                           const Clock& clock, const std::vector<std::string>& unreadable_said) {
  if (done.empty() && unreadable_said.empty()) return Status::Ok();
  return modify(store_file, clock, [&](Json& document) {
    size_t dropped = 0;
    Json& deleted = document["deleted"];
    for (const auto& [id, at] : done) {
      auto it = deleted.find(id);
      if (it != deleted.end() && deleted_at(*it) == at) dropped += deleted.erase(id);
    }
    if (auto names = document.find(kUnreadableCopiesMember);
        names != document.end() && names->is_array() && !unreadable_said.empty()) {
      Json left = Json::array();
      for (const Json& name : *names) {
        if (!name.is_string() || std::find(unreadable_said.begin(), unreadable_said.end(),
                                           name.get<std::string>()) == unreadable_said.end()) {
          left.push_back(name);
        }
      }
      dropped += names->size() - left.size();
      if (left.empty()) {
        document.erase(kUnreadableCopiesMember);
      } else {
        *names = std::move(left);
      }
    }
    return dropped > 0;
  });
}

}  // namespace kavro::store
