// transcription/engines/sidecar_support.cpp
#include "transcription/engines/sidecar_support.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/path_text.h"
#include "store/stt_lookup.h"

namespace kavro::stt {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a prefix longer than the text simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// The text after a line's last carriage return, trimmed.
std::string visible_part(const std::string& line) {
  // Progress output rewrites one line with '\r', and only what would remain on a terminal is kept:
  // "frame= 10\rframe= 20" gives "frame= 20".
  size_t cr = line.rfind('\r');
  return trim_text(cr == std::string::npos ? std::string_view(line)
                                           : std::string_view(line).substr(cr + 1));
}

// The first `n` UTF-8 characters of `text`.
std::string first_chars(const std::string& text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only lead bytes are counted, never continuation bytes (10xxxxxx), so the cut never lands
    // inside a multi-byte character. 119 'y' then "错误" with n = 120 cuts just before "误".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The `<=` lets a text that ends without a line feed still yield its last line. An empty tail
  // after the final feed is dropped, while empty lines in between are kept: "a\n\nb\n" gives "a",
  // "", "b", and "" gives no lines.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      if (!line.empty()) lines.emplace_back(line);
      break;
    }
    lines.emplace_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string trim_text(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  size_t b = text.find_first_not_of(space);
  if (b == std::string_view::npos) return "";
  size_t e = text.find_last_not_of(space);
  return std::string(text.substr(b, e - b + 1));
}

std::string sidecar_threads_for(std::optional<long> processors) {
  // Zero, negative or unknown counts give "4"; otherwise the count is capped at 8, so 12 gives "8"
  // and 2 gives "2".
  if (!processors || *processors <= 0) return "4";
  return std::to_string(std::min<long>(*processors, 8));
}

std::string sidecar_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so the count is the CPUs this process may run on, not the
  // machine's total.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return sidecar_threads_for(std::nullopt);
  return sidecar_threads_for(CPU_COUNT(&set));
}

std::string start_error_text(const std::string& message, const std::string& program) {
  const std::string prefix = "cannot start " + program + ": ";
  if (starts_with(message, prefix)) return message.substr(prefix.size());
  return message;
}

std::string ffmpeg_failure_reason(std::string_view stderr_bytes) {
  std::vector<std::string> lines = output_lines(utf8_lossy(stderr_bytes));
  std::vector<std::string> kept;
  // Walks backwards and stops after three kept lines, then reverses them so they read in their
  // original order.
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < 3; ++it) {
    std::string line = visible_part(*it);
    if (line.empty() || starts_with(line, "size=") || starts_with(line, "frame=")) continue;
    kept.push_back(first_chars(line, 120));
  }
  if (kept.empty()) return "ffmpeg 未输出原因";
  std::reverse(kept.begin(), kept.end());
  return join(kept, " | ");
}

std::string sidecar_failure_reason(std::string_view stderr_bytes) {
  std::vector<std::string> lines;
  for (const std::string& raw : output_lines(utf8_lossy(stderr_bytes))) {
    std::string line = visible_part(raw);
    if (!line.empty()) lines.push_back(line);
  }
  // Matched against the lowercased line, so "ERROR" and "Error" count too.
  static const char* kKeywords[] = {"error",     "failed", "cannot", "can't",   "invalid",
                                    "exception", "abort",  "memory", "no space"};
  std::vector<std::string> keyword_lines;
  for (const std::string& line : lines) {
    const std::string lower = lower_ascii(line);
    for (const char* k : kKeywords) {
      if (lower.find(k) != std::string::npos) {
        keyword_lines.push_back(line);
        break;
      }
    }
  }
  if (!keyword_lines.empty()) {
    // Keeps the last three keyword lines: with five of them, the third to fifth; with one, that
    // one.
    std::vector<std::string> last(
        keyword_lines.end() - static_cast<long>(std::min<size_t>(3, keyword_lines.size())),
        keyword_lines.end());
    return join(last, " | ");
  }
  std::vector<std::string> kept;
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < 3; ++it) {
    const std::string lower = lower_ascii(*it);
    // Whisper's timing and system lines, ggml lines, and "[start --> end]" transcript lines are
    // skipped as noise.
    const bool noise = starts_with(lower, "whisper_print_timings") ||
                       starts_with(lower, "system_info") || starts_with(lower, "load time") ||
                       starts_with(lower, "ggml") ||
                       (starts_with(*it, "[") && it->find("-->") != std::string::npos);
    if (!noise) kept.push_back(*it);
  }
  if (kept.empty()) return "转写组件未输出原因";
  std::reverse(kept.begin(), kept.end());
  return join(kept, " | ");
}

Status convert_to_wav_sr(const SttContext& ctx, const std::string& input, const std::string& output,
                         int sample_rate) {
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path ffmpeg, sidecar_path(ctx.app, "ffmpeg"));
  ProcessOptions p;
  // -y overwrites an existing output file. The result is always mono signed 16-bit little-endian
  // PCM at the given rate.
  p.argv = {path_to_text(ffmpeg),
            "-y",
            "-i",
            input,
            "-ar",
            std::to_string(sample_rate),
            "-ac",
            "1",
            "-c:a",
            "pcm_s16le",
            output};
  Result<ProcessOutput> out = run_tracked(ctx.children.get(), p);
  if (!out.ok()) {
    if (out.status().code() == StatusCode::kCancelled) return out.status();
    return Error("无法启动 FFmpeg：" + start_error_text(out.error(), p.argv[0]));
  }
  if (!out->status.success()) {
    return Error("FFmpeg 转换音频失败：" + ffmpeg_failure_reason(out->stderr_text));
  }
  return Status::Ok();
}

std::optional<uint64_t> duration_ms_from_seconds_text(std::string_view text) {
  std::string trimmed = trim_text(text);
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(trimmed.c_str(), &end);
  // The whole trimmed text must parse, so "N/A" or "12s" gives none; NaN is refused too.
  if (end != trimmed.c_str() + trimmed.size() || std::isnan(seconds)) return std::nullopt;
  // For example, "12.3456" gives 12345.6 ms, which rounds to 12346.
  const double ms = std::round(seconds * 1000.0);  // halves away from zero
  // Zero or negative lengths give none: "0.0004" rounds to 0 ms and "-3" gives -3000 ms.
  if (ms <= 0) return std::nullopt;
  // Values at or beyond the int64 range, infinity included, are clamped instead of overflowing the
  // conversion.
  if (ms >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  return static_cast<uint64_t>(ms);
}

std::optional<uint64_t> probe_audio_duration_ms(const SttContext& ctx, const std::string& path) {
  // A missing ffprobe is not an error here; the length is simply unknown.
  Result<std::filesystem::path> ffprobe = sidecar_path(ctx.app, "ffprobe");
  if (!ffprobe.ok()) return std::nullopt;
  ProcessOptions p;
  p.argv = {path_to_text(*ffprobe),
            "-v",
            "error",
            "-show_entries",
            "format=duration",
            "-of",
            "default=noprint_wrappers=1:nokey=1",
            path};
  Result<ProcessOutput> out = run_tracked(ctx.children.get(), p);
  // Both a failed start and a non-success exit give none rather than an error.
  if (!out.ok() || !out->status.success()) return std::nullopt;
  return duration_ms_from_seconds_text(utf8_lossy(out->stdout_text));
}

}  // namespace kavro::stt
