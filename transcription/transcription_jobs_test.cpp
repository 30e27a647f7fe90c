// transcription/transcription_jobs_test.cpp
// Whole-record jobs, dual-channel recordings and track retries through the
// fake whisper sidecar and the real ffmpeg/ffprobe; the start-up recovery,
// removal and the job registry's end.
#include "transcription/transcription_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "models/engine_config.h"
#include "store/record_store.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "transcription/engines/engine_test_fixture.h"
#include "transcription/job_registry.h"
#include "transcription/record_queries.h"
#include "transcription/transcription_record.h"
#include "transcription/voiceprints.h"

namespace kavro::transcription {
namespace {

namespace fs = std::filesystem;
using stt::test::SttTestEnv;

// Installs the runtime and the whisper small-q5_1 model and saves a transcribe config that
// defaults to it, so a record without settings of its own runs whisper small-q5_1; emitted events
// are captured under a mutex as "event payload" strings.
class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests need ffmpeg and ffprobe, because conversion and duration go through the real
    // programs.
    KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
    env_.install_runtime();
    env_.install_model("whisper", "small-q5_1", {"ggml-small-q5_1.bin"});
    models::TranscribeConfig config;
    config.default_config =
        models::WhisperProviderConfig{.model = models::WhisperModel::kSmallQ5_1};
    ASSERT_TRUE(models::local_stt_config_save(env_.app(), config).ok());
  }
  JobContext context() {
    JobContext ctx;
    ctx.stt = env_.context();
    ctx.clock = &clock_;
    ctx.emit = [this](std::string_view event, const OrderedJson& payload) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::string(event) + " " + payload.dump());
    };
    return ctx;
  }
  // Creates a queued record for the audio and saves it, returning the record that a job is then
  // handed.
  Json queue(const fs::path& audio, const Json& options = Json()) {
    Result<Json> r = create_queued_record(env_.app(), clock_, audio.string(), options);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(store::save_store_value(env_.app(), store::kRecordingStore, *r).ok());
    return *r;
  }
  // Answers an empty Json when the record is missing or the read fails, so comparisons fail
  // instead of dereferencing nothing.
  Json stored(const std::string& id) {
    Result<std::optional<Json>> r = store::get_store_value(env_.app(), store::kRecordingStore, id);
    return r.ok() && *r ? **r : Json();
  }
  // A saved dual-channel recording: a playback file and the two tracks.
  Json dual_record(bool corrupt_mic) {
    const fs::path folder = env_.root() / "session-1";
    const fs::path playback = env_.make_wav("session-1/playback.wav", 2.0);
    env_.make_wav("session-1/mic_processed.wav", 2.0, 1, 16000);
    env_.make_wav("session-1/system_processed.wav", 2.0, 1, 16000);
    // Overwrites the mic track with text, so only that track fails in the conversion.
    if (corrupt_mic) kavro::testing::write_file(folder / "mic_processed.wav", "corrupt");
    Json record = queue(playback);
    // The manifest also lists mic_raw, whose file was never made; only the processed ids are
    // looked up, so it does not block the dual run.
    record["trackManifest"] = Json::parse(R"({"tracks":[
      {"id":"mic_raw","file":"mic.wav"},
      {"id":"mic_processed","file":"mic_processed.wav"},
      {"id":"system_processed","file":"system_processed.wav"}]})");
    EXPECT_TRUE(store::save_store_value(env_.app(), store::kRecordingStore, record).ok());
    return record;
  }

  SttTestEnv env_;
  // A fixed start instant that moves only when the test advances it, so stamps and elapsed times
  // are exact.
  kavro::testing::FakeClock clock_{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600000))};
  std::mutex mu_;
  std::vector<std::string> events_;
};

