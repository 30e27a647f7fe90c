// live/recorded_session_removal.cpp
#include "live/recorded_session_removal.h"

#include <algorithm>
#include <system_error>

#include "base/os_error.h"
#include "live/requests.h"
#include "live/session_folder.h"

namespace kavro::live {

namespace fs = std::filesystem;

Status remove_inside_recordings(const fs::path& recordings, const fs::path& target) {
  std::error_code ec;
  const fs::path real_target = fs::canonical(target, ec);
  if (ec) return Status::Ok();  // gone already (or never there)
  const fs::path real_base = fs::canonical(recordings, ec);
  if (ec) return FailedPrecondition(kOutsideRecordingsMessage);
  // Component by component: strictly below the recordings folder.
  auto base_end = std::distance(real_base.begin(), real_base.end());
  auto target_len = std::distance(real_target.begin(), real_target.end());
  if (target_len <= base_end ||
      !std::equal(real_base.begin(), real_base.end(), real_target.begin())) {
    return FailedPrecondition(kOutsideRecordingsMessage);
  }
  // The entry itself goes: a symbolic link is removed as a link, and
  // remove_all never follows links below it.
  fs::remove_all(target, ec);
  if (ec) return os_error(ec);
  return Status::Ok();
}

Status remove_recorded_session(const AppPaths& paths, std::string_view session_id) {
  if (!valid_session_id(session_id)) return InvalidArgument(kInvalidSessionIdMessage);
  KAVRO_ASSIGN_OR_RETURN(fs::path recordings, recordings_dir(paths));
  return remove_inside_recordings(recordings, recordings / std::string(session_id));
}

}  // namespace kavro::live
