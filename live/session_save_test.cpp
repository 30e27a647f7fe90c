// live/session_save_test.cpp
// Saving a session: the record's keys and values, transcript.json and
// timeline.jsonl byte for byte, the transcript text, the completed session
// with and without segments, the engine labels, the track manifest and
// aecDegraded, and what a failed or repeated save leaves behind.
#include "live/session_save.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_format.h"
#include "live/playback_file.h"
#include "live/recording_test_support.h"
#include "live/saved_record_commands.h"
#include "live/session_folder.h"
#include "store/record_store.h"
#include "testing/fake_clock.h"

namespace kavro::live {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr char kManifestNone[] =
    R"({"version":1,"engine":"none","sampleRate":48000,"tracks":[{"id":"mic_raw","file":"mic_raw.wav","role":"mic","processed":false,"sampleRate":48000,"channels":1}],"degradedIntervalsMs":[]})";

// Builds a bare segment for session "s1" at epoch 1. End time, final flag, provider stream, task,
// echo link and speaker keep LiveSegment's defaults, which kMicLine shows serialise as null or
// false.
LiveSegment segment(std::string id, AudioSource source, std::string text, std::string translation,
                    uint64_t start) {
  LiveSegment s;
  s.id = std::move(id);
  s.session_id = "s1";
  s.epoch = 1;
  s.source = source;
  s.recognized_text = std::move(text);
  s.translated_text = std::move(translation);
  s.start_ms = start;
  return s;
}

// Their compact forms, in declared key order.
constexpr char kMicLine[] =
    R"({"id":"s1:1:Mic:unknown:u2","sessionId":"s1","epoch":1,"source":"mic","recognizedText":" good ","translatedText":"","startMs":1000,"endMs":null,"isFinal":false,"providerStreamId":null,"taskId":null,"echoOf":null,"speaker":null})";
constexpr char kSystemLine[] =
    R"({"id":"s1:1:System:p9:u1","sessionId":"s1","epoch":1,"source":"system","recognizedText":"hello","translatedText":"你好","startMs":1000,"endMs":1500,"isFinal":true,"providerStreamId":"p9","taskId":"t1","echoOf":null,"speaker":2})";

// The mic/system pair at equal starts, a blank recognition and an echo.
std::vector<LiveSegment> sample_segments() {
  // Only the system and mic segments survive saved_segments. The blank one is dropped because its
  // recognition is whitespace only, even though it has a translation. The echo is dropped because
  // echo_of is set. Both would otherwise sort first, at starts 500 and 900. The system segment is
  // listed before the mic one at the same start 1000, so the saved order proves the
  // microphone-first rule.
  LiveSegment system = segment("s1:1:System:p9:u1", AudioSource::kSystem, "hello", "你好", 1000);
  system.end_ms = 1500;
  system.is_final = true;
  system.provider_stream_id = "p9";
  system.task_id = "t1";
  system.speaker = 2;
  LiveSegment mic = segment("s1:1:Mic:unknown:u2", AudioSource::kMic, " good ", "", 1000);
  LiveSegment blank = segment("s1:1:Mic:unknown:u3", AudioSource::kMic, " \t ", "空", 500);
  LiveSegment echo = segment("s1:1:Mic:unknown:u4", AudioSource::kMic, "hello", "", 900);
  echo.echo_of = "s1:1:System:p9:u1";
  return {system, mic, blank, echo};
}

class SessionSaveTest : public ::testing::Test {
 protected:
  // The fake clock's wall time is fifteen minutes and a quarter second after the session's
  // startedAt. It becomes updatedAt and completedAt, and it also names the playback file.
  SessionSaveTest()
      : paths_(AppPaths::under(dir_.path())),
        clock_(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 8h + 15min + 30s + 250ms),
        save_{paths_, clock_, {}} {
    // Two captured tracks make persist_session find audio to build playback from. Without them it
    // fails with kNoCapturedAudioMessage, as the failed-save test shows.
    folder_ = *session_folder(paths_, "s1");
    fs::create_directories(folder_);
    write_constant_wav(folder_ / "mic.wav", 16000, 1, 3, 100);
    write_constant_wav(folder_ / "system.wav", 16000, 1, 3, 200);
  }

