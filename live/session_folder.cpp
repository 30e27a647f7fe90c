// live/session_folder.cpp
#include "live/session_folder.h"

#include "base/json.h"
#include "live/requests.h"
#include "store/vault_config.h"

namespace kavro::live {

namespace fs = std::filesystem;

Result<fs::path> recordings_dir(const AppPaths& paths) { return vault::content_dir(paths, 1); }

Result<fs::path> session_folder(const AppPaths& paths, std::string_view session_id) {
  if (!valid_session_id(session_id)) return InvalidArgument(kInvalidSessionIdMessage);
  KAVRO_ASSIGN_OR_RETURN(fs::path base, recordings_dir(paths));
  const fs::path folder = base / std::string(session_id);
  // The id rule keeps separators out; this keeps the promise when it changes.
  if (folder.lexically_normal().parent_path() != (base / "x").lexically_normal().parent_path() ||
      folder.filename() != fs::path(std::string(session_id))) {
    // The folder's normalised parent must be base itself, found through a joined "x". For example,
    // ".." or "a/b" normalise to another parent and are refused. The name must also come back
    // unchanged as the folder's last part.
    return InvalidArgument(kInvalidSessionIdMessage);
  }
  return folder;
}

// OrderedJson keeps the keys in insertion order. provider is written only when set, so an absent
// key reads back as none in parse_recovery_manifest.
std::string RecoveryManifest::to_text() const {
  OrderedJson j;
  j["sessionId"] = session_id;
  j["title"] = title;
  j["sourceLanguage"] = source_language;
  j["targetLanguage"] = target_language;
  j["startedAt"] = started_at;
  if (provider) j["provider"] = *provider;
  return j.dump(2);
}

}  // namespace kavro::live
