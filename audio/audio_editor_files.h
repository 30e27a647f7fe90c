// audio/audio_editor_files.h
// The audio editor's files and records: resolving a source (a transcription
// record id or a file path) to a file, the edits folder and the output file's
// name, and filing a result in the `local-transcriptions` store, as a new
// record or as the new audio of the record that was edited.
// Free functions, blocking file-system and store I/O on the calling thread
// (the job's worker); the store's read-modify-write holds its in-process lock.
// A user's own files are only ever read: the one deletion (the old audio of a
// replaced record) is limited to files inside the program's content folders.
//
//   KAVRO_ASSIGN_OR_RETURN(fs::path in, resolve_source(app, "local:3f0c..."));
//   KAVRO_ASSIGN_OR_RETURN(fs::path out, output_path(app, args.out_name, "clip"));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "store/recording_record.h"

namespace kavro::audio_editor {


inline constexpr char kRecordNotFoundMessage[] = "找不到指定的本地音频记录";
inline constexpr char kRecordWithoutPathMessage[] = "本地音频记录缺少源文件路径";
inline constexpr char kOverwriteNeedsRecordMessage[] = "覆盖原音频仅支持本地录音";
inline constexpr char kOutputIsSourceMessage[] = "输出文件与源文件相同";
// Replacing the audio of a live-session record would move it out of the
// session folder and break the session's track links and re-processing.
inline constexpr char kOverwriteLiveMessage[] = "实时会话录音不支持覆盖原音频，请另存为新录音";

// Record ids of transcription records, and of live-session records among them.
inline constexpr std::string_view kRecordIdPrefix = "local:";
inline constexpr std::string_view kLiveRecordIdPrefix = "local:live:";

// True when `source` begins with exactly "local:" (case included).
bool is_record_id(std::string_view source);
// True when `record_id` names a live-session record ("local:live:...").
bool is_live_record_id(std::string_view record_id);

// The source's file, canonical (absolute, links and "."/".." resolved). A
// record id is looked up in `local-transcriptions` (first record in file
// order) and its `sourcePath` is taken. Failures: the store's message,
// kRecordNotFoundMessage, kRecordWithoutPathMessage, the system's error text
// ("No such file or directory (os error 2)"), "Path contains a NUL character".
Result<std::filesystem::path> resolve_source(const AppPaths& app, std::string_view source);

// The folder of audio-editor exports (content kind 2), made absolute and
// created with any missing parents.
Result<std::filesystem::path> edits_dir(const AppPaths& app);

// <edits folder>/<base>-<32 hex digits of a new UUID v4>.m4a, the base from
// output_base(out_name, word). Creates only the folder.
Result<std::filesystem::path> output_path(const AppPaths& app,
                                          const std::optional<std::string>& out_name,
                                          std::string_view word);

// Files `output` as a new transcription record (appended to the store) and
// returns it: id "local:<uuid>", title = the file's name, sourcePath, createdAt
// = updatedAt = now, empty transcript and segments, status and progressPhase
// "completed", engine "funasr", modelId "funasr-paraformer", durationMs (null
// when none). A store failure returns the store's message; `output` stays.
Result<Json> register_export(const AppPaths& app, const std::filesystem::path& output,
                             std::optional<std::uint64_t> duration_ms, const Clock& clock);

// Points the record `record_id` at `output` (sourcePath, updatedAt, and
// durationMs when a duration is given; nothing else changes) and returns the
// updated record. After the store is written, the old audio file is deleted
// only when its canonical path lies inside the note-media, edits or
// recording-card folder; elsewhere (a user's own file, a live session's
// folder) it is kept. Failures: kOverwriteNeedsRecordMessage,
// kOverwriteLiveMessage, kRecordNotFoundMessage, kOutputIsSourceMessage, the
// store's message. On any failure `output` and the old file stay.
Result<Json> overwrite_record(const AppPaths& app, std::string_view record_id,
                              const std::filesystem::path& output,
                              std::optional<std::uint64_t> duration_ms, const Clock& clock);

// True when canonical `path` lies strictly inside one of the folders whose
// files the editor may delete: note media, audio-editor exports and
// recording-card files (content kinds 0, 2, 3), each taken canonically.
bool is_deletable_content(const AppPaths& app, const std::filesystem::path& path);

}  // namespace kavro::audio_editor
