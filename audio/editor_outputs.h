// audio/editor_outputs.h
// The names of the audio editor's output files. The tool writes an output as
// "<base>-<32 hex>.partial.m4a"; it takes its final name "<base>-<32 hex>.m4a"
// only once its record points at it, so a job cut off by the program's end
// (however it ends) leaves no file that looks finished. At start-up the edits
// folder is tidied: what a cut-off job left is given its final name when its
// record was already written, or removed once this installation has found it
// unchanged at its starts for an hour. Finished outputs are never removed: the
// folder may be shared.
// Free functions, blocking file-system and store I/O on the calling thread.
//
//   const fs::path out = output_path(...);              // the final name
//   run the tool on partial_path(out); write the record naming `out`;
//   KAVRO_RETURN_IF_ERROR(give_final_name(out));
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/status.h"

namespace kavro::audio_editor {

// The name the tool writes `output` under while its job runs: ".partial" put
// before the final ".m4a" (beside it in the same folder).
std::filesystem::path partial_path(const std::filesystem::path& output);

// Renames partial_path(output) to `output`. Fails with the system's text.
Status give_final_name(const std::filesystem::path& output);

// The store (in this installation's application data, never in the shared
// folder) of the partial outputs the start-up tidy found, one row each:
// {"id": the file's path, "size": bytes, "modifiedNs": its modification time
// in nanoseconds since 1970 as the file system holds it, "seenAt": the time
// stamp (this installation's clock) since when it has been found so}.
inline constexpr char kPartialsSeenStore[] = "local-audio-edits-seen";

// What the start-up tidy did, file names in the edits folder.
struct OutputTidy {
  std::vector<std::string> removed;
  std::vector<std::string> finished;  // partial files given their final name
};

// Run at start-up, before any editor job. In the edits folder (only there,
// and only partial outputs, "<base>-<32 hex>.partial.m4a"):
// - one whose final name a record's `sourcePath` ends in gets that name,
//   unless a file of that name is there already;
// - any other is removed when an earlier start found it as it is now (size
//   and modification time) at least an hour ago by `clock`, and it is not a
//   whole clip (which may be another installation's output about to be
//   named). One found for the first time, or changed since, is recorded as
//   found now and kept: it may be another installation's job at work.
//   The file's own time is never compared with `clock`, which another
//   machine's clock need not agree with. Nothing is removed when the
//   findings cannot be recorded.
// A name also counts as named when its 32 digits occur in a copy of the store
// that was set aside as damaged. Finished outputs ("<base>-<32 hex>.m4a") are
// never touched, named or not. Nothing is touched when the store cannot be
// read. Failures: the store's message, the system's text for the folder.
Result<OutputTidy> tidy_outputs_on_launch(const AppPaths& app, const Clock& clock);

}  // namespace kavro::audio_editor
