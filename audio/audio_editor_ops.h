// audio/audio_editor_ops.h
// The audio editor's four operations (trim, merge, enhance voice, remove
// silence) with their argument vectors for ffmpeg, on the program's editor.
// Each operation runs as one job of AudioEditor.
//
// Threading: the four operations and ensure_runtime block until their job
// ends (asynchronous commands: call them from the blocking pool).
//
//   TrimArgs args{.source = "local:3f0c...", .start_sec = 1.5, .end_sec = 4};
//   Result<Json> record = trim(editor, app, emit, args);  // the new record
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_editor_jobs.h"
#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::audio_editor {

inline constexpr char kInvalidSelectionMessage[] = "选区无效：结束时间必须晚于开始时间";
inline constexpr char kMergeNeedsTwoMessage[] = "合并至少需要两个音频文件";

// Decoded command arguments (JSON keys in camelCase: source, startSec, endSec,
// outName, overwrite, sources, thresholdDb, minSilenceSec, paddingSec). An
// absent or null optional key is nullopt.
struct TrimArgs {
  std::string source;
  double start_sec = 0;
  double end_sec = 0;
  std::optional<std::string> out_name;
  std::optional<bool> overwrite;
};

struct MergeArgs {
  std::vector<std::string> sources;
  std::optional<std::string> out_name;
};

struct EnhanceVoiceArgs {
  std::string source;
  std::optional<std::string> out_name;
  std::optional<bool> overwrite;
};

struct RemoveSilenceArgs {
  std::string source;
  std::optional<double> threshold_db;
  std::optional<double> min_silence_sec;
  std::optional<double> padding_sec;
  std::optional<std::string> out_name;
  std::optional<bool> overwrite;
};

// Silence parameters: threshold (default -35 dB); minimum silence (default 0.6
// s, at least 0.1); padding (default 0.25 s, at most half the minimum silence,
// at least 0).
struct SilenceParams {
  double threshold_db;
  double min_silence_sec;
  double padding_sec;
};
SilenceParams silence_params(const RemoveSilenceArgs& args);

// "silenceremove=stop_periods=-1:stop_duration=<min>:stop_threshold=<db>dB:
// stop_silence=<padding>", numbers in format_number's form.
std::string silence_filter(const SilenceParams& params);

// "[0:a:0][1:a:0]...concat=n=<count>:v=0:a=1[out]".
std::string concat_filter(size_t count);

// The tool's argument vectors ("-y" first, the output last, AAC at 192k).
// Paths go in as their own bytes.
std::vector<std::string> trim_arguments(double start_sec, double end_sec,
                                        const std::filesystem::path& source,
                                        const std::filesystem::path& output);
// Each source is its own input, joined by the concat filter: no list file, and
// sources of different formats (a 16 kHz WAV, an AAC export) mix.
std::vector<std::string> merge_arguments(const std::vector<std::filesystem::path>& sources,
                                         const std::filesystem::path& output);
std::vector<std::string> enhance_voice_arguments(const std::filesystem::path& source,
                                                 const std::filesystem::path& output);
std::vector<std::string> remove_silence_arguments(const SilenceParams& params,
                                                  const std::filesystem::path& source,
                                                  const std::filesystem::path& output);

// The operations on a given editor; each answers the record object (new, or
// the replaced record when overwrite is true) or the job's message.
Result<Json> trim(AudioEditor& editor, const AppPaths& app, const EmitFn& emit,
                  const TrimArgs& args);
Result<Json> merge(AudioEditor& editor, const AppPaths& app, const EmitFn& emit,
                   const MergeArgs& args);
Result<Json> enhance_voice(AudioEditor& editor, const AppPaths& app, const EmitFn& emit,
                           const EnhanceVoiceArgs& args);
Result<Json> remove_silence(AudioEditor& editor, const AppPaths& app, const EmitFn& emit,
                            const RemoveSilenceArgs& args);

// `audio_editor_ensure_runtime`: {"ffmpegAvailable": ...}: the tool is
// found, or `install` puts the offline runtime in place (sending its own
// progress events); its failure is the answer.
Result<Json> ensure_runtime(AudioEditor& editor, const AppPaths& app,
                            const RuntimeInstaller& install);

}  // namespace kavro::audio_editor
