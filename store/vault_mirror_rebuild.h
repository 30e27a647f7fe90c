// store/vault_mirror_rebuild.h
// What the mirror's index knew, found again in the mirror's own files. Every
// Markdown copy the mirror writes opens with a front matter that names its
// record ("id: <quoted id>", "type: journal" or "type: task", "source: kavro").
// When the index is lost (a damaged index is set aside and then reads empty),
// the copies under the entries root become their records' rows again; and a
// record without a row takes back the copy of its own id that stands under
// one of its title's names. So the next write of a record replaces its copy
// instead of adding a second file beside it. Only a file under a name the
// mirror gives its title is ever taken: a copy the user made of one
// ("Plan (copy).md", its front matter copied along) stays the user's.
// Nothing is deleted here. A row made from a file is marked taken back
// (VaultIndex::mark_taken_back) unless the mirror wrote those very bytes (the
// log of store/vault_mirror_written.h, or the key's row of the vault's old
// folder naming that file): such a file may hold what the user added, so the
// mirror never deletes it (vault_mirror.cpp).
// Free functions; the caller holds the index store's lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "store/vault_mirror_written.h"
#include "store/vault_notes_index.h"

namespace kavro::vault {

// "journal" for "Journal", "task" for "Tasks"; empty for any other folder.
std::string_view mirror_kind_of(std::string_view folder);

// The record id a mirror copy names: the front matter's "id" when the text
// opens with a front matter of kind `kind` written by the program
// ("source: kavro"); absent for any other text.
std::optional<std::string> mirrored_record_id(std::string_view markdown, std::string_view kind);

// Rows for the mirror copies in root/Journal and root/Tasks (`root_text` its
// text), each file naming a record that has no row in this root yet and
// standing under one of the names of the title in its heading
// (is_candidate_file_name). A record with two such files gets no row here
// (adopt_own_copy decides at its next write, by its title). The row's hash is
// the file's, so an unchanged record is not written again. Answers how many
// rows were added.
std::size_t adopt_mirror_files(VaultIndex& index, const WrittenHashes& written,
                               const std::filesystem::path& root, std::string_view root_text,
                               const Clock& clock);

// For a record `key` without a row in this root: the first of its title's
// names (choose_file_name's order) in root/folder that is a copy of this
// record and no other key's row names. The row is added (the file's hash,
// `title`), and the name answered.
std::optional<std::string> adopt_own_copy(VaultIndex& index, const WrittenHashes& written,
                                          std::string_view key, std::string_view title,
                                          const std::filesystem::path& root,
                                          std::string_view folder, std::string_view root_text,
                                          const Clock& clock);

}  // namespace kavro::vault