// A plain file takes the single-file path: the answer equals the stored record, segments carry the
// default speaker naming, and a 3-second file gives durationMs 3000.
TEST_F(JobTest, AStereoWavEndsCompletedWithWhisperSegments) {
  const Json record = queue(env_.make_wav("meeting.wav", 3.0));
  const std::string id = record["id"];
  Result<Json> done = transcribe_record(context(), record);
  ASSERT_TRUE(done.ok()) << done.error();
  const Json r = stored(id);
  EXPECT_EQ(r, *done);
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["progressPhase"], "completed");
  EXPECT_EQ(r["segments"][0], Json::parse(R"({"id":"seg-1","text":"hello","startMs":0,
    "endMs":1500,"speakerId":"spk-1","speakerName":"发言人1","rawSpeaker":"0"})"));
  EXPECT_EQ(r["transcriptText"], "hello world");  // the engine's own text
  EXPECT_EQ(r["durationMs"], 3000);
  EXPECT_EQ(r["completedAt"], r["updatedAt"]);
  EXPECT_EQ(r["elapsedMs"], 0);  // the fake clock did not move
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_FALSE(r.contains("trackStatuses"));
  EXPECT_EQ(env_.argv("whisper")[8], "auto");
  const std::string title = "\"title\":\"meeting.wav\"";
  // Exactly two updates, transcribing and then completed, each with a null error.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], "local-transcription-updated {\"id\":\"" + id + "\"," + title +
                            ",\"status\":\"transcribing\",\"error\":null}");
  EXPECT_EQ(events_[1], "local-transcription-updated {\"id\":\"" + id + "\"," + title +
                            ",\"status\":\"completed\",\"error\":null}");
}

// An engine whose times go backwards: the record keeps its segments in the
// engine's order, the order of its text.
TEST_F(JobTest, SegmentsKeepTheEnginesOrder) {
  // The fake engine reports times out of order and with a repeated start; the single-file path
  // must not sort them.
  env_.set("whisper", "json",
           R"({"result":{"language":"en"},"transcription":[)"
           R"({"offsets":{"from":2000,"to":3000},"text":" late"},)"
           R"({"offsets":{"from":0,"to":1500},"text":" early"},)"
           R"({"offsets":{"from":2000,"to":2500},"text":" same"}]})");
  const Json record = queue(env_.make_wav("meeting.wav", 3.0));
  Result<Json> done = transcribe_record(context(), record);
  ASSERT_TRUE(done.ok()) << done.error();
  const Json r = stored(record["id"]);
  std::vector<std::string> order;
  for (const Json& s : r["segments"]) {
    order.push_back(s["text"].get<std::string>() + " " + s["startMs"].dump() + "-" +
                    s["endMs"].dump());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"late 2000-3000", "early 0-1500", "same 2000-2500"}));
  EXPECT_EQ(r["transcriptText"], "late early same");
}

// A live-session or editor record names no local engine (its own `engine` is
// the live provider, or the editor's "funasr"): the log names the engine the
// job ran, configured for it.
TEST_F(JobTest, TheLogNamesTheEngineThatRan) {
  // A live-session id and an editor id, each with the engine and model names that such a record
  // carries itself.
  struct Case {
    const char* id;
    const char* engine;
    const char* model;
  } cases[] = {{"local:live:s1", "ilivedata_rtvt", "rtvt-simultaneous"},
               {"local:e1", "funasr", "funasr-paraformer"}};
  // The success pass checks the start line and the failure pass the failure line; the failing exit
  // code set in the second pass stays for all of its cases.
  for (bool fails : {false, true}) {
    if (fails) env_.set("whisper", "exit", "1");
    for (const Case& c : cases) {
      const Json record = {{"id", c.id},
                           {"title", "Weekly"},
                           {"sourcePath", env_.make_wav("live.wav", 1.0).string()},
                           {"engine", c.engine},
                           {"modelId", c.model},
                           {"status", "completed"}};
      ASSERT_TRUE(store::save_store_value(env_.app(), store::kRecordingStore, record).ok());
      kavro::testing::LogCapture log;
      EXPECT_EQ(transcribe_record(context(), record).ok(), !fails) << c.id;
      const std::string expected =
          fails ? "[stt] 转写失败：Weekly（engine=whisper，"
                : std::string("[stt] 转写开始：Weekly（engine=whisper model=small-q5_1 id=") +
                      c.id + "）";
      const std::vector<std::string> lines = log.lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) {
                                return l.find(expected) != std::string::npos;
                              }))
          << c.id << " " << ::testing::PrintToString(lines);
      // No log line may carry the record's own engine name, in either pass.
      for (const std::string& l : lines) EXPECT_EQ(l.find(c.engine), std::string::npos) << l;
    }
  }
}