  // raise_elapsed_ms(3000) is where every durationMs of 3000 below comes from. dual defaults to
  // false, so tracks.json is not read unless a test asks for it.
  std::unique_ptr<LiveSession> session(std::string title = "Weekly sync", bool dual = false) {
    SessionInit init;
    init.session_id = "s1";
    init.title = std::move(title);
    init.started_at = "2026-03-01T08:00:00.000Z";
    init.session_dir = folder_;
    init.source_language = "en";
    init.target_language = "zh";
    init.dual_channel = dual;
    auto s = std::make_unique<LiveSession>(std::move(init));
    s->raise_elapsed_ms(3000);
    return s;
  }

  // The playback file is named from the clock's local wall time. Any test that advances the clock
  // must take this name before advancing.
  std::string playback_name() const {
    return format_local(clock_.wall_now(), "%Y%m%d_%H%M%S") + ".wav";
  }

  testing::TempDir dir_;
  AppPaths paths_;
  testing::FakeClock clock_;
  SaveServices save_;
  fs::path folder_;
};

// In the record, each segment gets speakerId and speakerName from its source, untrimmed text, and
// the session's language pair. The mic block of transcriptText is only "本机：good": its empty
// translation leaves one trimmed line. With no provider set, engine and modelId take the default
// labels. Status is "completed" because segments were saved. trackManifest is null since the
// session is not dual-channel.
TEST_F(SessionSaveTest, RecordTranscriptAndTimelineAreExact) {
  auto s = session();
  s->replace_segments(sample_segments());
  Result<CompletedSession> done = persist_session(save_, *s);
  ASSERT_TRUE(done.ok()) << done.error();

  const std::string playback = (folder_ / playback_name()).string();
  Result<std::optional<Json>> record =
      store::get_store_value(paths_, store::kRecordingStore, "local:live:s1");
  ASSERT_TRUE(record.ok() && record->has_value());
  const Json mic_segment{{"id", "s1:1:Mic:unknown:u2"},
                         {"text", " good "},
                         {"translatedText", ""},
                         {"source", "mic"},
                         {"speakerId", "local"},
                         {"speakerName", "本机"},
                         {"startMs", 1000},
                         {"endMs", nullptr},
                         {"isFinal", false},
                         {"sourceLanguage", "en"},
                         {"targetLanguage", "zh"}};
  const Json system_segment{
      {"id", "s1:1:System:p9:u1"}, {"text", "hello"},       {"translatedText", "你好"},
      {"source", "system"},        {"speakerId", "remote"}, {"speakerName", "远端"},
      {"startMs", 1000},           {"endMs", 1500},         {"isFinal", true},
      {"sourceLanguage", "en"},    {"targetLanguage", "zh"}};
  const Json expected{{"id", "local:live:s1"},
                      {"title", "Weekly sync"},
                      {"sourcePath", playback},
                      {"createdAt", "2026-03-01T08:00:00.000Z"},
                      {"startedAt", "2026-03-01T08:00:00.000Z"},
                      {"updatedAt", "2026-03-01T08:15:30.250Z"},
                      {"completedAt", "2026-03-01T08:15:30.250Z"},
                      {"transcriptText", "本机：good\n\n远端：你好\nhello"},
                      {"status", "completed"},
                      {"progressPhase", "completed"},
                      {"durationMs", 3000},
                      {"engine", "ilivedata_rtvt"},
                      {"modelId", "ilivedata-rtvt"},
                      {"language", "en"},
                      {"targetLanguage", "zh"},
                      {"liveSessionId", "s1"},
                      {"syncStatus", "pending"},
                      {"segments", {mic_segment, system_segment}},
                      {"trackManifest", nullptr}};
  EXPECT_EQ(**record, expected);

  // Unlike the record, transcript.json keeps every segment field under its own name, keys sorted
  // and with no final newline.
  EXPECT_EQ(testing::read_file(folder_ / "transcript.json"), R"({
  "durationMs": 3000,
  "segments": [
    {
      "echoOf": null,
      "endMs": null,
      "epoch": 1,
      "id": "s1:1:Mic:unknown:u2",
      "isFinal": false,
      "providerStreamId": null,
      "recognizedText": " good ",
      "sessionId": "s1",
      "source": "mic",
      "speaker": null,
      "startMs": 1000,
      "taskId": null,
      "translatedText": ""
    },
    {
      "echoOf": null,
      "endMs": 1500,
      "epoch": 1,
      "id": "s1:1:System:p9:u1",
      "isFinal": true,
      "providerStreamId": "p9",
      "recognizedText": "hello",
      "sessionId": "s1",
      "source": "system",
      "speaker": 2,
      "startMs": 1000,
      "taskId": "t1",
      "translatedText": "你好"
    }
  ],
  "sessionId": "s1",
  "sourceLanguage": "en",
  "targetLanguage": "zh"
})");
  // Each saved segment becomes one compact line in declared key order, and every line ends in a
  // line feed, the last one included.
  EXPECT_EQ(testing::read_file(folder_ / "timeline.jsonl"),
            std::string(kMicLine) + "\n" + kSystemLine + "\n");

