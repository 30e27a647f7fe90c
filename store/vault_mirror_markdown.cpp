// store/vault_mirror_markdown.cpp
#include "store/vault_mirror_markdown.h"

#include "base/ascii_text.h"
#include "base/json.h"
#include "store/json_text.h"
#include "store/unicode_space.h"

namespace kavro::vault {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotePrefix = "inspiration:";
constexpr size_t kMaxTitleChars = 80;

// The first `count` characters of well-formed UTF-8.
std::string first_chars(std::string_view text, size_t count) {
  size_t end = 0;
  for (size_t n = 0; end < text.size() && n < count; ++n) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

// The first `count` bytes when at least that many and the cut ends a character.
std::optional<std::string> first_bytes(std::string_view text, size_t count) {
  if (text.size() < count) return std::nullopt;
  if (text.size() > count && (static_cast<unsigned char>(text[count]) & 0xC0) == 0x80) {
    return std::nullopt;
  }
  return std::string(text.substr(0, count));
}

std::string journal_title(std::string_view text, std::string_view created) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = store::trim_space(line);
    if (!line.empty()) {
      while (!line.empty() && line.front() == '#') line.remove_prefix(1);
      return first_chars(store::trim_space(line), kMaxTitleChars);
    }
    start = end + 1;
  }
  std::optional<std::string> date = first_bytes(created, 10);
  if (!date) return "语音记录";
  std::erase(*date, '-');
  return date->empty() ? std::string("语音记录") : "语音记录 " + *date;
}

bool is_iso_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::string yaml_string(std::string_view raw) { return store::json_string_literal(raw); }

std::string entry_markdown(std::string_view id, std::string_view kind, std::string_view created,
                           std::string_view updated, const std::vector<std::string>& extra_lines,
                           const std::vector<std::string>& tags, std::string_view body) {
  std::string out = "---\n";
  out += "id: " + yaml_string(id) + "\n";
  out += "type: " + std::string(kind) + "\n";
  if (!created.empty()) out += "created: " + yaml_string(created) + "\n";
  if (!updated.empty()) out += "updated: " + yaml_string(updated) + "\n";
  for (const std::string& line : extra_lines) out += line + "\n";
  out += "source: kavro\n";
  out += "tags:\n";
  for (const std::string& tag : tags) out += "  - " + yaml_string(tag) + "\n";
  out += "---\n\n";
  out += body;
  return out;
}

bool is_safe_attachment_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string note_key(std::string_view id) {
  if (id.size() > kNotePrefix.size() && id.substr(0, kNotePrefix.size()) == kNotePrefix) {
    return std::string(id.substr(kNotePrefix.size()));
  }
  return std::string(id);
}

std::optional<VaultEntry> journal_entry(const Json& note, const fs::path& media_folder) {
  if (!note.is_object()) return std::nullopt;
  auto id_it = note.find("id");
  if (id_it == note.end() || !id_it->is_string()) return std::nullopt;
  const std::string id = id_it->get<std::string>();
  const std::string text_raw = json_text(note, "text");
  const std::string text(store::trim_space(text_raw));
  const std::string created = json_text(note, "createdAt");
  const std::string updated = json_text(note, "updatedAt");
  const std::string key = note_key(id);

  std::vector<std::string> tags;
  bool has_kavro = false;
  if (auto it = note.find("tags"); it != note.end() && it->is_array()) {
    for (const Json& tag : *it) {
      if (!tag.is_string()) continue;
      tags.push_back(tag.get<std::string>());
      has_kavro = has_kavro || tags.back() == "kavro";
    }
  }
  if (!has_kavro) tags.insert(tags.begin(), "kavro");

  const std::string title = journal_title(text, created);
  if (title.empty()) return std::nullopt;

  VaultEntry entry;
  entry.key = id;
  entry.title = title;
  entry.folder = kJournalFolder;
  // Attachments only under a key that names one folder inside "attachments".
  const bool key_safe = is_safe_attachment_name(key);
  const auto attach = [&](const std::string& file) {
    std::string relative = std::string(kAttachmentsFolder) + "/" + key + "/" + file;
    entry.attachments.emplace_back(media_folder / key / file, relative);
    return relative;
  };

  std::string body = "# " + title + "\n\n";
  if (!text.empty()) body += text + "\n\n";
  if (auto it = note.find("images"); key_safe && it != note.end() && it->is_array()) {
    for (const Json& image : *it) {
      if (!image.is_object()) continue;
      std::string file = json_text(image, "file");
      if (!is_safe_attachment_name(file)) continue;
      body += "![[" + attach(file) + "]]\n";
    }
  }
  if (auto it = note.find("audio"); key_safe && it != note.end() && it->is_object()) {
    std::string file = json_text(*it, "file");
    if (is_safe_attachment_name(file)) body += "\n- [[" + attach(file) + "|🔊 录音]]\n";
  }
  const std::string transcript_raw = json_text(note, "transcript");
  std::string_view transcript = store::trim_space(transcript_raw);
  if (!transcript.empty()) body += "\n---\n\n" + std::string(transcript) + "\n";

  entry.content = entry_markdown(id, "journal", created, updated, {}, tags, body);
  return entry;
}

std::optional<VaultEntry> task_entry(const Json& todo) {
  if (!todo.is_object()) return std::nullopt;
  auto id_it = todo.find("id");
  auto title_it = todo.find("title");
  if (id_it == todo.end() || !id_it->is_string()) return std::nullopt;
  if (title_it == todo.end() || !title_it->is_string()) return std::nullopt;
  const std::string id = id_it->get<std::string>();
  const std::string title(store::trim_space(title_it->get_ref<const std::string&>()));
  if (title.empty()) return std::nullopt;
  const std::string created = json_text(todo, "createdAt");
  const std::string updated = json_text(todo, "updatedAt");
  auto completed_it = todo.find("completed");
  const bool completed =
      completed_it != todo.end() && completed_it->is_boolean() && completed_it->get<bool>();
  const std::string due_raw = json_text(todo, "dueDate");
  std::string due(store::trim_space(due_raw));
  if (std::optional<std::string> day = first_bytes(due, 10)) due = *day;
  std::string short_id;
  for (char c : id) {
    if (short_id.size() < 12 && is_ascii_alnum(c)) short_id += c;
  }

  std::vector<std::string> extra = {std::string("completed: ") + (completed ? "true" : "false")};
  if (!due.empty()) extra.push_back("due: " + (is_iso_date(due) ? due : yaml_string(due)));
  std::string body = "# " + title + "\n\n";
  body += std::string("- [") + (completed ? "x" : " ") + "] " + title;
  if (!due.empty()) body += " 📅 " + due;
  body += " 🆔 " + short_id + "\n";

  VaultEntry entry;
  entry.key = id;
  entry.title = title;
  entry.folder = kTasksFolder;
  entry.content = entry_markdown(id, "task", created, updated, extra, {"kavro", "task"}, body);
  return entry;
}

}  // namespace kavro::vault
