// store/set_aside.cpp
#include "store/set_aside.h"

#include <cerrno>
#include <cstdio>

#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/time_format.h"

namespace kavro::store {
namespace fs = std::filesystem;
namespace {

constexpr char kSetAsideMark[] = ".corrupt-";
constexpr char kSetAsideLogTarget[] = "kavro_desk::store";

std::string base_name(const fs::path& file) {
  const fs::path name = file.filename();
  return name.empty() ? std::string("store") : name.native();
}

}  // namespace

Result<fs::path> set_aside(const fs::path& file, const Clock& clock) {
  const fs::path copy = file.parent_path() / (base_name(file) + kSetAsideMark +
                                              format_local(clock.wall_now(), "%Y%m%d-%H%M%S"));
  if (std::rename(file.c_str(), copy.c_str()) != 0) return os_error(errno);
  return copy;
}

std::set<std::string> set_aside_copies(const fs::path& file) {
  std::set<std::string> names;
  const std::string prefix = base_name(file) + kSetAsideMark;
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() > prefix.size() && name.starts_with(prefix)) names.insert(name);
  }
  return names;
}

std::optional<fs::path> defaults_since_set_aside(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  // The stamps have one fixed width: the greatest name is the newest copy.
  const std::set<std::string> copies = set_aside_copies(file);
  if (copies.empty()) return std::nullopt;
  return file.parent_path() / *copies.rbegin();
}

Json to_json(const UnreadableSettings& unreadable) {
  return Json{{"copyError", unreadable.copy_error},
              {"path", path_to_text(unreadable.file)},
              {"reason", unreadable.reason}};
}

std::optional<UnreadableSettings> set_aside_settings(const fs::path& file, const std::string& what,
                                                     const std::string& reason,
                                                     const Clock& clock) {
  const std::string head = what + " " + path_to_text(file) + " are unreadable (" + reason + ")";
  Result<fs::path> copy = set_aside(file, clock);
  std::error_code ec;
  if (!copy.ok() && !fs::exists(fs::symlink_status(file, ec))) {
    return std::nullopt;  // another reader's move
  }
  if (!copy.ok()) {
    logging::log_warn(kSetAsideLogTarget, head + "; could not set them aside (" + copy.error() +
                                              "); the defaults are in force");
    return UnreadableSettings{file, reason, copy.error()};
  }
  logging::log_warn(kSetAsideLogTarget, head + "; set aside as " + path_to_text(*copy) +
                                            "; the defaults are in force until they are saved");
  return std::nullopt;
}

}  // namespace kavro::store
