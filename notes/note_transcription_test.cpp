// notes/note_transcription_test.cpp
// Note transcription through the fake whisper sidecar and the real ffmpeg:
// the transcript with the engine's line breaks, the missing model, engine
// failures, the refusals before anything changes, and outcomes discarded
// because the note changed while the engine ran (the fake waits on a gate).
#include "notes/note_transcription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "models/engine_config.h"
#include "models/hotwords.h"
#include "notes/note_commands.h"
#include "notes/note_record.h"
#include "store/record_store.h"
#include "testing/fake_clock.h"
#include "transcription/engines/engine_test_fixture.h"

namespace kavro::notes {
namespace {

namespace fs = std::filesystem;
using stt::test::SttTestEnv;

// The part after the prefix names the media folder, so make_note and inspiration_transcribe
// resolve this id to the same folder.
constexpr char kId[] = "inspiration:6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";

class NoteTranscriptionTest : public ::testing::Test {
 protected:
  // Each test starts with the runtime and the small whisper model installed and that model set as
  // the default settings; tests that need otherwise change or remove them.
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
    env_.install_runtime();
    env_.install_model("whisper", "small-q5_1", {"ggml-small-q5_1.bin"});
    configure(models::WhisperProviderConfig{.model = models::WhisperModel::kSmallQ5_1});
  }
  // Saves both the default and the per-language table; passing std::nullopt saves no default,
  // which the cases below treat like having no settings.
  void configure(std::optional<models::ProviderConfig> fallback,
                 std::map<std::string, models::ProviderConfig> per_language = {}) {
    models::TranscribeConfig config;
    config.default_config = std::move(fallback);
    config.per_language = std::move(per_language);
    ASSERT_TRUE(models::local_stt_config_save(env_.app(), config).ok());
  }
  // A stored note with a one-second clip in its media folder.
  Json make_note(const std::string& id = kId, const std::string& file = "audio.wav") {
    // The clip is written where inspiration_transcribe will look: the media folder of
    // folder_name(id), under the note's audio file name, relative to the test root.
    const fs::path media = *inspiration_dir(env_.app(), folder_name(id));
    env_.make_wav(fs::relative(media / file, env_.root()).string(), 1.0, 1, 16000);
    // The status "none" and the old transcript "earlier words" let each test tell an unmarked note
    // from a pending one and a kept transcript from a new one.
    Json note = {{"id", id},
                 {"text", "standup"},
                 {"tags", Json::array()},
                 {"createdAt", "2026-01-01T00:00:00.000Z"},
                 {"updatedAt", "2026-01-01T00:00:00.000Z"},
                 {"transcriptStatus", "none"},
                 {"transcript", "earlier words"},
                 {"audio", {{"file", file}, {"durationMs", 1000}}}};
    EXPECT_TRUE(store::save_store_value(env_.app(), kNotesStore, note).ok());
    return note;
  }
  // Empty once the note is gone, as after the deletion cases below.
  std::optional<Json> stored(const std::string& id = kId) {
    return *store::get_store_value(env_.app(), kNotesStore, id);
  }
  Result<Json> transcribe(const std::string& id = kId) {
    return inspiration_transcribe(env_.context(), clock_, id);
  }
  // The timestamp form apply_outcome writes into updatedAt, taken from the same fake clock.
  std::string now() { return store::now(clock_); }

  SttTestEnv env_;
  kavro::testing::FakeClock clock_{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600000))};
};

