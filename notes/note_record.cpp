// notes/note_record.cpp
#include "notes/note_record.h"

#include <system_error>

#include "base/os_error.h"
#include "store/record_store.h"
#include "store/vault_config.h"
#include "store/vault_mirror_markdown.h"

namespace kavro::notes {

namespace fs = std::filesystem;

// Strips the prefix only when the id starts with it: "inspiration:abc" gives "abc", "plain-note-7"
// stays whole, and a bare "inspiration:" gives an empty name that checked_folder_name refuses.
std::string folder_name(std::string_view id) {
  const std::string_view prefix = kIdPrefix;
  if (id.size() >= prefix.size() && id.substr(0, prefix.size()) == prefix) {
    id.remove_prefix(prefix.size());
  }
  return std::string(id);
}

// The name is refused, never cleaned, so ids such as "inspiration:.." or "inspiration:a/b" fail
// before any path is built from them.
Result<std::string> checked_folder_name(std::string_view id) {
  std::string folder = folder_name(id);
  if (!vault::is_safe_attachment_name(folder)) return InvalidArgument(kInvalidIdMessage);
  return folder;
}

Result<fs::path> notes_content_dir(const AppPaths& app) { return vault::content_dir(app, 0); }

Result<fs::path> inspiration_dir(const AppPaths& app, std::string_view folder) {
  KAVRO_ASSIGN_OR_RETURN(fs::path content, notes_content_dir(app));
  return content / fs::path(std::string(folder));
}

// Unlike notes_content_dir, this folder is created here, and a failure comes back as the OS error.
Result<fs::path> inspiration_staging_dir(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path data, store::app_data_dir(app));
  const fs::path staging = data / "inspirations" / "staging";
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return os_error(ec);
  return staging;
}

std::string media_url(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "local-media://localhost/";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Every component of the resolved folder must match the start of the resolved path, and the path
// needs at least one more: /v/n/a.wav lies inside /v/n, but /v/n itself does not.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path inner = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path outer = fs::canonical(folder, ec);
  if (ec) return false;
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

}  // namespace kavro::notes
