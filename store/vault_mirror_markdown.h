// store/vault_mirror_markdown.h
// The Markdown of the journal and task mirror: quick notes become journal
// entries and to-dos become task entries, each a front-matter header and a
// body. Also the rules for the note's attachment names. Pure functions over
// the records; safe from any thread.
//
//   std::optional<VaultEntry> entry = journal_entry(note_record, media_folder);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace kavro::vault {

// One Markdown file of the mirror.
struct VaultEntry {
  std::string key;      // the record id, the index key
  std::string title;    // the file name is made from it
  std::string content;  // the whole Markdown text
  // (source file, path relative to the entries root), copied beside the file.
  std::vector<std::pair<std::filesystem::path, std::string>> attachments;
  std::string folder;  // "Journal" or "Tasks"
};

inline constexpr char kJournalFolder[] = "Journal";
inline constexpr char kTasksFolder[] = "Tasks";
inline constexpr char kAttachmentsFolder[] = "attachments";

// A value as a double-quoted YAML scalar, which is the JSON string literal of
// store::json_string_literal (store/json_text.h): quotation mark and
// backslash escaped, \b \t \n \f \r, other controls as \u00XX, all else
// unchanged.
std::string yaml_string(std::string_view text);

// The front matter ("---", id, type, created, updated, the extra lines,
// "source: kavro", tags, "---", an empty line) followed by `body`.
std::string entry_markdown(std::string_view id, std::string_view kind, std::string_view created,
                           std::string_view updated, const std::vector<std::string>& extra_lines,
                           const std::vector<std::string>& tags, std::string_view body);

// A safe name: 1 to 128 bytes of ASCII letters, digits, '.', '_' and '-',
// and not "." or "..", so that it names one entry inside its folder.
bool is_safe_attachment_name(std::string_view name);

// A quick note's id without its "inspiration:" prefix (the whole id when it is
// not longer than the prefix or does not begin with it).
std::string note_key(std::string_view id);

// The journal entry of a quick note (store "local-inspirations"), whose media
// files lie in media_folder/<note key>; absent when the note has no string id
// or its derived title is empty. Images and audio whose names (or whose note
// key) are not safe names are neither embedded nor copied.
std::optional<VaultEntry> journal_entry(const Json& note,
                                        const std::filesystem::path& media_folder);

// The task entry of a to-do (store "local-todos"); absent without a string id
// or a non-blank title. The due date goes into the front matter unquoted only
// in the form YYYY-MM-DD, quoted otherwise.
std::optional<VaultEntry> task_entry(const Json& todo);

}  // namespace kavro::vault