TEST_F(JobTest, FailuresAreRecordedAndReported) {
  env_.set("whisper", "exit", "1");
  env_.set("whisper", "stderr", "whisper_init_from_file\nerror: failed to load model\n");
  const Json record = queue(env_.make_wav("meeting.wav", 1.0));
  // Moves the clock so that the failure stamps differ from the stamps written when the record was
  // queued.
  clock_.advance(std::chrono::milliseconds(5));
  Result<Json> done = transcribe_record(context(), record);
  EXPECT_EQ(done.error(), "Whisper 转写失败：error: failed to load model");
  const Json r = stored(record["id"]);
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["error"], done.error());
  EXPECT_EQ(r["completedAt"], r["updatedAt"]);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_NE(events_[1].find("\"status\":\"failed\",\"error\":\"Whisper 转写失败"),
            std::string::npos);

  // A path that does not exist fails in the conversion, recorded the same way.
  const Json missing = queue(env_.root() / "gone.m4a");
  done = transcribe_record(context(), missing);
  EXPECT_EQ(done.error().rfind("FFmpeg 转换音频失败：", 0), 0u) << done.error();
  EXPECT_EQ(stored(missing["id"])["completedAt"], stored(missing["id"])["updatedAt"]);

  // No text sourcePath; an undecodable engine configuration; no id.
  Json odd = queue(env_.root() / "x.wav");
  // The transcribing write happens before the missing sourcePath is noticed, so the stored status
  // ends as failed.
  odd.erase("sourcePath");
  EXPECT_EQ(transcribe_record(context(), odd).error(), "Source path is required");
  EXPECT_EQ(stored(odd["id"])["status"], "failed");
  odd["sourcePath"] = "x.wav";
  // A provider that the settings cannot decode makes track_engine fail with kMissingEngineConfig.
  odd["providerConfig"] = Json::parse(R"({"provider":"other"})");
  EXPECT_EQ(transcribe_record(context(), odd).error(), "本地转写缺少引擎配置");
  // A numeric id is refused before anything is written.
  EXPECT_EQ(transcribe_record(context(), Json::parse(R"({"id":3})")).error(),
            "Record id is required");
}

TEST_F(JobTest, ARecordWithoutEngineSettingsUsesTheConfiguredOne) {
  // As the live save writes it: no providerConfig, a live provider's modelId.
  Json record = queue(env_.make_wav("live.wav", 1.0));
  // Without providerConfig the configured whisper model runs, whatever the modelId says.
  record.erase("providerConfig");
  record["modelId"] = "live-provider-x";
  record["id"] = "local:live:s1";
  ASSERT_TRUE(store::save_store_value(env_.app(), store::kRecordingStore, record).ok());
  Result<Json> done = transcribe_record(context(), record);
  ASSERT_TRUE(done.ok()) << done.error();
  // The job does not write the configured settings back into the record.
  EXPECT_FALSE(done->contains("providerConfig"));
  EXPECT_EQ((*done)["status"], "completed");
  // With a model id that the catalogue lacks, the stored settings would fail.
  record["providerConfig"] = Json::parse(R"({"provider":"whisper","model":"small-q5_1"})");
  EXPECT_EQ(transcribe_record(context(), record).error(),
            "STT 模型未安装：whisper/live-provider-x");
}