  // The completed session, in its declared key order.
  OrderedJson completed = done->to_json();
  // The fixture's media_url is empty, so playbackUrl takes the local-media form with the id's
  // colons encoded as %3A. tracks and aecDegraded are absent because no manifest was read and none
  // was degraded.
  EXPECT_EQ(
      completed.dump(),
      R"({"sessionId":"s1","recordId":"local:live:s1","startedAt":"2026-03-01T08:00:00.000Z",)"
      R"("playbackPath":")" +
          playback +
          R"(","playbackUrl":"local-media://localhost/local%3Alive%3As1",)"
          R"("transcriptPath":")" +
          (folder_ / "transcript.json").string() + R"(","durationMs":3000,"segments":[)" +
          std::string(kMicLine) + "," + kSystemLine + R"(],"autoStoppedSilence":false})");
}

// An empty title falls back to kDefaultLiveTitle. With no segments the status and phase are
// "recorded", not "completed". Both files are still written: an empty timeline and a transcript
// with an empty segments array.
TEST_F(SessionSaveTest, WithoutSegmentsItIsRecordedWithEmptyFiles) {
  auto s = session("");
  s->auto_stopped_silence = true;
  // When media_url gives an address, it is used as returned. The id is appended unencoded, colons
  // and all.
  save_.media_url = [](std::string_view id) -> std::optional<std::string> {
    return "http://127.0.0.1:9/tok/" + std::string(id);
  };
  Result<CompletedSession> done = persist_session(save_, *s);
  ASSERT_TRUE(done.ok()) << done.error();
  Json record = store::get_store_value(paths_, store::kRecordingStore, "local:live:s1")->value();
  EXPECT_EQ(record["title"], "实时翻译");
  EXPECT_EQ(record["status"], "recorded");
  EXPECT_EQ(record["progressPhase"], "recorded");
  EXPECT_EQ(record["transcriptText"], "");
  EXPECT_EQ(record["segments"], Json::array());
  EXPECT_EQ(testing::read_file(folder_ / "timeline.jsonl"), "");
  EXPECT_EQ(testing::read_file(folder_ / "transcript.json"),
            "{\n  \"durationMs\": 3000,\n  \"segments\": [],\n  \"sessionId\": \"s1\",\n"
            "  \"sourceLanguage\": \"en\",\n  \"targetLanguage\": \"zh\"\n}");
  OrderedJson completed = done->to_json();
  EXPECT_EQ(completed["playbackUrl"], "http://127.0.0.1:9/tok/local:live:s1");
  EXPECT_EQ(completed["segments"], OrderedJson::array());
  EXPECT_EQ(completed["autoStoppedSilence"], true);
  EXPECT_FALSE(completed.contains("tracks"));
  EXPECT_FALSE(completed.contains("aecDegraded"));
}

