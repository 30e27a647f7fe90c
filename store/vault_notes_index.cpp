// store/vault_notes_index.cpp
#include "store/vault_notes_index.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/ascii_text.h"
#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/hashing.h"
#include "base/json.h"
#include "base/path_text.h"
#include "store/record_store.h"
#include "store/unicode_space.h"

namespace kavro::vault {
namespace fs = std::filesystem;
namespace {

// sanitize_file_base_name keeps at most this many code points of the cleaned title, or fewer when
// kMaxBaseBytes is reached first. For example, a title of 100 ASCII letters keeps its first 80.
constexpr size_t kMaxBaseChars = 80;
// A file name has at most 255 bytes: 80 three-byte characters plus ".md" and
// a short suffix still fit; names of longer candidates are skipped.
constexpr size_t kMaxBaseBytes = 240;
// is_free in choose_file_name refuses any name longer than this. The longer suffixed forms of a
// long base are then passed over for later candidates rather than written.
constexpr size_t kMaxNameBytes = 255;
// The numbered names go from "-2" up to this one.
constexpr int kLastNumber = 99999;

// The code point at `s[i]` of well-formed UTF-8 and its length in bytes.
size_t decode_at(std::string_view s, size_t i, char32_t* cp) {
  // Each byte is read as unsigned, so the lead-byte tests against 0x80, 0xE0 and 0xF0 see values
  // from 0 to 255, never negative chars.
  const auto b = [&](size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  // The lead byte alone sets the length. For example, "é" is C3 A9: C3 is below E0, so it takes
  // two bytes, (0x03 << 6) | 0x29 = 0xE9.
  if (b(0) < 0x80) {
    *cp = b(0);
    return 1;
  }
  if (b(0) < 0xE0) {
    *cp = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (b(0) < 0xF0) {
    *cp = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  *cp = (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
        (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  return 4;
}

// Marks the characters removed from a title before it becomes a file name: the path separators,
// the other characters Windows does not allow in file names, and control characters.
bool is_dropped(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      // 0x00 to 0x1F covers NUL, tab and newline; 0x7F to 0x9F covers DEL and the C1 controls.
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// The ASCII letters and digits of the whole key, its prefix ("todo:",
// "inspiration:") included: "todo:1b4e28ba-..." gives "todo1b4e28ba...", so
// its short suffix is "todo1b". Every quick note's short suffix is then
// "inspir"; two notes of one title still get two files, since a taken
// suffixed name gives way to a longer one (see choose_file_name).
std::string suffix_source(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (is_ascii_alnum(c)) out += c;
  }
  return out;
}

// A row that is not an object, or whose "strays" is missing or not an array, gives null, so
// callers treat a malformed member as having no strays.
const Json* strays_of(const Json& row) {
  if (!row.is_object()) return nullptr;
  auto it = row.find("strays");
  return it != row.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

// symlink_status does not follow links, so a symlink at the name is never hashed through. A
// missing file or a failed read gives nullopt, which never equals a stored hash.
std::optional<std::string> regular_file_hash(const fs::path& p) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() != fs::file_type::regular) return std::nullopt;
  Result<std::optional<std::string>> bytes = read_whole_file(p);
  if (!bytes.ok() || !bytes->has_value()) return std::nullopt;
  return sha256_hex(**bytes);
}

// by_id_ is built at once, so lookups work from construction.
VaultIndex::VaultIndex(store::StoreSession store) : store_(std::move(store)) { reindex(); }

Result<VaultIndex> VaultIndex::load(const fs::path& store_file) {
  KAVRO_ASSIGN_OR_RETURN(store::StoreSession store,
                         store::StoreSession::open(store_file, SystemClock()));
  return VaultIndex(std::move(store));
}

// Reads the store's shared parsed rows without building an index or taking the lock. It scans
// backwards to agree with map_row on duplicate ids. A matching row without a string fileName
// answers absent instead of falling back to an earlier row.
Result<std::optional<std::string>> VaultIndex::file_name_in(const fs::path& store_file,
                                                            std::string_view key) {
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<Json>> rows,
                         store::read_shared(store_file, SystemClock()));
  // The later of two rows with one id is the key's row.
  for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
    if (!row->is_object()) continue;
    auto id = row->find("id");
    if (id == row->end() || !id->is_string() || id->get_ref<const std::string&>() != key) continue;
    auto name = row->find("fileName");
    if (name == row->end() || !name->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(name->get<std::string>());
  }
  return std::optional<std::string>();
}

// The map is rebuilt from scratch because the stored positions shift whenever rows are removed.
// remove and settle call this after removing.
void VaultIndex::reindex() {
  by_id_.clear();
  by_id_.reserve(rows().size());
  for (size_t i = 0; i < rows().size(); ++i) map_row(i);
}

// Rows that are not objects or lack a string id stay in the store but are never mapped, so no key
// lookup can reach them. If id "a" sits in rows 0 and 3, "a" maps to 3.
void VaultIndex::map_row(size_t i) {
  const Json& row = rows()[i];
  if (!row.is_object()) return;
  auto id = row.find("id");
  if (id == row.end() || !id->is_string()) return;
  const std::string_view key = id->get_ref<const std::string&>();
  auto [it, fresh] = by_id_.try_emplace(key, i);
  if (!fresh) {  // the later row wins, and the key is its own text
    by_id_.erase(it);
    by_id_.emplace(key, i);
  }
}

// The position stays valid only until rows are removed.
std::optional<size_t> VaultIndex::position_of(std::string_view key) const {
  auto it = by_id_.find(key);
  return it == by_id_.end() ? std::nullopt : std::optional<size_t>(it->second);
}

const Json* VaultIndex::row_for(std::string_view key) const {
  std::optional<size_t> i = position_of(key);
  return i ? &store_.records()[*i] : nullptr;
}

// A missing row, a missing member or a non-string member all give nullopt. A numeric "fileName",
// for example, reads as no file name.
std::optional<std::string> VaultIndex::member_of(std::string_view key, const char* member) const {
  const Json* row = row_for(key);
  if (row == nullptr) return std::nullopt;
  auto it = row->find(member);
  if (it == row->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> VaultIndex::file_name_for(std::string_view key) const {
  return member_of(key, "fileName");
}
std::optional<std::string> VaultIndex::stored_root_for(std::string_view key) const {
  return member_of(key, "root");
}
std::optional<std::string> VaultIndex::hash_for(std::string_view key) const {
  return member_of(key, "hash");
}
std::optional<std::string> VaultIndex::title_for(std::string_view key) const {
  return member_of(key, "title");
}

// A key with no object row is ignored. The flag exists only in memory until the next save(), and
// upsert builds a fresh row without it.
void VaultIndex::mark_taken_back(std::string_view key) {
  std::optional<size_t> i = position_of(key);
  if (!i || !rows()[*i].is_object()) return;
  store_.edit().change(*i)["takenBack"] = true;
}

// Only a boolean true counts; "true" as a string or 1 does not.
bool VaultIndex::taken_back(std::string_view key) const {
  const Json* row = row_for(key);
  if (row == nullptr || !row->is_object()) return false;
  auto it = row->find("takenBack");
  return it != row->end() && it->is_boolean() && it->get<bool>();
}

namespace {

// The names a row holds: its "fileName" (owned by its string id, or by no
// key) and each stray's (owned by the row's id text).
template <typename Fn>
void for_each_index_name(const Json& row, Fn&& fn) {
  if (!row.is_object()) return;
  auto id = row.find("id");
  const bool has_id = id != row.end() && id->is_string();
  auto name = row.find("fileName");
  if (name != row.end() && name->is_string()) {
    fn(name->get_ref<const std::string&>(),
       has_id ? std::optional<std::string>(id->get<std::string>()) : std::nullopt);
  }
  if (const Json* strays = strays_of(row)) {
    for (const Json& stray : *strays) {
      fn(json_text(stray, "fileName"), std::optional<std::string>(json_text(row, "id")));
    }
  }
}

}  // namespace

// names_ is built lazily and may hold one name several times. add_stray, drop_strays, settle and
// remove clear names_mapped_ to force a rebuild, while upsert keeps an already built map in step
// itself.
void VaultIndex::map_names() const {
  if (names_mapped_) return;
  names_.clear();
  for (const Json& row : rows()) add_names_of(row);
  names_mapped_ = true;
}

void VaultIndex::add_names_of(const Json& row) const {
  for_each_index_name(row, [&](const std::string& name, std::optional<std::string> owner) {
    names_.emplace(name, std::move(owner));
  });
}

// Erases one entry per name and owner, exactly mirroring what add_names_of added, so another row
// holding the same name keeps its entry.
void VaultIndex::forget_names_of(const Json& row) {
  for_each_index_name(row, [&](const std::string& name, const std::optional<std::string>& owner) {
    auto [first, last] = names_.equal_range(name);
    for (auto it = first; it != last; ++it) {
      if (it->second == owner) {
        names_.erase(it);
        return;
      }
    }
  });
}

bool VaultIndex::name_taken_by_other(std::string_view key, std::string_view file_name) const {
  map_names();
  auto [first, last] = names_.equal_range(std::string(file_name));
  for (auto it = first; it != last; ++it) {
    if (!it->second || *it->second != key) return true;
  }
  return false;
}

// Scans only the rows' "fileName" with the same root, not strays. Settle and the cleanup in
// write_notes_with_index use it so they never delete a file some row now names.
bool VaultIndex::names_file(std::string_view file_name, std::string_view root) const {
  for (const Json& row : rows()) {
    if (json_text(row, "fileName") == file_name && json_text(row, "root") == root) {
      return true;
    }
  }
  return false;
}

// Each call appends a stray, even a repeated one. A key without a row gets a row holding only its
// id; drop_strays or settle removes that row if no file is ever named in it.
void VaultIndex::add_stray(std::string_view key, std::string_view file_name, std::string_view hash,
                           std::string_view root) {
  names_mapped_ = false;
  store::RecordEdit& edit = store_.edit();
  std::optional<size_t> i = position_of(key);
  if (!i) {
    edit.append(Json{{"id", std::string(key)}});
    // The appended row is last, so mapping only it is enough; appending shifts no other position.
    i = rows().size() - 1;
    map_row(*i);
  }
  Json& strays = edit.change(*i)["strays"];
  if (!strays.is_array()) strays = Json::array();
  strays.push_back(Json{{"fileName", std::string(file_name)},
                        {"hash", std::string(hash)},
                        {"root", std::string(root)}});
}

// Strays recorded under another root are left out, so they are never deleted through this list.
std::vector<std::string> VaultIndex::stray_names(std::string_view key,
                                                 std::string_view root) const {
  std::vector<std::string> names;
  const Json* row = row_for(key);
  const Json* strays = row ? strays_of(*row) : nullptr;
  if (strays == nullptr) return names;
  for (const Json& stray : *strays) {
    if (json_text(stray, "root") == root) names.push_back(json_text(stray, "fileName"));
  }
  return names;
}

// Clears strays of every root. A row left with no "fileName", as add_stray creates, is removed
// whole through remove, which reindexes.
void VaultIndex::drop_strays(std::string_view key) {
  names_mapped_ = false;
  std::optional<size_t> i = position_of(key);
  if (!i || !rows()[*i].is_object()) return;
  if (rows()[*i].contains("strays")) store_.edit().change(*i).erase("strays");
  if (!rows()[*i].contains("fileName")) remove(key);
}

// A stray's file is deleted only while its bytes still hash to the recorded hash, so a file the
// user has changed survives. A stray stays listed only when unlink fails with an error other than
// ENOENT. The result tells callers whether a save is needed.
bool VaultIndex::settle(const fs::path& folder, std::string_view root) {
  names_mapped_ = false;
  bool changed = false;
  for (size_t i = 0; i < rows().size(); ++i) {
    const Json* strays = strays_of(rows()[i]);
    if (strays == nullptr) continue;
    Json kept = Json::array();
    for (const Json& stray : *strays) {
      const std::string name = json_text(stray, "fileName");
      const std::string hash = json_text(stray, "hash");
      // Strays of another root, names with a separator, names a row now holds and an empty hash
      // are forgotten, and their files are left untouched.
      if (json_text(stray, "root") != root || !is_single_component(name) ||
          names_file(name, root) || hash.empty()) {
        continue;
      }
      if (regular_file_hash(folder / name) != hash) continue;  // gone, or the user's now
      if (::unlink((folder / name).c_str()) != 0 && errno != ENOENT) kept.push_back(stray);
    }
    // When nothing was dropped and strays remain, the row is not edited at all.
    const bool fewer = kept.size() != strays->size();
    changed = changed || fewer;
    if (!fewer && !kept.empty()) continue;  // the row stays as it is
    Json& row = store_.edit().change(i);
    if (kept.empty()) {
      row.erase("strays");
    } else {
      row["strays"] = std::move(kept);
    }
  }
  // A row that only announced a file that never came.
  const size_t removed = store_.edit().remove_if([](const Json& row) {
    return row.is_object() && row.contains("id") && !row.contains("fileName") &&
           !row.contains("strays");
  });
  if (removed > 0) {
    changed = true;
    reindex();
  }
  return changed;
}

bool VaultIndex::repoint_missing(const fs::path& folder, std::string_view root,
                                 const Clock& clock) {
  bool changed = false;
  for (size_t i = 0; i < rows().size(); ++i) {
    const Json& row = rows()[i];
    const std::string key = json_text(row, "id");
    const std::string name = json_text(row, "fileName");
    if (key.empty() || json_text(row, "root") != root || !is_single_component(name) ||
        exists_no_follow(folder / name) || strays_of(row) != nullptr) {
      continue;
    }
    const std::string title = json_text(row, "title");
    for (const std::string& candidate : candidate_file_names(key, title, 9)) {
      if (candidate == name || !is_single_component(candidate) ||
          name_taken_by_other(key, candidate) || names_file(candidate, root)) {
        continue;
      }
      std::optional<std::string> hash = regular_file_hash(folder / candidate);
      if (!hash) continue;
      upsert(key, candidate, title, *hash, root, clock);
      changed = true;
      break;
    }
  }
  return changed;
}

// The row is rebuilt whole, with syncedAt taken from the clock, so members such as "takenBack" do
// not carry over. Strays are kept except one with the new name in the same root, since that name
// is now the row's own.
void VaultIndex::upsert(std::string_view key, std::string_view file_name, std::string_view title,
                        std::string_view hash, std::string_view root, const Clock& clock) {
  Json row = {{"fileName", std::string(file_name)},
              {"hash", std::string(hash)},
              {"id", std::string(key)},
              {"root", std::string(root)},
              {"syncedAt", store::now(clock)},
              {"title", std::string(title)}};
  store::RecordEdit& edit = store_.edit();
  std::optional<size_t> i = position_of(key);
  if (!i) {
    edit.append(std::move(row));
    map_row(rows().size() - 1);
    // names_ is updated only if it has been built; otherwise map_names picks the row up later.
    if (names_mapped_) add_names_of(rows().back());
    return;
  }
  if (const Json* strays = strays_of(rows()[*i])) {
    Json kept = Json::array();
    for (const Json& stray : *strays) {
      if (json_text(stray, "fileName") != file_name || json_text(stray, "root") != root) {
        kept.push_back(stray);
      }
    }
    if (!kept.empty()) row["strays"] = std::move(kept);
  }
  // The old names are forgotten before the row is replaced, keeping names_ in step without a
  // rebuild.
  if (names_mapped_) forget_names_of(rows()[*i]);
  by_id_.erase(key);  // its text goes with the row replaced
  edit.change(*i) = std::move(row);
  map_row(*i);
  if (names_mapped_) add_names_of(rows()[*i]);
}

// Every row with this id goes, earlier duplicates included, and positions are remapped afterwards.
void VaultIndex::remove(std::string_view key) {
  names_mapped_ = false;
  store_.edit().remove_if([&](const Json& row) {
    if (!row.is_object()) return false;
    auto id = row.find("id");
    return id != row.end() && id->is_string() && id->get_ref<const std::string&>() == key;
  });
  reindex();
}

// Edits made by the methods above exist only in memory until this write.
Status VaultIndex::save() { return store_.write(); }

// Steps: lossy UTF-8, drop the characters is_dropped marks, collapse spaces, cut to 80 code points
// or 240 bytes, trim, strip trailing dots, trim again. "Plan: A/B?.." gives "Plan AB", and "..."
// gives "untitled".
std::string sanitize_file_base_name(std::string_view title) {
  const std::string text = utf8_lossy(title);
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t n = decode_at(text, i, &c);
    if (!is_dropped(c)) kept.append(text, i, n);
    i += n;
  }
  const std::string collapsed = store::collapse_space(kept);
  size_t end = 0;
  for (size_t chars = 0; end < collapsed.size() && chars < kMaxBaseChars; ++chars) {
    char32_t c = 0;
    size_t n = decode_at(collapsed, end, &c);
    // The cut stops before a character that would pass 240 bytes, so a multibyte character is
    // never split.
    if (end + n > kMaxBaseBytes) break;
    end += n;
  }
  std::string_view base = store::trim_space(std::string_view(collapsed).substr(0, end));
  while (!base.empty() && base.back() == '.') base.remove_suffix(1);
  base = store::trim_space(base);
  return base.empty() ? std::string("untitled") : std::string(base);
}

Result<std::string> choose_file_name(const VaultIndex& index, std::string_view key,
                                     std::string_view title, const fs::path& folder,
                                     std::string_view root_text) {
  const std::string base = sanitize_file_base_name(title);
  const std::optional<std::string> own_name =
      index.stored_root_for(key) == root_text ? index.file_name_for(key) : std::nullopt;
  const auto is_free = [&](const std::string& name) {
    if (name.size() > kMaxNameBytes) return false;
    if (index.name_taken_by_other(key, name)) return false;
    if (own_name == name) return true;
    std::error_code ec;
    fs::file_status st = fs::symlink_status(folder / name, ec);
    return st.type() == fs::file_type::not_found;  // an error counts as taken
  };

  // last_number 1 yields only the unnumbered forms; the numbered names are built one at a time
  // below instead of all 99998 up front.
  for (const std::string& name : candidate_file_names(key, title, 1)) {
    if (is_free(name)) return name;
  }
  // A key with no ASCII letters or digits has an empty short id, so the numbered names become
  // "Plan-2.md" and so on.
  const std::string short_id = suffix_source(key).substr(0, 6);
  const std::string stem = short_id.empty() ? base : base + "-" + short_id;
  for (int n = 2; n <= kLastNumber; ++n) {
    std::string name = stem + "-" + std::to_string(n) + ".md";
    if (is_free(name)) return name;
  }
  // The error becomes this note's status; the other notes of a batch go on.
  return Error("No free file name for " + base + ".md in " + path_to_text(folder));
}

std::vector<std::string> candidate_file_names(std::string_view key, std::string_view title,
                                              int last_number) {
  const std::string base = sanitize_file_base_name(title);
  const std::string source = suffix_source(key);
  const std::string short_id = source.substr(0, 6);
  std::vector<std::string> names = {base + ".md", base + "-" + short_id + ".md"};
  if (source.size() > 6) names.push_back(base + "-" + source.substr(0, 12) + ".md");
  if (source.size() > 12) names.push_back(base + "-" + source + ".md");
  const std::string stem = short_id.empty() ? base : base + "-" + short_id;
  for (int n = 2; n <= last_number; ++n) names.push_back(stem + "-" + std::to_string(n) + ".md");
  return names;
}

bool is_candidate_file_name(std::string_view key, std::string_view title, std::string_view name) {
  for (const std::string& candidate : candidate_file_names(key, title, 1)) {
    if (candidate == name) return true;
  }
  const std::string short_id = suffix_source(key).substr(0, 6);
  const std::string base = sanitize_file_base_name(title);
  const std::string stem = (short_id.empty() ? base : base + "-" + short_id) + "-";
  if (!name.starts_with(stem) || !name.ends_with(".md")) return false;
  const std::string_view number = name.substr(stem.size(), name.size() - stem.size() - 3);
  if (number.empty() || number.size() > 5 || number.front() == '0') return false;
  int n = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 2 && n <= kLastNumber;
}

// Stored names are checked with this before being joined to the vault folder, so a name with a
// "/", NUL, "." or ".." cannot reach a file outside it.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace kavro::vault
