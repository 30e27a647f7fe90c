// base/desktop_entry_launch.cpp
#include "base/desktop_entry_launch.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>

namespace kavro {
namespace {

using TextPtr = std::unique_ptr<gchar, decltype(&g_free)>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Text that g_shell_parse_argv reads back as the one word `text`.
std::string shell_word(const char* text) {
  TextPtr out(g_shell_quote(text ? text : ""), g_free);
  return out.get();
}

}  // namespace

Result<std::vector<std::string>> desktop_entry_command_line(GDesktopAppInfo* entry,
                                                            const std::string& file) {
  const char* exec = g_app_info_get_commandline(G_APP_INFO(entry));
  if (exec == nullptr || *exec == '\0') return Unavailable("the entry has no command line");
  std::string uri;
  if (!file.empty()) {
    GError* raw = nullptr;
    TextPtr made(g_filename_to_uri(file.c_str(), nullptr, &raw), g_free);
    ErrorPtr error(raw);
    if (!made) return InvalidArgument(error ? error->message : "not an absolute path: " + file);
    uri = made.get();
  }
  std::string line;
  for (const char* p = exec; *p != '\0'; ++p) {
    if (*p != '%' || p[1] == '\0') {
      line += *p;
      continue;
    }
    switch (*++p) {
      case '%':
        line += '%';
        break;
      case 'f':
      case 'F':
        if (!file.empty()) line += shell_word(file.c_str());
        break;
      case 'u':
      case 'U':
        if (!uri.empty()) line += shell_word(uri.c_str());
        break;
      case 'i': {
        TextPtr icon(g_desktop_app_info_get_string(entry, G_KEY_FILE_DESKTOP_KEY_ICON), g_free);
        if (icon && *icon) line += "--icon " + shell_word(icon.get());
        break;
      }
      case 'c':
        line += shell_word(g_app_info_get_name(G_APP_INFO(entry)));
        break;
      case 'k':
        line += shell_word(g_desktop_app_info_get_filename(entry));
        break;
      default:
        break;
    }
  }
  gchar** words = nullptr;
  GError* raw = nullptr;
  if (!g_shell_parse_argv(line.c_str(), nullptr, &words, &raw)) {
    ErrorPtr error(raw);
    return Unavailable(error ? error->message : "its command line cannot be read");
  }
  std::vector<std::string> argv;
  for (gchar** w = words; *w != nullptr; ++w) argv.emplace_back(*w);
  g_strfreev(words);
  return argv;
}

Status start_desktop_entry(GDesktopAppInfo* entry, std::vector<std::string> argv) {
  TextPtr directory(g_desktop_app_info_get_string(entry, G_KEY_FILE_DESKTOP_KEY_PATH), g_free);
  std::vector<gchar*> words;
  for (std::string& word : argv) words.push_back(word.data());
  words.push_back(nullptr);
  // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib starts the program through a
  // go-between that ends at once and is reaped here: the program is no
  // child of the caller's. Waiting for the program itself on the blocking
  // pool held a quit (which waits for the pool) for as long as it stayed
  // open; a failure to start it is still reported here.
  GError* raw = nullptr;
  const gboolean started =
      g_spawn_async(directory && *directory ? directory.get() : nullptr, words.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
                    nullptr, nullptr, nullptr, &raw);
  ErrorPtr error(raw);
  if (!started) return Unavailable(error ? error->message : "unknown error");
  return Status::Ok();
}

Status start_default_handler(const std::string& content_type, const std::string& file) {
  std::unique_ptr<GAppInfo, decltype(&g_object_unref)> handler(
      g_app_info_get_default_for_type(content_type.c_str(), FALSE), g_object_unref);
  if (!handler || !G_IS_DESKTOP_APP_INFO(handler.get())) {
    return Unavailable("No application is registered as handling this file");
  }
  GDesktopAppInfo* entry = G_DESKTOP_APP_INFO(handler.get());
  KAVRO_ASSIGN_OR_RETURN(std::vector<std::string> argv, desktop_entry_command_line(entry, file));
  return start_desktop_entry(entry, std::move(argv));
}

}  // namespace kavro
