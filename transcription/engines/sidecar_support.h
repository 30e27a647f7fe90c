// transcription/engines/sidecar_support.h
// What the native sidecars share: the thread count they are given, the
// conversion of any audio to a mono 16-bit WAV through ffmpeg, the audio
// length through ffprobe, and the short failure reasons built from a child's
// standard error. Free functions without state; the runs block the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "transcription/engines/batch_adapter.h"

namespace kavro::stt {

// The count for a number of usable processors: capped at 8, 4 when unknown.
std::string sidecar_threads_for(std::optional<long> processors);
// The processors in this process's affinity mask (sched_getaffinity).
std::string sidecar_threads();

// ffmpeg -y -i <in> -ar <rate> -ac 1 -c:a pcm_s16le <out>. Failures:
// the look-up's message, "无法启动 FFmpeg：<error>", "FFmpeg 转换音频失败：<reason>".
Status convert_to_wav_sr(const SttContext& ctx, const std::string& input, const std::string& output,
                         int sample_rate);

// The reason of a failed ffmpeg run: the last three informative lines of its
// standard error joined with " | ", each cut to 120 characters; progress lines
// left out; "ffmpeg 未输出原因" when there are none.
std::string ffmpeg_failure_reason(std::string_view stderr_bytes);

// One line explaining a sidecar's failure from its standard error: the last
// three lines with an error word, else the last three lines that are not
// timing/system noise, else "转写组件未输出原因".
std::string sidecar_failure_reason(std::string_view stderr_bytes);

// The audio length in milliseconds by ffprobe, rounded, or none (program
// missing, failing, unreadable output, not above 0).
std::optional<uint64_t> probe_audio_duration_ms(const SttContext& ctx, const std::string& path);
// The parsing half: ffprobe's printed seconds to milliseconds, or none.
std::optional<uint64_t> duration_ms_from_seconds_text(std::string_view text);

// The system error part of a failure to start `program`: "cannot start
// <program>: <text>" gives <text>; anything else is kept whole.
std::string start_error_text(const std::string& message, const std::string& program);

// Lines of a child's output: split at line feeds, a carriage return before the
// feed dropped.
std::vector<std::string> output_lines(std::string_view text);
// ASCII white space removed at both ends.
std::string trim_text(std::string_view text);

}  // namespace kavro::stt
