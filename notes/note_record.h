// notes/note_record.h
// The note record's store, the folder name made from a note id (and the one
// check every path made from an id passes), the note media folder, the
// image staging folder and the `local-media` addresses of a note's files.
// Pure functions or file-system look-ups; safe from any thread.
//
//   KAVRO_ASSIGN_OR_RETURN(std::string folder, checked_folder_name(id));
//   KAVRO_ASSIGN_OR_RETURN(std::filesystem::path media, inspiration_dir(app, folder));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/status.h"

namespace kavro::notes {

inline constexpr char kNotesStore[] = "local-inspirations";
inline constexpr char kIdPrefix[] = "inspiration:";
inline constexpr char kInvalidIdMessage[] = "Invalid inspiration id";

// The id without a leading "inspiration:" (the whole id when it does not
// begin so).
std::string folder_name(std::string_view id);
// The folder name when it names exactly one folder of its own (1 to 128
// ASCII letters, digits, '.', '_' or '-', not "." or ".."); else
// "Invalid inspiration id".
Result<std::string> checked_folder_name(std::string_view id);

// The notes content folder (vault "Inspirations" or <app data>/inspirations);
// not created.
Result<std::filesystem::path> notes_content_dir(const AppPaths& app);
// The note media folder of a folder name; not created.
Result<std::filesystem::path> inspiration_dir(const AppPaths& app, std::string_view folder);
// <app data>/inspirations/staging, whatever the vault setting; created with
// its parents.
Result<std::filesystem::path> inspiration_staging_dir(const AppPaths& app);

// "local-media://localhost/" and `text` with every byte but an ASCII letter
// or digit written as %XX (upper-case digits).
std::string media_url(std::string_view text);

// Whether `path`, once links are followed, lies strictly inside `folder`
// (also followed). False when either cannot be resolved.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kavro::notes
