// live/session_save.cpp
#include "live/session_save.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "audio/track_manifest.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/time_format.h"
#include "live/live_events.h"
#include "live/playback_file.h"
#include "store/local_media.h"
#include "store/record_store.h"
#include "store/unicode_space.h"

namespace kavro::live {
namespace {

namespace fs = std::filesystem;

// Saves a finished live session: it builds the playback WAV from whichever tracks exist, writes
// transcript.json and timeline.jsonl, stores a recording record, and returns a CompletedSession
// for the caller. persist_session runs these steps in order, and each step returns early on
// failure. In that case PlaybackCleanup deletes a playback file this save created, and transcripts
// already written stay in place. Segments pass through saved_segments first, so the transcript
// files, the record and the answer all list the same filtered, ordered segments. The helpers
// live_record_id, aec_degraded and the track-manifest JSON also feed the reprocessing path, which
// patches the same record fields.
std::optional<fs::path> if_exists(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  return std::nullopt;
}

// The same label is used in the transcript text and in each record segment's speakerName.
std::string speaker_label(AudioSource source) {
  return source == AudioSource::kMic ? "本机" : "远端";
}

// Any source other than the microphone becomes the remote speaker. endMs is null while a segment
// has no end, and both languages are copied from the session onto every segment.
Json record_segment(const LiveSegment& s, const std::string& source_language,
                    const std::string& target_language) {
  Json j;
  j["id"] = s.id;
  j["text"] = s.recognized_text;
  j["translatedText"] = s.translated_text;
  j["source"] = source_json_name(s.source);
  j["speakerId"] = s.source == AudioSource::kMic ? "local" : "remote";
  j["speakerName"] = speaker_label(s.source);
  j["startMs"] = s.start_ms;
  j["endMs"] = s.end_ms ? Json(*s.end_ms) : Json(nullptr);
  j["isFinal"] = s.is_final;
  j["sourceLanguage"] = source_language;
  j["targetLanguage"] = target_language;
  return j;
}

// Removes a playback file this save created when a later step fails, so
// that a recovery does not leave one more full copy under a new name.
class PlaybackCleanup {
 public:
  // Armed only when the playback file did not exist before this save. A save that reuses an
  // existing name, such as two saves within the same second, never deletes that file.
  PlaybackCleanup(fs::path path, bool existed) : path_(std::move(path)), armed_(!existed) {}
  ~PlaybackCleanup() {
    if (!armed_) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // Called only after the record is stored, which is when the playback file belongs to a record.
  void keep() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_;
};

}  // namespace

// tracks is converted from Json to OrderedJson through dump and parse. aecDegraded appears only
// when true, and tracks only when a manifest was read.
OrderedJson CompletedSession::to_json() const {
  OrderedJson j;
  j["sessionId"] = session_id;
  j["recordId"] = record_id;
  j["startedAt"] = started_at;
  j["playbackPath"] = playback_path;
  j["playbackUrl"] = playback_url;
  j["transcriptPath"] = transcript_path;
  j["durationMs"] = duration_ms;
  OrderedJson list = OrderedJson::array();
  for (const LiveSegment& s : segments) list.push_back(s.to_json());
  j["segments"] = std::move(list);
  j["autoStoppedSilence"] = auto_stopped_silence;
  if (tracks) j["tracks"] = OrderedJson::parse(tracks->dump());
  if (aec_degraded) j["aecDegraded"] = true;
  return j;
}

// Example: session s1 gives local:live:s1, the key the record store uses.
std::string live_record_id(std::string_view session_id) {
  return std::string(kLiveRecordPrefix) + std::string(session_id);
}

// The record id is percent-style encoded by media_path_encode before being appended to the local
// media prefix.
std::string local_media_url(std::string_view record_id) {
  return std::string(local_media::kLocalMediaUrlPrefix) + local_media::media_path_encode(record_id);
}

// No provider and the two backend-routed providers map to the same engine and model pair. An
// unknown provider is used verbatim for both, so "foo" gives {"foo", "foo"}.
std::pair<std::string, std::string> engine_labels(const std::optional<std::string>& provider) {
  if (!provider || *provider == "kavro_backend" || *provider == "ilivedata_direct") {
    return {"ilivedata_rtvt", "ilivedata-rtvt"};
  }
  if (*provider == "qwen") return {"qwen_livetranslate", "qwen-livetranslate"};
  if (*provider == "volc") return {"volc_ast", "volc-ast"};
  if (*provider == "tencent") return {"tencent_asr", "tencent-asr"};
  if (*provider == "dashscope") return {"dashscope_realtime", "dashscope-realtime"};
  return {*provider, *provider};
}

// Drops segments marked as echoes and segments with blank recognized text. stable_sort keeps the
// original order of segments that store::segment_before treats as equal in start time and source.
std::vector<LiveSegment> saved_segments(std::vector<LiveSegment> segments) {
  std::erase_if(segments, [](const LiveSegment& s) {
    return s.echo_of.has_value() || store::is_blank(s.recognized_text);
  });
  std::stable_sort(segments.begin(), segments.end(),
                   [](const LiveSegment& a, const LiveSegment& b) {
                     return store::segment_before(
                         static_cast<int64_t>(a.start_ms), a.source == AudioSource::kMic,
                         static_cast<int64_t>(b.start_ms), b.source == AudioSource::kMic);
                   });
  return segments;
}

// Both texts are trimmed before being added, so surrounding whitespace never reaches the record's
// transcript.
std::string transcript_text(const std::vector<LiveSegment>& segments) {
  std::string out;
  for (const LiveSegment& s : segments) {
    store::append_transcript_block(out, speaker_label(s.source),
                                   store::trim_space(s.translated_text),
                                   store::trim_space(s.recognized_text));
  }
  return out;
}

Result<std::string> transcript_json_text(const std::string& session_id,
                                         const std::string& source_language,
                                         const std::string& target_language, uint64_t duration_ms,
                                         const std::vector<LiveSegment>& segments) {
  try {
    Json list = Json::array();
    // Each segment's OrderedJson is converted to Json through dump and parse. Any Json exception
    // during this becomes an Error, so no half-built text is returned.
    for (const LiveSegment& s : segments) list.push_back(Json::parse(s.to_json().dump()));
    Json j;
    j["sessionId"] = session_id;
    j["sourceLanguage"] = source_language;
    j["targetLanguage"] = target_language;
    j["durationMs"] = duration_ms;
    j["segments"] = std::move(list);
    return j.dump(2);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

// Emits one compact JSON object per segment per line. Any dump exception fails the whole text
// instead of returning a partial one.
Result<std::string> timeline_text(const std::vector<LiveSegment>& segments) {
  std::string out;
  try {
    for (const LiveSegment& s : segments) out += s.to_json().dump() + "\n";
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  return out;
}

// Returns true for a non-empty degradedIntervalsMs array or an engine of "none". A null or
// non-object manifest is false, and so is an empty interval list with any other engine.
bool aec_degraded(const Json& manifest) {
  if (!manifest.is_object()) return false;
  auto intervals = manifest.find("degradedIntervalsMs");
  if (intervals != manifest.end() && intervals->is_array() && !intervals->empty()) return true;
  auto engine = manifest.find("engine");
  return engine != manifest.end() && engine->is_string() && *engine == "none";
}

Result<CompletedSession> persist_session(const SaveServices& services, const LiveSession& session) {
  const fs::path& dir = session.session_dir;
  // 1-2. The tracks, their headers made trustworthy.
  std::optional<fs::path> mic = if_exists(dir / "mic_processed.wav");
  // A session without a processed microphone track falls back to mic.wav.
  if (!mic) mic = if_exists(dir / "mic.wav");
  const std::optional<fs::path> system = if_exists(dir / "system.wav");
  const std::optional<fs::path> master = if_exists(dir / "master.wav");
  repair_capture_headers(dir);

  // 3-4. The playback file, named after the local time of the save.
  const fs::path playback =
      dir / (format_local(services.clock.wall_now(), "%Y%m%d_%H%M%S") + ".wav");
  // The file is named YYYYMMDD_HHMMSS.wav in local time. The cleanup is armed before the build, so
  // a failed build or any later failure removes a new file.
  PlaybackCleanup cleanup(playback, if_exists(playback).has_value());
  KAVRO_RETURN_IF_ERROR(build_playback_wav(master, mic, system, playback));

  // 5. The track manifest of a dual-channel capture.
  std::optional<Json> tracks;
  // Only dual-channel sessions read the manifest. An unreadable manifest leaves tracks empty,
  // which the record stores as null instead of failing the save.
  if (session.dual_channel) {
    Result<audio_contract::manifest::TrackManifest> manifest =
        audio_contract::manifest::read_manifest(dir / "tracks.json");
    if (manifest.ok()) tracks = manifest->serialize();
  }

  // 6-8. The transcript files.
  const LiveSnapshot snap = session.snapshot();
  const std::string source_language = snap.source_language.value_or("");
  const std::string target_language = snap.target_language.value_or("");
  const uint64_t duration = session.elapsed_ms();
  std::vector<LiveSegment> segments = saved_segments(session.segments());
  KAVRO_ASSIGN_OR_RETURN(std::string transcript,
                         transcript_json_text(session.session_id, source_language, target_language,
                                              duration, segments));
  // The transcript files are written before the record, so a failure here leaves no record, while
  // the new playback file is still deleted.
  KAVRO_RETURN_IF_ERROR(atomic_write(dir / "transcript.json", transcript));
  KAVRO_ASSIGN_OR_RETURN(std::string timeline, timeline_text(segments));
  KAVRO_RETURN_IF_ERROR(atomic_write(dir / "timeline.jsonl", timeline));

  // 9-10. The record.
  const std::string record_id = live_record_id(session.session_id);
  const std::string text = transcript_text(segments);
  const std::string saved_at = store::now(services.clock);
  const auto [engine, model] = engine_labels(session.provider());
  // A blank transcript marks the record as recorded instead of completed, and the progress phase
  // follows the same value.
  const std::string status = store::is_blank(text) ? "recorded" : "completed";
  store::RecordingRecord record;
  record.id = record_id;
  record.title = session.title.empty() ? std::string(kDefaultLiveTitle) : session.title;
  record.source_path = path_to_text(playback);
  record.created_at = session.started_at;
  record.started_at = session.started_at;
  record.updated_at = saved_at;
  record.completed_at = saved_at;
  record.transcript_text = text;
  record.status = status;
  record.progress_phase = status;
  record.duration_ms = duration;
  record.engine = engine;
  record.model_id = model;
  record.language = source_language;
  record.target_language = target_language;
  record.live_session_id = session.session_id;
  record.sync_status = "pending";
  record.segments.emplace();
  for (const LiveSegment& s : segments) {
    record.segments->push_back(record_segment(s, source_language, target_language));
  }
  record.others["trackManifest"] = tracks ? *tracks : Json(nullptr);
  // Serializing the record first turns a dump exception into an Error before anything is stored.
  try {
    (void)record.to_json().dump();
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  KAVRO_RETURN_IF_ERROR(store::save_recording(services.paths, record));
  // Only after the store write succeeds is the playback file kept.
  cleanup.keep();

  // 11. The answer.
  CompletedSession done;
  done.session_id = session.session_id;
  done.record_id = record_id;
  done.started_at = session.started_at;
  done.playback_path = path_to_text(playback);
  std::optional<std::string> url =
      services.media_url ? services.media_url(record_id) : std::nullopt;
  done.playback_url = url ? *url : local_media_url(record_id);
  done.transcript_path = path_to_text(dir / "transcript.json");
  done.duration_ms = duration;
  done.segments = std::move(segments);
  done.auto_stopped_silence = session.auto_stopped_silence.load(std::memory_order_relaxed);
  // Uses the same rule the reprocessing path applies, false when no manifest was read.
  done.aec_degraded = tracks && aec_degraded(*tracks);
  done.tracks = std::move(tracks);
  return done;
}

}  // namespace kavro::live
