// store/vault_mirror_rebuild.cpp
#include "store/vault_mirror_rebuild.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/hashing.h"
#include "base/json_parse.h"
#include "store/vault_mirror_markdown.h"

namespace kavro::vault {
namespace fs = std::filesystem;
namespace {

// A copy's front matter is a few short lines; a file whose opening is not
// one within this many bytes is not a copy.
constexpr size_t kFrontMatterBytes = 64 * 1024;

// The lines of the front matter (without "---" around them), when `text`
// opens with one.
std::optional<std::vector<std::string_view>> front_matter_lines(std::string_view text) {
  if (!text.starts_with("---\n")) return std::nullopt;
  std::vector<std::string_view> lines;
  size_t start = 4;
  while (start < text.size() && start < kFrontMatterBytes) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(start, end - start);
    if (line == "---") return lines;
    lines.push_back(line);
    start = end + 1;
  }
  return std::nullopt;
}

// The heading the copy's body opens with ("# <title>"), else empty.
std::string heading_of(std::string_view text) {
  size_t close = text.find("\n---\n");
  if (close == std::string_view::npos) return {};
  std::string_view body = text.substr(close + 5);
  while (body.starts_with("\n")) body.remove_prefix(1);
  if (!body.starts_with("# ")) return {};
  body.remove_prefix(2);
  return std::string(body.substr(0, body.find('\n')));
}

struct Copy {
  std::string id;
  std::string title;
  std::string hash;
};

// The copy at `file` when it is a regular file the mirror wrote for a record
// of `kind`. Its title is its heading's, empty when it has none.
std::optional<Copy> read_copy(const fs::path& file, std::string_view kind) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return std::nullopt;
  Result<std::optional<std::string>> bytes = read_whole_file(file);
  if (!bytes.ok() || !bytes->has_value()) return std::nullopt;
  const std::string& text = **bytes;
  std::optional<std::string> id = mirrored_record_id(text, kind);
  if (!id) return std::nullopt;
  return Copy{std::move(*id), heading_of(text), sha256_hex(text)};
}

// Files `name` for `id` with `hash`, the file's. The row is marked taken
// back unless the mirror wrote these very bytes: the log of what it wrote
// holds the hash, or the key's earlier row (of the vault's old folder, moved
// along with it) named this file with it. A taken-back file is never deleted
// (vault_mirror.cpp).
void take_back(VaultIndex& index, const WrittenHashes& written, std::string_view id,
               const std::string& name, std::string_view title, const std::string& hash,
               std::string_view root_text, const Clock& clock) {
  const bool written_as_found =
      (!index.taken_back(id) && index.file_name_for(id) == name && index.hash_for(id) == hash) ||
      written.contains(hash);
  index.upsert(id, name, title, hash, root_text, clock);
  if (!written_as_found) index.mark_taken_back(id);
}

}  // namespace

std::string_view mirror_kind_of(std::string_view folder) {
  if (folder == kJournalFolder) return "journal";
  if (folder == kTasksFolder) return "task";
  return {};
}

std::optional<std::string> mirrored_record_id(std::string_view markdown, std::string_view kind) {
  std::optional<std::vector<std::string_view>> lines = front_matter_lines(markdown);
  if (!lines || kind.empty()) return std::nullopt;
  std::optional<std::string> id;
  bool of_kind = false, ours = false;
  for (std::string_view line : *lines) {
    if (line.starts_with("id: ") && !id) {
      Result<Json> value = parse_json(line.substr(4));
      if (!value.ok() || !value->is_string()) return std::nullopt;
      id = value->get<std::string>();
    } else if (line.starts_with("type: ")) {
      of_kind = line.substr(6) == kind;
    } else if (line == "source: kavro") {
      ours = true;
    }
  }
  if (!of_kind || !ours) return std::nullopt;
  return id;
}

size_t adopt_mirror_files(VaultIndex& index, const WrittenHashes& written, const fs::path& root,
                          std::string_view root_text, const Clock& clock) {
  size_t adopted = 0;
  for (const char* folder : {kJournalFolder, kTasksFolder}) {
    const std::string_view kind = mirror_kind_of(folder);
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root / folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().native();
      if (name.ends_with(".md") && is_single_component(name)) names.insert(name);
    }
    // The files that may be each record's copy.
    std::map<std::string, std::vector<std::pair<std::string, Copy>>> by_record;
    for (const std::string& name : names) {
      std::optional<Copy> copy = read_copy(root / folder / name, kind);
      // Only a file under a name the mirror gives its heading's title: a
      // copy of a record's file that the user made beside it ("Plan
      // (copy).md", front matter and all) was taken for the record's own,
      // as the first by name; the next edit then wrote a second file and
      // deleted the user's.
      if (!copy || copy->title.empty() || !is_candidate_file_name(copy->id, copy->title, name)) {
        continue;
      }
      if (index.stored_root_for(copy->id) == root_text && index.file_name_for(copy->id)) continue;
      if (index.name_taken_by_other(copy->id, name)) continue;
      by_record[copy->id].emplace_back(name, std::move(*copy));
    }
    for (auto& [id, files] : by_record) {
      // Two files that each may be its copy (one renamed by the user in its
      // heading too): neither is taken here; the record's next write takes
      // the one under its title's name (adopt_own_copy).
      if (files.size() != 1) continue;
      const auto& [name, copy] = files.front();
      take_back(index, written, id, name, copy.title, copy.hash, root_text, clock);
      ++adopted;
    }
  }
  return adopted;
}

std::optional<std::string> adopt_own_copy(VaultIndex& index, const WrittenHashes& written,
                                          std::string_view key, std::string_view title,
                                          const fs::path& root, std::string_view folder,
                                          std::string_view root_text, const Clock& clock) {
  const std::string_view kind = mirror_kind_of(folder);
  if (kind.empty()) return std::nullopt;
  for (const std::string& name : candidate_file_names(key, title, 9)) {
    if (!is_single_component(name) || index.name_taken_by_other(key, name)) continue;
    std::optional<Copy> copy = read_copy(root / folder / name, kind);
    if (!copy || copy->id != key) continue;
    // The row's title is the one its name was made from.
    take_back(index, written, key, name, title, copy->hash, root_text, clock);
    return name;
  }
  return std::nullopt;
}

}  // namespace kavro::vault