// Both translation and text are trimmed, and the translation comes first. In block b the blank
// translation leaves no line, so the source label goes straight before the recognised text. An
// empty list gives an empty string.
TEST_F(SessionSaveTest, TranscriptTextBlocks) {
  std::vector<LiveSegment> list = {
      segment("a", AudioSource::kMic, "  你好 ", " hello\n", 0),
      segment("b", AudioSource::kSystem, "bonjour", "  ", 10),
  };
  EXPECT_EQ(transcript_text(list), "本机：hello\n你好\n\n远端：bonjour");
  EXPECT_EQ(transcript_text({}), "");
}

// An absent provider and both ilivedata ids map to the same default pair. Known ids map to an
// underscore engine and a hyphen model. Any other id, the empty one included, is passed through as
// both labels.
TEST(EngineLabels, Table) {
  using P = std::optional<std::string>;
  const std::vector<std::pair<P, std::pair<std::string, std::string>>> cases = {
      {std::nullopt, {"ilivedata_rtvt", "ilivedata-rtvt"}},
      {"kavro_backend", {"ilivedata_rtvt", "ilivedata-rtvt"}},
      {"ilivedata_direct", {"ilivedata_rtvt", "ilivedata-rtvt"}},
      {"qwen", {"qwen_livetranslate", "qwen-livetranslate"}},
      {"volc", {"volc_ast", "volc-ast"}},
      {"tencent", {"tencent_asr", "tencent-asr"}},
      {"dashscope", {"dashscope_realtime", "dashscope-realtime"}},
      {"acme", {"acme", "acme"}},
      {"", {"", ""}},
  };
  for (const auto& [provider, labels] : cases) {
    EXPECT_EQ(engine_labels(provider), labels) << provider.value_or("<none>");
  }
}

// tracks.json uses engine "none" with no degraded intervals, so aecDegraded is true on the engine
// rule alone. set_provider("qwen") changes the record's engine label.
TEST_F(SessionSaveTest, DualChannelManifestAndAecDegraded) {
  testing::write_file(folder_ / "tracks.json", kManifestNone);
  auto s = session("t", true);
  s->set_provider("qwen");
  Result<CompletedSession> done = persist_session(save_, *s);
  ASSERT_TRUE(done.ok()) << done.error();
  OrderedJson completed = done->to_json();
  EXPECT_EQ(completed["aecDegraded"], true);
  EXPECT_EQ(completed["tracks"]["engine"], "none");
  Json record = store::get_store_value(paths_, store::kRecordingStore, "local:live:s1")->value();
  // tracks is OrderedJson and the record holds Json, so the two are compared through a dump and a
  // parse.
  EXPECT_EQ(record["trackManifest"], Json::parse(completed["tracks"].dump()));
  EXPECT_EQ(record["engine"], "qwen_livetranslate");

  // Not dual-channel: the manifest is not read.
  Result<CompletedSession> single = persist_session(save_, *session("t", false));
  ASSERT_TRUE(single.ok());
  EXPECT_FALSE(single->to_json().contains("tracks"));
  EXPECT_EQ(store::get_store_value(paths_, store::kRecordingStore, "local:live:s1")
                ->value()["trackManifest"],
            nullptr);

  // aecDegraded rule.
  EXPECT_TRUE(aec_degraded(Json{{"engine", "none"}, {"degradedIntervalsMs", Json::array()}}));
  EXPECT_TRUE(aec_degraded(Json{{"engine", "webrtc"}, {"degradedIntervalsMs", {{1, 2}}}}));
  EXPECT_FALSE(aec_degraded(Json{{"engine", "webrtc"}, {"degradedIntervalsMs", Json::array()}}));
  // A null manifest counts as not degraded.
  EXPECT_FALSE(aec_degraded(nullptr));
}