TEST_F(JobTest, DualChannelWithACorruptMicTrackThenAMicRetry) {
  const Json record = dual_record(/*corrupt_mic=*/true);
  const std::string id = record["id"];
  Result<Json> done = transcribe_record(context(), record);
  ASSERT_TRUE(done.ok()) << done.error();
  const Json r = stored(id);
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["error"], nullptr);
  // The corrupt mic track yields nothing, so only the system track's two segments remain and the
  // record still completes.
  ASSERT_EQ(r["segments"].size(), 2u);
  EXPECT_EQ(r["segments"][0], Json::parse(R"({"id":"system-seg-1","text":"hello","startMs":0,
    "endMs":1500,"speakerId":"remote","speakerName":"远端","rawSpeaker":"system:0",
    "source":"system"})"));
  EXPECT_EQ(r["trackStatuses"]["system"], Json::parse(R"({"status":"completed"})"));
  EXPECT_EQ(r["trackStatuses"]["mic"]["status"], "failed");
  EXPECT_EQ(r["trackStatuses"]["mic"]["error"].get<std::string>().rfind("FFmpeg 转换音频失败", 0),
            0u);
  // The dual transcript is built from speaker names, one paragraph per segment.
  EXPECT_EQ(r["transcriptText"], "远端：hello\n\n远端：world");

  // The mic track is repaired; its retry merges in time order, mic first.
  env_.make_wav("session-1/mic_processed.wav", 2.0, 1, 16000);
  // Preparing marks only the mic track transcribing and answers the mic file to run.
  Result<TrackRetry> prepared = prepare_track_retry(context(), id, "mic");
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(stored(id)["trackStatuses"]["mic"], Json::parse(R"({"status":"transcribing"})"));
  // Another writer changes the record meanwhile: its change stays.
  ASSERT_TRUE(store::update_store_value(env_.app(), store::kRecordingStore, id,
                                        Json{{"cloudFileId", "c-1"}})
                  .ok());
  // Moves the clock so the retry's stamps are new.
  clock_.advance(std::chrono::seconds(1));
  Result<Json> retried = retry_track(context(), id, "mic", prepared->track.path);
  ASSERT_TRUE(retried.ok()) << retried.error();
  const Json after = stored(id);
  EXPECT_EQ(after, *retried);
  EXPECT_EQ(after["cloudFileId"], "c-1");
  std::vector<std::string> ids;
  for (const Json& s : after["segments"]) ids.push_back(s["id"]);
  // The mic segments are merged into time order among the system segments already stored.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"mic-seg-1", "system-seg-1", "mic-seg-2", "system-seg-2"}));
  EXPECT_EQ(after["status"], "completed");
  EXPECT_EQ(after["trackStatuses"]["mic"], Json::parse(R"({"status":"completed"})"));
  EXPECT_EQ(after["completedAt"], after["updatedAt"]);
  EXPECT_EQ(after["transcriptText"], "本机：hello\n\n远端：hello\n\n本机：world\n\n远端：world");

  // A failing retry of the system track keeps the record completed.
  env_.set("whisper", "exit", "1");
  env_.set("whisper", "stderr", "error: boom\n");
  Result<Json> failed =
      retry_track(context(), id, "system", env_.root() / "session-1" / "system_processed.wav");
  EXPECT_EQ(failed.error(), "Whisper 转写失败：error: boom");
  const Json last = stored(id);
  EXPECT_EQ(last["status"], "completed");
  EXPECT_EQ(last["error"], failed.error());
  EXPECT_EQ(last["trackStatuses"]["system"]["status"], "failed");
  // The system segments from the earlier run stay, since a failed retry does not touch segments.
  EXPECT_EQ(last["segments"].size(), 4u);
}

TEST_F(JobTest, NamingASpeakerByVoiceprintLeavesNoOldNameInTheText) {
  const Json plain = queue(env_.make_wav("meeting.wav", 3.0));
  const std::string plain_id = plain["id"];
  ASSERT_TRUE(transcribe_record(context(), plain).ok());
  const Json dual = dual_record(/*corrupt_mic=*/false);
  const std::string dual_id = dual["id"];
  ASSERT_TRUE(transcribe_record(context(), dual).ok());
  EXPECT_EQ(stored(dual_id)["transcriptText"],
            "本机：hello\n\n远端：hello\n\n本机：world\n\n远端：world");

  // A model file in place lets voiceprint creation go ahead; the table extractor gives fixed
  // embeddings for the named segment ids.
  kavro::testing::write_file(*stt::sherpa_model_path(env_.app()), "onnx");
  stt::TableEmbeddingExtractor extractor({{"seg-1", {1, 0}}, {"mic-seg-1", {0, 1}}});
  auto name = [&](const std::string& id, const std::string& segment, const std::string& who) {
    const Json input = {{"sampleRecordId", id}, {"name", who}, {"sampleSegmentIds", {segment}}};
    Result<Json> made = create_voiceprint(env_.app(), clock_, extractor, input);
    ASSERT_TRUE(made.ok()) << made.error();
  };

  // One file: the record's text is the engine's own, which names nobody.
  name(plain_id, "seg-1", "Alice");
  const Json named = stored(plain_id);
  for (const Json& s : named["segments"]) EXPECT_EQ(s["speakerName"], "Alice");
  // The single-file text is the engine's own, so renaming a speaker leaves it unchanged.
  EXPECT_EQ(named["transcriptText"], "hello world");

  // Two tracks: the text made from the speaker names follows the new name.
  name(dual_id, "mic-seg-1", "Bo");
  // The dual text is rebuilt from the segments' names, so the new name replaces the old one.
  EXPECT_EQ(stored(dual_id)["transcriptText"],
            "Bo：hello\n\n远端：hello\n\nBo：world\n\n远端：world");
}

