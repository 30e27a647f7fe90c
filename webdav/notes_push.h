// webdav/notes_push.h
// The one-way push of notes to the remote "notes" folder as Markdown files,
// with notes/index.json remembering what was pushed (fileId -> fileName,
// title, hash, pushedAt). Unchanged notes are not uploaded again; files of
// notes that left the list, and a renamed note's earlier file, are deleted,
// but only names this program writes; a file whose deletion failed stays in
// the index until a later push deletes it.
// Blocking; run on the blocking pool. Progress goes out as
// "webdav-sync-progress" ("note" after each note, "notes-done" at the end).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "store/vault_notes.h"
#include "webdav/services.h"

namespace kavro::webdav {

struct WebdavBatchSummary {
  uint64_t written = 0;
  uint64_t failed = 0;
  uint64_t removed = 0;
  std::vector<std::string> errors;
};
// {written, failed, removed, errors} in that order.
OrderedJson to_json(const WebdavBatchSummary& summary);

// The index object; empty for absent text, text that is not JSON, or JSON
// that is not an object.
Json parse_notes_index(const std::optional<std::string>& text);

// The note's file name: its sanitised title and ".md", or, when another note
// already holds that name in the old index or in the index this push is
// building, the title, '-', the first six letters or digits of its fileId,
// and ".md"; when that is taken too, the same with '-' and a number from 2
// before ".md".
std::string resolve_note_file_name(const Json& old_index, const Json& new_index,
                                   const vault::VaultNote& note);

// True for a name resolve_note_file_name gives for some title: a base the
// title cleaning gives, optionally '-' and up to six letters or digits and
// then optionally '-' and a number, then ".md". So never a name with '/' or
// '\' or a control character, nor one without ".md" such as "..".
bool is_own_note_file_name(const std::string& name);

Result<WebdavBatchSummary> put_notes_impl(const WebdavServices& services,
                                          const std::vector<vault::VaultNote>& notes);

}  // namespace kavro::webdav
