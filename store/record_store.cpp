// store/record_store.cpp
#include "store/record_store.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>

#include "base/atomic_file.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/time_format.h"
#include "store/json_text.h"
#include "store/unicode_space.h"

namespace kavro::store {
namespace fs = std::filesystem;
namespace {

// "a JSON array, found an object" and the like, for the unreadable-store text.
std::string found_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "an object";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::null:
      return "null";
    default:
      return v.is_number() ? "a number" : "another value";
  }
}

// Position of the first non-blank byte, for errors about the whole value.
std::string value_position(std::string_view text) {
  size_t line = 1, column = 1;
  for (char c : text) {
    if (c == '\n') {
      ++line;
      column = 1;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++column;
    } else {
      break;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Moves an unreadable store file aside and builds the failure.
Status preserve_unreadable(const fs::path& path, const std::string& reason, const Clock& clock) {
  fs::path name = path.filename();
  std::string base = name.empty() ? std::string("store") : name.native();
  fs::path preserved =
      path.parent_path() / (base + ".corrupt-" + format_local(clock.wall_now(), "%Y%m%d-%H%M%S"));
  std::string head = "Local store " + path_to_text(path) + " is unreadable (" + reason + "); ";
  if (std::rename(path.c_str(), preserved.c_str()) != 0) {
    return Corruption(head + "could not preserve it (" + os_error_text(errno) + ")");
  }
  return Corruption(head + "preserved as " + path_to_text(preserved));
}

bool has_id(const Json& record, std::string_view id) {
  if (!record.is_object()) return false;
  auto it = record.find("id");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// The records of the store sorted for listing (see list_store).
std::vector<Json> sorted_for_listing(std::vector<Json> records) {
  std::vector<const std::string*> keys(records.size(), nullptr);
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    order[i] = i;
    const Json& r = records[i];
    if (!r.is_object()) continue;
    auto it = r.find("createdAt");
    if (it != r.end() && it->is_string()) keys[i] = &it->get_ref<const std::string&>();
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // std::string compares as unsigned bytes: byte order.
    return keys[a] != nullptr && (keys[b] == nullptr || *keys[a] > *keys[b]);
  });
  std::vector<Json> sorted;
  sorted.reserve(records.size());
  for (size_t i : order) sorted.push_back(std::move(records[i]));
  return sorted;
}

}  // namespace

Result<fs::path> app_data_dir(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path dir, app.app_data_dir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec);
  return dir;
}

Result<fs::path> local_store_path(const AppPaths& app, std::string_view store) {
  KAVRO_ASSIGN_OR_RETURN(fs::path data, app_data_dir(app));
  fs::path folder = data / fs::path(store);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec);
  return folder / "index.json";
}

Result<std::vector<Json>> read_array(const fs::path& path, const Clock& clock) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_whole_file(path));
  if (!bytes) return std::vector<Json>();
  if (!is_valid_utf8(*bytes)) return Corruption("stream did not contain valid UTF-8");
  if (is_blank(*bytes)) return std::vector<Json>();
  Result<Json> parsed = parse_json_text(*bytes);
  if (!parsed.ok()) return preserve_unreadable(path, parsed.error(), clock);
  if (!parsed->is_array()) {
    return preserve_unreadable(
        path, "expected a JSON array, found " + found_text(*parsed) + value_position(*bytes),
        clock);
  }
  std::vector<Json> records;
  records.reserve(parsed->size());
  for (Json& r : *parsed) records.push_back(std::move(r));
  return records;
}

Status write_array(const fs::path& path, const std::vector<Json>& records) {
  return atomic_write(path, pretty_json_array(records));
}

std::unique_lock<std::mutex> lock_store(const fs::path& path) {
  static std::mutex registry_mu;
  // Never destroyed: threads may still hold a store lock while the process exits.
  static auto* registry =
      new std::map<std::string, std::unique_ptr<std::mutex>>();  // guarded by registry_mu
  std::error_code ec;
  fs::path key = fs::weakly_canonical(path, ec);
  if (ec) key = fs::absolute(path, ec).lexically_normal();
  std::mutex* store_mu;
  {
    std::lock_guard lock(registry_mu);
    auto& slot = (*registry)[key.native()];
    if (!slot) slot = std::make_unique<std::mutex>();
    store_mu = slot.get();
  }
  return std::unique_lock<std::mutex>(*store_mu);
}

Result<std::vector<Json>> list_store(const AppPaths& app, std::string_view store) {
  KAVRO_ASSIGN_OR_RETURN(fs::path path, local_store_path(app, store));
  KAVRO_ASSIGN_OR_RETURN(std::vector<Json> records, read_array(path));
  return sorted_for_listing(std::move(records));
}

Result<std::optional<Json>> get_store_value(const AppPaths& app, std::string_view store,
                                            std::string_view id) {
  KAVRO_ASSIGN_OR_RETURN(std::vector<Json> records, list_store(app, store));
  for (Json& r : records) {
    if (has_id(r, id)) return std::optional<Json>(std::move(r));
  }
  return std::optional<Json>();
}

Result<Json> save_store_value(const AppPaths& app, std::string_view store, const Json& record) {
  auto id = record.is_object() ? record.find("id") : record.end();
  if (!record.is_object() || id == record.end() || !id->is_string()) {
    return InvalidArgument("Record id is required");
  }
  KAVRO_ASSIGN_OR_RETURN(fs::path path, local_store_path(app, store));
  auto lock = lock_store(path);
  KAVRO_ASSIGN_OR_RETURN(std::vector<Json> records, read_array(path));
  const std::string& key = id->get_ref<const std::string&>();
  bool replaced = false;
  for (Json& r : records) {
    if (has_id(r, key)) {
      r = record;
      replaced = true;
      break;
    }
  }
  if (!replaced) records.push_back(record);
  KAVRO_RETURN_IF_ERROR(write_array(path, records));
  return record;
}

Result<std::optional<Json>> update_store_value(const AppPaths& app, std::string_view store,
                                               std::string_view id, const Json& patch) {
  if (!patch.is_object()) return InvalidArgument("Patch must be a JSON object");
  KAVRO_ASSIGN_OR_RETURN(fs::path path, local_store_path(app, store));
  auto lock = lock_store(path);
  KAVRO_ASSIGN_OR_RETURN(std::vector<Json> records, read_array(path));
  for (Json& r : records) {
    if (!has_id(r, id)) continue;
    for (const auto& [key, value] : patch.items()) r[key] = value;
    Json merged = r;
    KAVRO_RETURN_IF_ERROR(write_array(path, records));
    return std::optional<Json>(std::move(merged));
  }
  return std::optional<Json>();
}

Status remove_store_value(const AppPaths& app, std::string_view store, std::string_view id) {
  KAVRO_ASSIGN_OR_RETURN(fs::path path, local_store_path(app, store));
  auto lock = lock_store(path);
  KAVRO_ASSIGN_OR_RETURN(std::vector<Json> records, read_array(path));
  std::erase_if(records, [&](const Json& r) { return has_id(r, id); });
  return write_array(path, records);
}

std::string now(const Clock& clock) { return rfc3339_utc_millis(clock.wall_now()); }

std::string now() { return now(SystemClock()); }

Result<std::vector<Json>> read_array(const fs::path& path) {
  return read_array(path, SystemClock());
}

std::string value_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return "";
  return collapse_space(value->get_ref<const std::string&>());
}

}  // namespace kavro::store
