// store/local_media_resolve.h
// How a `local-media` request path names exactly one local file: the path is
// percent-decoded, split into a media id and an optional asset name, and
// resolved through the staged-images folder, the note media folder or a
// transcription record. confine() then follows symbolic links and refuses any
// file outside the folder it must stay in. Stateless free functions (they read
// the stores and the vault setting on every call); safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/status.h"

namespace kavro::local_media {

// 1 to 128 bytes, each an ASCII letter or digit, ".", "_" or "-".
bool is_safe_name(std::string_view name);

// The path of a request URI without its query and fragment, percent-decoded
// ("%" not followed by two hex digits stays as it is) with ill-formed UTF-8
// replaced by U+FFFD, and without its leading "/". A URI with a scheme and an
// empty path counts as "/". Absent when the path does not begin with "/".
std::optional<std::string> decode_media_path(std::string_view uri);

// The file a decoded path names, and where it must stay.
struct MediaFile {
  std::filesystem::path path;
  // The file must lie strictly inside this folder once links are followed.
  std::optional<std::filesystem::path> folder;
  // Named by a transcription record: inside the application-data folder it
  // must lie in one of the content folders.
  bool named_by_record = false;
};

// Resolves a decoded path (see decode_media_path). Every failure is a
// kNotFound Status whose message says why (the response shows none of it):
// "decoded path contains a NUL byte", "unsafe asset name", "unsafe staged file
// name", "unsafe note folder name", "note has no safe audio file name", "no
// record has the id", "record has no string sourcePath", "asset is not a track
// of the record", "sourcePath has no parent folder", or the text of a store,
// setting or application-data failure.
Result<MediaFile> resolve_media_file(const AppPaths& app, std::string_view decoded);

// The file's real path (links followed) when it exists and stays where
// `file` says it must; kNotFound otherwise: the system's text when the path
// cannot be resolved, "file lies outside its folder", or "file lies outside
// the media folders" (a record naming a file of the application-data folder
// outside every content folder).
Result<std::filesystem::path> confine(const AppPaths& app, const MediaFile& file);

}  // namespace kavro::local_media