TEST_F(NoteTranscriptionTest, TheDefaultEngineWritesTheTranscriptWithItsLineBreaks) {
  // One segment with blanks at both ends, an inner newline and a double space: only the outer
  // blanks are expected to go, and "kavro" to become "Kavro" through the hotword package.
  env_.set("whisper", "json",
           R"({"transcription":[{"offsets":{"from":0,"to":900},)"
           R"("text":" first kavro line\nsecond  line "}]})");
  // A hotword package on the default settings; a per-language engine that is
  // not installed and must not be used.
  models::WhisperProviderConfig whisper{.model = models::WhisperModel::kSmallQ5_1};
  whisper.hotword_package_id = "pkg";
  // The "en" entry names a VibeVoice engine that is not installed: the note's language must reach
  // the engine without choosing it.
  configure(whisper, {{"en", models::VibeVoiceProviderConfig{}}});
  // The second term is disabled, so only "kavro" is joined into the hotwords the engine gets.
  ASSERT_TRUE(store::save_store_value(env_.app(), models::kHotwordStore,
                                      Json::parse(R"({"id":"pkg","enabled":true,"terms":[
                    {"term":"kavro","replacement":"Kavro"},
                    {"term":"off","replacement":"x","enabled":false}]})"))
                  .ok());
  Json note = make_note();
  // Stored with blanks, so the check on -l below also proves the language is trimmed.
  note["language"] = " en ";
  ASSERT_TRUE(store::save_store_value(env_.app(), kNotesStore, note).ok());

  Result<Json> done = transcribe();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ((*done)["transcriptStatus"], "completed");
  EXPECT_EQ((*done)["transcriptError"], nullptr);
  EXPECT_EQ((*done)["transcript"], "first Kavro line\nsecond  line");
  EXPECT_EQ((*done)["updatedAt"], now());
  // The note's other fields survive, since the outcome's fields are copied over the note as
  // stored.
  EXPECT_EQ((*done)["text"], "standup");
  // The answer is the note as stored, not a separate copy.
  EXPECT_EQ(stored(), *done);
  // What the engine was given: the note's language, the package's term.
  const std::vector<std::string> argv = env_.argv("whisper");
  // The argument after a flag, or "(none)" when the flag is missing or comes last.
  auto after = [&](const std::string& flag) {
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == flag) return argv[i + 1];
    }
    return std::string("(none)");
  };
  EXPECT_EQ(after("-l"), "en");
  EXPECT_EQ(after("--prompt"), "kavro");
  // The clip reached the engine as 16-bit mono at 16 kHz.
  EXPECT_EQ(env_.trace("whisper", "wav"), "channels=1 rate=16000 bits=16");
  // The Markdown mirror carries the transcript.
  bool mirrored = false;
  // The mirror is refreshed after the outcome is stored, so some Markdown file of the vault holds
  // the new transcript.
  for (const auto& e : fs::recursive_directory_iterator(env_.app_data() / "vault")) {
    if (e.path().extension() == ".md") {
      mirrored |= kavro::testing::read_file(e.path()).find("second  line") != std::string::npos;
    }
  }
  EXPECT_TRUE(mirrored);
}

TEST_F(NoteTranscriptionTest, AnIdWithoutThePrefixNamesItsFolderWhole) {
  // The clip exists only in the folder "plain-note-7", so success proves the unprefixed id named
  // its folder whole.
  make_note("plain-note-7");
  Result<Json> done = transcribe("plain-note-7");
  ASSERT_TRUE(done.ok()) << done.error();
  // The clip exists only in the folder "plain-note-7".
  // The engine's segments "hello" and "world" are joined as words.
  EXPECT_EQ((*done)["transcript"], "hello world");
  EXPECT_EQ((*done)["transcriptStatus"], "completed");
}

TEST_F(NoteTranscriptionTest, WithoutAnInstalledModelTheNoteIsUnavailable) {
  // No settings at all: the Linux fallback (whisper large-v3-turbo) is not
  // installed here, and no other model is.
  fs::remove(env_.app_data() / "local-stt-config" / "config.json");
  // With the settings gone and the only installed model removed, the resolved default has no
  // model: the note is marked "unavailable" and the engine never starts.
  fs::remove_all(env_.app_data() / "local-asr-models" / "whisper" / "small-q5_1");
  make_note();
  Result<Json> done = transcribe();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ((*done)["transcriptStatus"], "unavailable");
  EXPECT_EQ((*done)["transcriptError"], kModelMissingMessage);
  // An "unavailable" outcome carries no text, so the earlier transcript stays.
  EXPECT_EQ((*done)["transcript"], "earlier words");
  EXPECT_EQ(stored(), *done);
  // The fake engine leaves whisper.argv when it runs; its absence means the adapter was never
  // called.
  EXPECT_FALSE(fs::exists(env_.runtime() / "whisper.argv")) << "no engine ran";
}

