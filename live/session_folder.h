// live/session_folder.h
// Where a session's files live and the manifest that makes a folder
// recoverable (`session.json`). Every create, write and delete by session id
// goes through session_folder(), which refuses ids that could leave the
// live recordings folder. Pure functions over the file system; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/status.h"

namespace kavro::live {

inline constexpr char kInvalidSessionIdMessage[] = "invalid live translation session id";

// The live recordings folder (content kind 1).
Result<std::filesystem::path> recordings_dir(const AppPaths& paths);

// <recordings folder>/<id> for a valid id whose folder lies directly inside
// the recordings folder; "invalid live translation session id" otherwise.
Result<std::filesystem::path> session_folder(const AppPaths& paths, std::string_view session_id);

struct RecoveryManifest {
  std::string session_id;
  std::string title;
  std::string source_language;
  std::string target_language;
  std::string started_at;
  std::optional<std::string> provider;

  // Keys sessionId, title, sourceLanguage, targetLanguage, startedAt[,
  // provider], two-space indent, no newline at the end.
  std::string to_text() const;
};

}  // namespace kavro::live
