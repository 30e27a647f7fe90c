// transcription/voiceprints.cpp
#include "transcription/voiceprints.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/json.h"
#include "base/path_text.h"
#include "base/uuid.h"
#include "store/record_store.h"
#include "transcription/engines/speaker_math.h"
#include "transcription/transcription_jobs.h"
#include "transcription/transcription_record.h"

namespace kavro::transcription {
namespace {

bool is_text(const Json* v) { return v != nullptr && v->is_string(); }

// One chosen segment that can be cut from the audio.
struct Sample {
  Json request;            // {endMs, id, startMs}
  std::string audio_path;  // the track of its source, else the record's audio
};

// The audio a sample is cut from: on a dual-channel record the track file
// of the segment's source, so one party's voiceprint carries no other voice.
std::string sample_audio(const Json& segment, const std::string& source_path,
                         const std::optional<std::vector<TrackFile>>& tracks) {
  const Json* source = json_member(segment, "source");
  // With no track files, no string `source`, or no track whose label equals the source, the
  // record's own audio is used.
  if (tracks && is_text(source)) {
    for (const TrackFile& t : *tracks) {
      if (t.label == source->get<std::string>()) return utf8_lossy(t.path.native());
    }
  }
  return source_path;
}

// Names the segments of the collected speaker keys in `record`, and its
// `transcriptText` too when that was composed from the segments' speaker
// names (a dual-track run's, a live save's), so that it names the speakers
// as the segments now do.
void name_speakers(Json& record, const std::set<std::string>& keys, const Json& voiceprint) {
  // The segments are edited on a copy, and the untouched copy in `before` lets
  // `renamed_transcript` compare old and new speaker names; a missing or non-array `segments`
  // becomes an empty array.
  Json segments = Json::array();
  if (const Json* s = json_member(record, "segments"); s != nullptr && s->is_array()) {
    segments = *s;
  }
  const std::vector<Json> before = segments.get<std::vector<Json>>();
  for (Json& seg : segments) {
    if (!seg.is_object()) continue;
    std::optional<std::string> key = stt::record_speaker_key(seg);
    if (!key || keys.count(*key) == 0) continue;
    // Name and id are copied as stored, so a name with spaces keeps them; `speakerId` and
    // `rawSpeaker` are left, so the speaker key stays the same.
    seg["speakerName"] = voiceprint["name"];
    seg["voiceprintId"] = voiceprint["id"];
  }
  if (const Json* text = json_member(record, "transcriptText"); is_text(text)) {
    std::optional<std::string> renamed =
        renamed_transcript(text->get<std::string>(), before, segments.get<std::vector<Json>>());
    // When `renamed_transcript` answers nothing, the text is kept as it was, e.g. one written by a
    // retry.
    if (renamed) record["transcriptText"] = std::move(*renamed);
  }
  // The array is written back even when nothing matched, so a record without `segments` gains an
  // empty array.
  record["segments"] = std::move(segments);
}

// Names the speakers in the record as it is stored now (another job may have
// rewritten it while the script ran); writes only `segments`,
// `transcriptText` and `updatedAt`. A vanished record is passed over.
Status relabel_record(const AppPaths& app, const Clock& clock, const std::string& record_id,
                      const std::set<std::string>& keys, const Json& voiceprint) {
  // The naming runs inside the store's update on the record as read there, not on the copy read
  // before the extraction; the callback always answers true.
  return store::update_recording(app, clock, record_id,
                                 [&](Json& record) -> Result<bool> {
                                   name_speakers(record, keys, voiceprint);
                                   record["updatedAt"] = store::now(clock);
                                   return true;
                                 })
      .status();
}

}  // namespace

Result<Json> voiceprint_backend_status(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(bool installed, stt::voiceprint_backend_available(app));
  // An error from the availability check is passed on as the answer; `backend` is null whenever
  // the model is not installed.
  return Json{{"backend", installed ? Json(stt::kVoiceprintBackend) : Json(nullptr)},
              {"modelInstalled", installed}};
}

Result<Json> create_voiceprint(const AppPaths& app, const Clock& clock,
                               const stt::EmbeddingExtractor& extractor, const Json& input) {
  const Json* record_id = json_member(input, "sampleRecordId");
  // A non-object input has no members, so it is refused here with the same message as a non-string
  // id.
  if (!is_text(record_id)) return Error("Sample record id is required");
  const Json* name = json_member(input, "name");
  // `value_text` decides blankness, so a name of only spaces, tabs or ideographic spaces is
  // refused, while an accepted name is stored untrimmed.
  if (!is_text(name) || store::value_text(name).empty()) {
    return Error("Voiceprint name is required");
  }
  Json chosen = Json::array();
  std::set<std::string> chosen_set;
  // Non-string ids are dropped, but unknown ids are kept and stored, e.g. {"seg-2", 7, "missing",
  // "seg-1"} stores {"seg-2", "missing", "seg-1"}.
  if (const Json* ids = json_member(input, "sampleSegmentIds"); ids != nullptr && ids->is_array()) {
    for (const Json& id : *ids) {
      if (!id.is_string()) continue;
      chosen.push_back(id);
      chosen_set.insert(id.get<std::string>());
    }
  }

  KAVRO_ASSIGN_OR_RETURN(
      std::optional<Json> record,
      store::get_store_value(app, store::kRecordingStore, record_id->get<std::string>()));
  if (!record) return Error(kRecordNotFound);
  const Json* source_path = json_member(*record, "sourcePath");
  if (!is_text(source_path)) return Error("Source path is required");

  // Samples follow the record's segment order, not the order of the chosen ids; that order sets
  // the requests, the extraction order and `sampleText`.
  std::vector<const Json*> sample_segments;
  if (const Json* segs = json_member(*record, "segments"); segs != nullptr && segs->is_array()) {
    for (const Json& seg : *segs) {
      const Json* id = json_member(seg, "id");
      if (is_text(id) && chosen_set.count(id->get<std::string>()) > 0) {
        sample_segments.push_back(&seg);
      }
    }
  }
  const std::optional<std::vector<TrackFile>> tracks = dual_track_files(*record);
  std::vector<Sample> samples;
  for (const Json* seg : sample_segments) {
    std::optional<int64_t> start = stt::member_i64(*seg, "startMs");
    std::optional<int64_t> end = stt::member_i64(*seg, "endMs");
    // Segments without integer `startMs` and `endMs`, or with an empty or reversed range such as
    // 5..5, give no sample.
    if (!start || !end || *start >= *end) continue;
    samples.push_back({stt::extraction_request(*seg),
                       sample_audio(*seg, source_path->get<std::string>(), tracks)});
  }
  if (samples.empty()) return Error("Selected segment does not have usable audio timestamps");

  KAVRO_ASSIGN_OR_RETURN(bool available, stt::voiceprint_backend_available(app));
  // The model is checked only after the samples, so unusable timestamps are reported even when the
  // model is missing.
  if (!available) return Error(kVoiceprintModelMissing);

  // One extraction per audio file, in the order the files first appear.
  std::vector<std::string> audio_order;
  // `audio_order` keeps the first-seen order that the sorted map would lose: samples mic, system,
  // mic give two extractions, mic track first.
  std::map<std::string, std::vector<Json>> requests_of;
  for (const Sample& s : samples) {
    if (requests_of.count(s.audio_path) == 0) audio_order.push_back(s.audio_path);
    requests_of[s.audio_path].push_back(s.request);
  }
  std::map<std::string, stt::EmbeddingTable> tables;
  for (const std::string& audio : audio_order) {
    // Any failed extraction fails the whole call before anything is stored.
    KAVRO_ASSIGN_OR_RETURN(tables[audio], extractor.extract(audio, requests_of[audio]));
  }
  // Ids absent from their table are skipped; when nothing usable remains, the average is empty and
  // creation fails below.
  std::vector<stt::Embedding> found;
  for (const Sample& s : samples) {
    const Json& id = s.request["id"];
    if (!id.is_string()) continue;
    const stt::EmbeddingTable& table = tables[s.audio_path];
    if (auto it = table.find(id.get<std::string>()); it != table.end()) {
      found.push_back(it->second);
    }
  }
  const stt::Embedding embedding = stt::average_embeddings(found);
  if (embedding.empty()) return Error("Voiceprint embedding extraction failed");

  std::string sample_text;
  bool first = true;
  for (const Json* seg : sample_segments) {
    const Json* text = json_member(*seg, "text");
    if (!is_text(text)) continue;
    if (!first) sample_text += "\n";
    sample_text += text->get<std::string>();
    first = false;
  }
  // One stamp serves both `createdAt` and `updatedAt`, so they are equal on creation.
  const std::string stamp = store::now(clock);
  Json voiceprint = Json::object();
  voiceprint["id"] = "voiceprint:" + new_uuid_v4();
  voiceprint["name"] = *name;
  voiceprint["backend"] = stt::kVoiceprintBackend;
  voiceprint["embedding"] = embedding;
  voiceprint["sampleRecordId"] = *record_id;
  voiceprint["sampleSegmentIds"] = chosen;
  voiceprint["sampleText"] = sample_text;
  voiceprint["createdAt"] = stamp;
  voiceprint["updatedAt"] = stamp;
  // The voiceprint is saved before the relabelling, and the saved value, not the local object, is
  // what the call answers.
  KAVRO_ASSIGN_OR_RETURN(Json saved, store::save_store_value(app, kVoiceprintStore, voiceprint));

  // Relabelling is by the samples' speaker keys, so every segment of those speakers is named;
  // samples without a key leave the record untouched, `updatedAt` included.
  std::set<std::string> keys;
  for (const Json* seg : sample_segments) {
    if (std::optional<std::string> key = stt::record_speaker_key(*seg)) keys.insert(*key);
  }
  if (!keys.empty()) {
    KAVRO_RETURN_IF_ERROR(
        relabel_record(app, clock, record_id->get<std::string>(), keys, voiceprint));
  }
  return saved;
}

Result<Json> create_voiceprint(const JobContext& ctx, const Json& input) {
  // A script-backed extractor is built from the context's stt settings for this one call.
  return create_voiceprint(ctx.stt.app, *ctx.clock, stt::ScriptEmbeddingExtractor(ctx.stt), input);
}

Result<Json> update_voiceprint(const AppPaths& app, const Clock& clock, const Json& voiceprint) {
  if (!voiceprint.is_object()) return Error("Voiceprint must be an object");
  // Apart from the object check, the fields are not validated here; a missing id is refused by the
  // store ("Record id is required" in the tests).
  Json stored = voiceprint;
  stored["updatedAt"] = store::now(clock);
  return store::save_store_value(app, kVoiceprintStore, stored);
}

Result<std::vector<Json>> list_voiceprints(const AppPaths& app) {
  return store::list_store(app, kVoiceprintStore);
}

Status delete_voiceprint(const AppPaths& app, std::string_view id) {
  return store::remove_store_value(app, kVoiceprintStore, id);
}

}  // namespace kavro::transcription
