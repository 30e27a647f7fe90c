// audio/audio_editor_ops.cpp
#include "audio/audio_editor_ops.h"

#include <algorithm>
#include <cstdint>

#include "audio/audio_editor_files.h"
#include "audio/audio_editor_text.h"
#include "audio/editor_outputs.h"

namespace kavro::audio_editor {
namespace fs = std::filesystem;
namespace {

// The voice chain runs left to right: an 80 Hz high-pass, then afftdn noise reduction, then
// loudnorm, so loudness is set on audio already filtered and denoised.
constexpr char kEnhanceFilter[] = "highpass=f=80,afftdn=nf=-25,loudnorm=I=-16:TP=-1.5:LRA=11";

// Adds the tail every builder shares: AAC at 192k, then the output path as the last argument. It
// takes the vector by value so callers can move theirs in and get it back extended.
std::vector<std::string> with_aac_output(std::vector<std::string> args, const fs::path& output) {
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", output.native()});
  return args;
}

// The shared course of the single-source operations: resolve, name the
// output, run the tool, probe the result.
Result<EditOutput> single_source_body(
    AudioEditor& editor, const JobContext& job, const std::string& source,
    const std::optional<std::string>& out_name, std::string_view word,
    const std::function<std::vector<std::string>(const fs::path&, const fs::path&)>& arguments) {
  // Both the source and the output name are resolved before ffmpeg starts, so an error from either
  // returns before anything is run.
  KAVRO_ASSIGN_OR_RETURN(fs::path input, resolve_source(job.app, source));
  KAVRO_ASSIGN_OR_RETURN(fs::path output, output_path(job.app, out_name, word));
  // The tool writes under the partial name, not the output's own: written
  // there, a job cut off by the program's end would leave a finished file
  // that no record names and nothing removes. The record, once written, gives
  // it its name.
  const fs::path written = partial_path(output);
  // The builder gets the partial path, never `output`, so every operation's arguments point the
  // tool at the partial file.
  KAVRO_RETURN_IF_ERROR(editor.run_ffmpeg(job, arguments(input, written), written));
  // The duration is probed on the partial file, because the output's own name only exists once the
  // record has given it.
  return EditOutput{output, editor.probe_duration_ms(job.app, written)};
}

}  // namespace

SilenceParams silence_params(const RemoveSilenceArgs& args) {
  SilenceParams p;
  p.threshold_db = args.threshold_db.value_or(-35.0);
  // The minimum silence is floored at 0.1 s: a request of 0.05 becomes 0.1.
  p.min_silence_sec = std::max(args.min_silence_sec.value_or(0.6), 0.1);
  // Padding is capped at half the minimum silence, then floored at 0. With min 0.6 and padding 0.5
  // it becomes 0.3; padding -1 becomes 0. The cap keeps the kept silence shorter than the run that
  // triggers removal.
  p.padding_sec = std::max(std::min(args.padding_sec.value_or(0.25), p.min_silence_sec / 2.0), 0.0);
  return p;
}

std::string silence_filter(const SilenceParams& params) {
  // stop_periods=-1 makes silenceremove act on every silent run, not only the first; with the
  // defaults the values are 0.6 s, -35 dB and 0.25 s, each in format_number's form.
  return "silenceremove=stop_periods=-1:stop_duration=" + format_number(params.min_silence_sec) +
         ":stop_threshold=" + format_number(params.threshold_db) +
         "dB:stop_silence=" + format_number(params.padding_sec);
}

std::string concat_filter(size_t count) {
  std::string filter;
  // Adds one label per input, naming its first audio stream. A count of 3 gives
  // [0:a:0][1:a:0][2:a:0] before concat=n=3.
  for (size_t i = 0; i < count; ++i) filter += "[" + std::to_string(i) + ":a:0]";
  return filter + "concat=n=" + std::to_string(count) + ":v=0:a=1[out]";
}

std::vector<std::string> trim_arguments(double start_sec, double end_sec, const fs::path& source,
                                        const fs::path& output) {
  // -ss and -to sit before -i as input options, so both times are measured on the source's own
  // timeline.
  return with_aac_output(
      {"-y", "-ss", format_number(start_sec), "-to", format_number(end_sec), "-i", source.native()},
      output);
}

std::vector<std::string> merge_arguments(const std::vector<fs::path>& sources,
                                         const fs::path& output) {
  std::vector<std::string> args = {"-y"};
  for (const fs::path& source : sources) {
    args.push_back("-i");
    args.push_back(source.native());
  }
  // Mapping only [out] makes the concatenated stream the sole output stream.
  args.insert(args.end(), {"-filter_complex", concat_filter(sources.size()), "-map", "[out]"});
  return with_aac_output(std::move(args), output);
}

std::vector<std::string> enhance_voice_arguments(const fs::path& source, const fs::path& output) {
  return with_aac_output({"-y", "-i", source.native(), "-af", kEnhanceFilter}, output);
}

std::vector<std::string> remove_silence_arguments(const SilenceParams& params,
                                                  const fs::path& source, const fs::path& output) {
  return with_aac_output({"-y", "-i", source.native(), "-af", silence_filter(params)}, output);
}

Result<Json> trim(AudioEditor& editor, const AppPaths& app, const EmitFn& emit,
                  const TrimArgs& args) {
  // overwrite defaults to false, so without it the trim files a new record.
  return editor.run_job(app, emit, args.source, args.overwrite.value_or(false),
                        [&](const JobContext& job) -> Result<EditOutput> {
                          // The check runs inside the job, so the rejection comes back as the
                          // job's message; an equal start and end is rejected too.
                          if (args.end_sec <= args.start_sec)
                            return InvalidArgument(kInvalidSelectionMessage);
                          return single_source_body(editor, job, args.source, args.out_name, "clip",
                                                    [&](const fs::path& in, const fs::path& out) {
                                                      return trim_arguments(args.start_sec,
                                                                            args.end_sec, in, out);
                                                    });
                        });
}

Result<Json> merge(AudioEditor& editor, const AppPaths& app, const EmitFn& emit,
                   const MergeArgs& args) {
  // A merge always files a new record.
  return editor.run_job(app, emit, "", false, [&](const JobContext& job) -> Result<EditOutput> {
    // A merge with zero or one source fails here, inside the job, like the other validation
    // errors.
    if (args.sources.size() < 2) return InvalidArgument(kMergeNeedsTwoMessage);
    std::vector<fs::path> inputs;
    for (const std::string& source : args.sources) {
      // Every source is resolved before ffmpeg runs; the first that fails to resolve ends the job.
      KAVRO_ASSIGN_OR_RETURN(fs::path input, resolve_source(job.app, source));
      inputs.push_back(std::move(input));
    }
    KAVRO_ASSIGN_OR_RETURN(fs::path output, output_path(job.app, args.out_name, "merged"));
    const fs::path written = partial_path(output);
    KAVRO_RETURN_IF_ERROR(editor.run_ffmpeg(job, merge_arguments(inputs, written), written));
    // The sum of the sources' durations; one that cannot be probed counts 0.
    std::uint64_t total = 0;
    for (const fs::path& input : inputs) {
      // The output file is not probed: the duration is the sum over inputs, with an unprobeable
      // input adding 0.
      std::uint64_t ms = editor.probe_duration_ms(job.app, input).value_or(0);
      // This is a saturating add: when ms exceeds the room left below UINT64_MAX, the total pins
      // there instead of wrapping.
      total = ms > UINT64_MAX - total ? UINT64_MAX : total + ms;
    }
    return EditOutput{output, total};
  });
}

Result<Json> enhance_voice(AudioEditor& editor, const AppPaths& app, const EmitFn& emit,
                           const EnhanceVoiceArgs& args) {
  return editor.run_job(app, emit, args.source, args.overwrite.value_or(false),
                        [&](const JobContext& job) {
                          return single_source_body(editor, job, args.source, args.out_name,
                                                    "enhanced", enhance_voice_arguments);
                        });
}

Result<Json> remove_silence(AudioEditor& editor, const AppPaths& app, const EmitFn& emit,
                            const RemoveSilenceArgs& args) {
  return editor.run_job(
      app, emit, args.source, args.overwrite.value_or(false), [&](const JobContext& job) {
        // params lives for the whole lambda; the builder captures it by reference and runs inside
        // single_source_body, before params goes out of scope.
        const SilenceParams params = silence_params(args);
        return single_source_body(editor, job, args.source, args.out_name, "desilenced",
                                  [&](const fs::path& in, const fs::path& out) {
                                    return remove_silence_arguments(params, in, out);
                                  });
      });
}

Result<Json> ensure_runtime(AudioEditor& editor, const AppPaths& app,
                            const RuntimeInstaller& install) {
  // This passes straight through to the editor, which returns its own answer or the installer's
  // failure.
  return editor.ensure_runtime(app, install);
}

}  // namespace kavro::audio_editor
