// sonotap/event_writer.cpp
#include "sonotap/event_writer.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "base/file_io.h"

namespace kavro::sonotap {

const char* const kMicrophonePermissionMessage =
    "缺少麦克风权限。请在“系统设置 → 隐私与安全性 → 麦克风”中允许 Kavro，然后重新启动应用。";
const char* const kSystemAudioPermissionMessage =
    "缺少“屏幕与系统音频录制”权限。请在“系统设置 → 隐私与安全性 → 屏幕与系统音频录制”中允许 "
    "Kavro Sonotap，然后重新启动 Kavro。";

void EventWriter::emit(const OrderedJson& event) {
  if (!event.is_object()) return;
  // Bytes that are not UTF-8 (a path in an error text) become U+FFFD, so that
  // no line, least of all the `error` before an exit, is lost.
  std::string line = event.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  if (!write_all(fd_, line).ok()) return;
  (void)::fsync(fd_);  // fails on a pipe, the usual case; ignored
}

OrderedJson error_event(const std::string& message) {
  OrderedJson e;
  e["event"] = "error";
  e["message"] = message;
  return e;
}

double json_float(float value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return value;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace kavro::sonotap