// A clip runs the default settings' model or none: another installed model
// never stands in for a default whose model is not downloaded.
TEST_F(NoteTranscriptionTest, TheDefaultsModelRunsOrTheNoteIsUnavailable) {
  // `runs` is the model file, below the whisper models folder, that must appear in the engine's
  // arguments; when empty, the note must end "unavailable".
  struct Case {
    const char* name;
    std::optional<models::ProviderConfig> configured;  // the settings' default
    std::vector<std::string> whisper_models;           // downloaded besides small
    std::optional<std::string> runs;                   // the model file, or unavailable
  };
  const models::WhisperProviderConfig medium{.model = models::WhisperModel::kMediumQ5_0};
  // Only a default whose own model is installed runs: small or medium as configured; no settings,
  // a missing medium or a FunASR default all end unavailable although small is installed.
  const Case cases[] = {
      {"the default's model installed",
       models::WhisperProviderConfig{.model = models::WhisperModel::kSmallQ5_1},
       {},
       "small-q5_1/ggml-small-q5_1.bin"},
      {"the default medium beside small",
       medium,
       {"medium-q5_0"},
       "medium-q5_0/ggml-medium-q5_0.bin"},
      {"no settings: large-v3-turbo missing, small installed", std::nullopt, {}, std::nullopt},
      {"the default medium missing, small installed", medium, {}, std::nullopt},
      {"another engine's default missing, small installed",
       models::FunasrProviderConfig{},
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.configured);
    const fs::path whisper_models = env_.app_data() / "local-asr-models" / "whisper";
    // Each round removes medium, so one case's download cannot satisfy a later default; small
    // stays installed from SetUp.
    fs::remove_all(whisper_models / "medium-q5_0");
    for (const std::string& id : c.whisper_models) {
      env_.install_model("whisper", id, {"ggml-" + id + ".bin"});
    }
    // Cleared, so the no-engine check sees this round only.
    fs::remove(env_.runtime() / "whisper.argv");
    // Re-saves the note with status "none" and the old transcript, undoing the previous round's
    // outcome.
    make_note();
    Result<Json> done = transcribe();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(stored(), *done);
    if (c.runs) {
      EXPECT_EQ((*done)["transcriptStatus"], "completed");
      EXPECT_TRUE((*done)["transcriptError"].is_null());
      EXPECT_EQ((*done)["transcript"], "hello world");
      const std::vector<std::string> argv = env_.argv("whisper");
      EXPECT_NE(std::find(argv.begin(), argv.end(), (whisper_models / *c.runs).string()),
                argv.end());
    } else {
      EXPECT_EQ((*done)["transcriptStatus"], "unavailable");
      EXPECT_EQ((*done)["transcriptError"], "本地 ASR 模型未安装，请先在设置中下载语音识别模型");
      EXPECT_EQ((*done)["transcript"], "earlier words");
      EXPECT_FALSE(fs::exists(env_.runtime() / "whisper.argv")) << "no engine ran";
    }
  }
}

// The fake engine exits with status 1 and prints an error line.
TEST_F(NoteTranscriptionTest, AnEngineFailureMarksTheNoteFailedAndKeepsTheOldTranscript) {
  env_.set("whisper", "exit", "1");
  env_.set("whisper", "stderr", "error: failed to load model\n");
  make_note();
  Result<Json> done = transcribe();
  ASSERT_FALSE(done.ok());
  // The failure's message is stored as transcriptError and also returned, so the stored error
  // equals the returned one.
  const std::string message = done.error();
  EXPECT_NE(message.find("Whisper 转写失败"), std::string::npos) << message;
  const Json note = *stored();
  EXPECT_EQ(note["transcriptStatus"], "failed");
  EXPECT_EQ(note["transcriptError"], message);
  // A failed outcome writes no text, so the old transcript is kept.
  EXPECT_EQ(note["transcript"], "earlier words");
}

TEST_F(NoteTranscriptionTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string id;
    std::function<void(Json&)> prepare;  // changes the stored note first
    std::string error;
  };
  // "inspiration:nobody" passes the name check but has no record; the bare prefix, ".." and "a/b"
  // are refused by the name check before any read.
  const std::vector<Case> cases = {
      {"unknown id", "inspiration:nobody", nullptr, "Inspiration not found"},
      {"bare prefix", "inspiration:", nullptr, kInvalidIdMessage},
      {"parent folder", "inspiration:..", nullptr, kInvalidIdMessage},
      {"nested path", "inspiration:a/b", nullptr, kInvalidIdMessage},
      {"no audio", kId, [](Json& n) { n.erase("audio"); }, "Inspiration has no audio"},
      {"audio without file", kId,
       [](Json& n) {
         n["audio"] = {{"durationMs", 3}};
       },
       "Inspiration has no audio"},
      {"clip removed from disk", kId,
       [this](Json&) { fs::remove(*inspiration_dir(env_.app(), folder_name(kId)) / "audio.wav"); },
       "灵感音频文件不存在"},
      {"clip name leaving the folder", kId,
       [](Json& n) { n["audio"]["file"] = "../../local-inspirations/index.json"; },
       "Invalid audio file name"},
  };
  // make_note writes the clip again each round, so the removal in one case does not carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json note = make_note();
    if (c.prepare) c.prepare(note);
    ASSERT_TRUE(store::save_store_value(env_.app(), kNotesStore, note).ok());
    Result<Json> done = transcribe(c.id);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.error);
    // Every refusal comes before the note is marked pending and saved, so the stored note is
    // exactly the one prepared.
    EXPECT_EQ(stored(), note) << "the note is not marked pending";
  }
  EXPECT_FALSE(fs::exists(env_.runtime() / "whisper.argv")) << "no engine ran";
}

