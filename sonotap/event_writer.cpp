// sonotap/event_writer.cpp
#include "sonotap/event_writer.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "base/file_io.h"

namespace kavro::sonotap {

// On Linux the microphone and the system audio are reachable while the audio
// server is: the texts name it and the desktop's sound settings.
const char* const kMicrophonePermissionMessage =
    "无法使用麦克风：连接不到音频服务器（PulseAudio 或 PipeWire）。请确认音频服务器正在运行，"
    "并在系统的声音设置中选择输入设备，然后重新启动 Kavro。";
const char* const kSystemAudioPermissionMessage =
    "无法录制系统音频：连接不到音频服务器（PulseAudio 或 PipeWire）。请确认音频服务器正在运行，"
    "并在系统的声音设置中选择输出设备，然后重新启动 Kavro。";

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