// A save writes the whole record. A field set afterwards by another command, such as cloudFileId,
// does not survive a second save.
TEST_F(SessionSaveTest, SavingAgainReplacesTheRecordAndDropsCloudFileId) {
  ASSERT_TRUE(persist_session(save_, *session()).ok());
  ASSERT_TRUE(live_translation_set_cloud_file_id(paths_, "s1", "cloud-7").ok());
  EXPECT_EQ(
      store::get_store_value(paths_, store::kRecordingStore, "local:live:s1")->value()["cloudFileId"],
      "cloud-7");
  // Advancing the clock two seconds shows in updatedAt. There is still one record, because the
  // record id depends only on the session id.
  clock_.advance(2000ms);
  ASSERT_TRUE(persist_session(save_, *session()).ok());
  Json record = store::get_store_value(paths_, store::kRecordingStore, "local:live:s1")->value();
  EXPECT_FALSE(record.contains("cloudFileId"));
  EXPECT_EQ(record["updatedAt"], "2026-03-01T08:15:32.250Z");
  EXPECT_EQ(store::list_store(paths_, store::kRecordingStore)->size(), 1u);
}

// A directory in place of timeline.jsonl makes its write fail. The save then leaves no playback
// file and no record behind.
TEST_F(SessionSaveTest, FailedSaveRemovesItsPlaybackFileAndWritesNoRecord) {
  fs::create_directories(folder_ / "timeline.jsonl" / "blocker");  // the write fails
  Result<CompletedSession> done = persist_session(save_, *session());
  EXPECT_FALSE(done.ok());
  EXPECT_FALSE(fs::exists(folder_ / playback_name()));
  EXPECT_FALSE(store::get_store_value(paths_, store::kRecordingStore, "local:live:s1")->has_value());

  // The blocker is still there, yet the error is the no-audio one. The captured-audio check
  // therefore runs before any file write.
  fs::remove(folder_ / "mic.wav");
  fs::remove(folder_ / "system.wav");
  EXPECT_EQ(persist_session(save_, *session()).error(), kNoCapturedAudioMessage);
}

// Before any save, both commands fail with kLiveRecordNotFoundMessage because there is no record
// for the session.
TEST_F(SessionSaveTest, FinalizeLocalAndCloudFileId) {
  EXPECT_EQ(live_translation_finalize_local(paths_, clock_, "s1", true).message(),
            kLiveRecordNotFoundMessage);
  EXPECT_EQ(live_translation_set_cloud_file_id(paths_, "s1", "c").message(),
            kLiveRecordNotFoundMessage);
  ASSERT_TRUE(persist_session(save_, *session()).ok());
  // Taken before the clock advances, since the name follows the clock.
  const std::string playback = playback_name();
  // Placeholder tracks so the cleanup can be checked file by file.
  for (const char* name : {"mic_processed.wav", "mic_raw.wav", "master.wav"}) {
    testing::write_file(folder_ / name, "x");
  }
  clock_.advance(1000ms);
  // Finalising without sync keeps syncStatus "pending" and every track, but still moves updatedAt
  // by the one second advanced.
  ASSERT_TRUE(live_translation_finalize_local(paths_, clock_, "s1", false).ok());
  Json record = store::get_store_value(paths_, store::kRecordingStore, "local:live:s1")->value();
  EXPECT_EQ(record["syncStatus"], "pending");
  EXPECT_EQ(record["updatedAt"], "2026-03-01T08:15:31.250Z");
  EXPECT_TRUE(fs::exists(folder_ / "mic.wav"));

  // Finalising with sync marks the record "synced". It removes mic.wav, system.wav and
  // mic_processed.wav, and keeps master.wav, mic_raw.wav, the playback file and the two
  // transcripts.
  ASSERT_TRUE(live_translation_finalize_local(paths_, clock_, "s1", true).ok());
  EXPECT_EQ(
      store::get_store_value(paths_, store::kRecordingStore, "local:live:s1")->value()["syncStatus"],
      "synced");
  std::vector<std::string> left;
  // Directory iteration order is unspecified, so the names are sorted before comparing.
  for (const auto& e : fs::directory_iterator(folder_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{playback, "master.wav", "mic_raw.wav", "timeline.jsonl",
                                            "transcript.json"}));
  // Again on a folder without the three tracks.
  EXPECT_TRUE(live_translation_finalize_local(paths_, clock_, "s1", true).ok());
}

}  // namespace
}  // namespace kavro::live