// The engine waits on a gate while the note changes; the outcome must not
// land on the changed note.
TEST_F(NoteTranscriptionTest, AnOutcomeIsDiscardedWhenTheNoteChangedMeanwhile) {
  struct Case {
    const char* name;
    bool engine_fails;
    std::function<void(const AppPaths&)> change;
    std::function<void(const std::optional<Json>&)> check;
  };
  // Deleting the note, finishing another run, or replacing the clip each makes the outcome's check
  // fail; in the second case the engine fails as well.
  const std::vector<Case> cases = {
      {"deleted", false,
       [this](const AppPaths& app) { ASSERT_TRUE(inspiration_delete(app, clock_, kId).ok()); },
       [](const std::optional<Json>& note) { EXPECT_FALSE(note) << "the note stays deleted"; }},
      {"deleted, then the engine fails", true,
       [this](const AppPaths& app) { ASSERT_TRUE(inspiration_delete(app, clock_, kId).ok()); },
       [](const std::optional<Json>& note) { EXPECT_FALSE(note); }},
      {"another run finished first", false,
       [](const AppPaths& app) {
         ASSERT_TRUE(
             store::update_store_value(app, kNotesStore, kId, {{"transcriptStatus", "completed"}})
                 .ok());
       },
       [](const std::optional<Json>& note) {
         ASSERT_TRUE(note);
         EXPECT_EQ((*note)["transcriptStatus"], "completed");
         EXPECT_EQ((*note)["transcript"], "earlier words");
       }},
      {"clip replaced", false,
       [](const AppPaths& app) {
         ASSERT_TRUE(
             store::update_store_value(app, kNotesStore, kId, {{"audio", {{"file", "other.wav"}}}})
                 .ok());
       },
       [](const std::optional<Json>& note) {
         ASSERT_TRUE(note);
         EXPECT_EQ((*note)["transcriptStatus"], "pending");
         EXPECT_EQ((*note)["transcript"], "earlier words");
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh gate path each round, since the previous round's gate file already exists and would
    // not hold the engine.
    const fs::path gate = env_.root() / ("gate-" + std::to_string(++round));
    env_.set("whisper", "gate", gate.string());
    // Failure settings from an earlier round are cleared when this round's engine must succeed.
    if (c.engine_fails) {
      env_.set("whisper", "exit", "1");
      env_.set("whisper", "stderr", "error: boom\n");
    } else {
      env_.clear("whisper", "exit");
      env_.clear("whisper", "stderr");
    }
    // Removed so the poll below waits for this round's engine to start.
    fs::remove(env_.runtime() / "whisper.pid");
    make_note();
    // Starts as an error, so a thread that never assigns still fails the check.
    Result<Json> done = Error("not run");
    // The run blocks while the engine waits on the gate, so it goes on its own thread while this
    // one changes the note.
    std::thread job([&] { done = transcribe(); });
    ASSERT_TRUE(stt::test::poll_file(env_.runtime() / "whisper.pid"));  // the engine waits
    // The mark is saved before the engine starts, so the note is already pending while the engine
    // waits.
    EXPECT_EQ((*stored())["transcriptStatus"], "pending");
    c.change(env_.app());
    // Writing the gate file releases the fake engine.
    kavro::testing::write_file(gate, "");
    job.join();
    // When the engine succeeds, the re-read finds the note deleted, holding another clip, or no
    // longer pending, and answers kTranscriptDiscardedMessage; when it fails, the run answers the
    // engine's own message, though its "failed" mark is discarded the same way.
    ASSERT_FALSE(done.ok());
    if (c.engine_fails) {
      EXPECT_NE(done.error().find("Whisper 转写失败"), std::string::npos) << done.error();
    } else {
      EXPECT_EQ(done.error(), kTranscriptDiscardedMessage);
    }
    c.check(stored());
    // Removes the note, so the next round starts from a fresh make_note.
    ASSERT_TRUE(store::remove_store_value(env_.app(), kNotesStore, kId).ok());
  }
}

}  // namespace
}  // namespace kavro::notes