TEST_F(JobTest, RetryPreparation) {
  const Json plain = queue(env_.make_wav("a.wav", 1.0));
  // A record without a track manifest has no tracks to retry.
  EXPECT_EQ(prepare_track_retry(context(), plain["id"], "mic").status().message(), kNoRetryTracks);
  EXPECT_EQ(prepare_whole_retry(context(), "local:none").status().message(), kRecordNotFound);
  EXPECT_EQ(retry_track_label(Json::parse(R"({"track":"mic"})")), "mic");
  EXPECT_EQ(retry_track_label(Json::parse(R"({"track":"Mic"})")), std::nullopt);
  EXPECT_EQ(retry_track_label(Json::parse(R"({"track":1})")), std::nullopt);
  ASSERT_TRUE(transcribe_record(context(), plain).ok());
  Result<Json> reset = prepare_whole_retry(context(), plain["id"]);
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ((*reset)["status"], "queued");
  EXPECT_EQ((*reset)["segments"], Json::array());
  EXPECT_EQ((*reset)["transcriptText"], "");
  // A whole retry leaves updatedAt as it was stored.
  EXPECT_EQ((*reset)["updatedAt"], stored(plain["id"])["updatedAt"]);
}

TEST(Recovery, InterruptedRecordsAndTracksFailOnce) {
  kavro::testing::TempDir dir;
  const AppPaths app = AppPaths::under(dir.path());
  kavro::testing::FakeClock clock{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600000))};
  const fs::path file = *store::local_store_path(app, store::kRecordingStore);
  // A store with nothing interrupted must not be rewritten: the same inode and modification time
  // show that no write happened.
  ASSERT_TRUE(store::write_array(file, {Json::parse(R"({"id":"a","status":"completed"})")}).ok());
  struct stat before {
  }, after{};
  ::stat(file.c_str(), &before);
  ASSERT_TRUE(fail_interrupted_records(app, clock).ok());
  ::stat(file.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

  // The queued and transcribing records fail with kInterrupted; the completed record keeps its
  // status while only its transcribing track is failed.
  ASSERT_TRUE(store::write_array(file, {Json::parse(R"({"id":"q","status":"queued"})"),
                                        Json::parse(R"({"id":"t","status":"transcribing"})"),
                                        Json::parse(R"({"id":"c","status":"completed",
                                          "trackStatuses":{"mic":{"status":"transcribing"},
                                          "system":{"status":"completed"}}})")})
                  .ok());
  ASSERT_TRUE(fail_interrupted_records(app, clock).ok());
  std::vector<Json> records = *store::read_array(file, clock);
  for (int i : {0, 1}) {
    EXPECT_EQ(records[i]["status"], "failed");
    EXPECT_EQ(records[i]["progressPhase"], "failed");
    EXPECT_EQ(records[i]["error"], kInterrupted);
    EXPECT_EQ(records[i]["updatedAt"], "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(records[i]["completedAt"], "2026-01-01T00:00:00.000Z");
  }
  EXPECT_EQ(records[2]["status"], "completed");
  EXPECT_EQ(records[2]["trackStatuses"]["mic"],
            Json({{"status", "failed"}, {"error", kInterrupted}}));
  EXPECT_EQ(records[2]["trackStatuses"]["system"]["status"], "completed");
}

TEST(Removal, ALiveRecordKeepsItsRecordWhenTheFolderCannotGo) {
  kavro::testing::TempDir dir;
  const AppPaths app = AppPaths::under(dir.path());
  // A live record whose session id holds a slash, which the removal function here rejects.
  ASSERT_TRUE(
      store::save_store_value(app, store::kRecordingStore,
                              Json::parse(R"({"id":"local:live:a/b","liveSessionId":"a/b"})"))
          .ok());
  std::vector<std::string> asked;
  RemoveSessionFn remove = [&asked](const AppPaths&, std::string_view id) -> Status {
    asked.emplace_back(id);
    if (id.find('/') != std::string_view::npos) {
      return InvalidArgument("invalid live translation session id");
    }
    return Status::Ok();
  };
  // When the session folder cannot be removed, the error is answered and the record stays.
  EXPECT_EQ(delete_record(app, "local:live:a/b", remove).message(),
            "invalid live translation session id");
  EXPECT_TRUE(store::get_store_value(app, store::kRecordingStore, "local:live:a/b")->has_value());
  // An unknown id succeeds without calling the removal function, so it was asked only once.
  EXPECT_TRUE(delete_record(app, "local:unknown", remove).ok());
  EXPECT_EQ(asked, (std::vector<std::string>{"a/b"}));
  EXPECT_EQ(store::list_store(app, store::kRecordingStore)->size(), 1u);
}

TEST(Queries, UrlsAndTracks) {
  kavro::testing::TempDir dir;
  const AppPaths app = AppPaths::under(dir.path());
  ASSERT_TRUE(
      store::save_store_value(app, store::kRecordingStore, Json::parse(R"({"id":"local:live:s",
    "trackManifest":{"tracks":[{"file":"Mic.wav"}]}})"))
          .ok());
  MediaUrlFn url = [](std::string_view id, std::string_view file, std::string_view v) {
    return Result<std::string>(std::string(id) + "|" + std::string(file) + "|" + std::string(v));
  };
  // The record's audio URL is built with an empty file and an empty version; a track URL needs the
  // file name exactly as listed, case included.
  EXPECT_EQ(*record_audio_url(app, "local:live:s", url), Json("local:live:s||"));
  EXPECT_EQ(*record_track_audio_url(app, "local:live:s", "Mic.wav", url),
            Json("local:live:s|Mic.wav|"));
  EXPECT_EQ(record_track_audio_url(app, "local:live:s", "mic.wav", url).error(),
            kUnknownRecordingTrack);
  // An unknown record answers a null URL and no record, not an error.
  EXPECT_EQ(*record_audio_url(app, "nope", url), Json(nullptr));
  EXPECT_EQ(*get_record(app, "nope"), std::nullopt);
}

TEST_F(JobTest, ProgramEndStopsEnginesAndWritesNothing) {
  // The fake engine waits on a gate file that never appears and has ignore-term set, so only the
  // registry's shutdown can end it.
  env_.set("whisper", "gate", (env_.root() / "never").string());
  env_.set("whisper", "ignore-term", "");
  JobRegistry registry;
  JobContext ctx = context();
  // Giving the job the registry's child list lets the shutdown reach the engine process.
  ctx.stt.children = registry.children();
  const Json record = queue(env_.make_wav("long.wav", 1.0));
  std::optional<Result<Json>> answer;
  ASSERT_TRUE(registry.start([&] { answer = transcribe_record(ctx, record); }).ok());
  // Waits for the engine's pid file, so the shutdown meets an engine that is already running.
  ASSERT_TRUE(stt::test::poll_file(env_.runtime() / "whisper.pid"));
  registry.shutdown(std::chrono::milliseconds(200));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->error(), stt::kProgramEnding);
  const pid_t pid = std::stoi(env_.trace("whisper", "pid"));
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no engine outlives the program
  // Nothing was written after the start: the record stays transcribing, and a new job is refused
  // once the registry has ended.
  EXPECT_EQ(stored(record["id"])["status"], "transcribing");
  EXPECT_EQ(registry.start([] {}).message(), stt::kProgramEnding);
  // The next start's recovery then marks the left-over record interrupted.
  ASSERT_TRUE(fail_interrupted_records(env_.app(), clock_).ok());
  EXPECT_EQ(stored(record["id"])["error"], kInterrupted);
}

}  // namespace
}  // namespace kavro::transcription
