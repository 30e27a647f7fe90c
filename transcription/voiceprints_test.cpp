// transcription/voiceprints_test.cpp
// Voiceprints on the stores with the table extractor: creation and its
// refusals, the relabelling of the sample record (also when another job
// rewrote it meanwhile), samples cut from the track of their source on a
// dual-channel record, update/list/delete, the backend status, and naming
// the speakers of a new transcript.
#include "transcription/voiceprints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/record_store.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "transcription/transcription_record.h"
#include "transcription/voiceprint_naming.h"

namespace kavro::transcription {
namespace {

namespace fs = std::filesystem;
using stt::Embedding;
using stt::EmbeddingTable;
using stt::TableEmbeddingExtractor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A plain segment with a string `rawSpeaker` and no `speakerId`; the naming tests use such keys
// ("a", "b", "c").
Json seg(const std::string& id, int64_t start, int64_t end, Json speaker = "0") {
  return Json{{"id", id},          {"startMs", start},      {"endMs", end},
              {"text", "t-" + id}, {"rawSpeaker", speaker}, {"speakerName", "发言人1"}};
}

// Each test gets its own temporary folder, app paths under it and a fake clock, so stores never
// leak between tests.
class VoiceprintTest : public ::testing::Test {
 protected:
  // A fixed wall time, so every stamp the tests assert follows from this value plus the clock's
  // advances.
  void SetUp() override { clock_.set_wall(std::chrono::system_clock::from_time_t(1700000000)); }
  // A placeholder file at the model path is enough for the backend to count as available in these
  // tests.
  void install_model() { kavro::testing::write_file(*stt::sherpa_model_path(app_), "onnx"); }
  void save_record(const Json& record) {
    ASSERT_TRUE(store::save_store_value(app_, store::kRecordingStore, record).ok());
  }
  // Dereferences twice without checks, so it may only be called for a record that is stored.
  Json record(const std::string& id) { return **store::get_store_value(app_, store::kRecordingStore, id); }
  std::vector<Json> prints() { return *list_voiceprints(app_); }
  Json input(const Json& ids, const std::string& name = "Alice") {
    return Json{{"sampleRecordId", "local:1"}, {"name", name}, {"sampleSegmentIds", ids}};
  }
  // A clustered whisper record: seg-1/3 speaker 1, seg-2 speaker 2.
  Json clustered_record() {
    // `rawSpeaker` is the integer k, and `speakerId` and `speakerName` are numbered k + 1, so k 0
    // gives spk-1.
    auto clustered = [](const std::string& id, int64_t s, int64_t e, int k) {
      return Json{{"id", id},
                  {"startMs", s},
                  {"endMs", e},
                  {"text", "t-" + id},
                  {"rawSpeaker", k},
                  {"speakerId", "spk-" + std::to_string(k + 1)},
                  {"speakerName", "发言人" + std::to_string(k + 1)}};
    };
    return Json{{"id", "local:1"},
                {"sourcePath", "/rec/a.m4a"},
                {"createdAt", "2024-01-01T00:00:00.000Z"},
                {"updatedAt", "2024-01-01T00:00:00.000Z"},
                {"status", "completed"},
                {"segments",
                 {clustered("seg-1", 0, 2000, 0), clustered("seg-2", 2000, 4000, 1),
                  clustered("seg-3", 4000, 6000, 0),
                  Json{{"id", "seg-4"}, {"speakerId", "spk-2"}, {"rawSpeaker", "x"}}}}};
  }

  kavro::testing::TempDir dir_;
  AppPaths app_ = AppPaths::under(dir_.path());
  kavro::testing::FakeClock clock_;
};

// Each refusal must leave both the voiceprint store and the sample record as they were.
TEST_F(VoiceprintTest, RefusalsStoreNothing) {
  install_model();
  Json r = clustered_record();
  // A floating-point `startMs` is not usable as a timestamp.
  r["segments"].push_back(Json{{"id", "float"}, {"startMs", 1.0}, {"endMs", 3000}});
  // A zero-length range is not usable either.
  r["segments"].push_back(Json{{"id", "empty"}, {"startMs", 5}, {"endMs", 5}});
  save_record(r);
  Json no_source = r;
  no_source["id"] = "local:2";
  no_source.erase("sourcePath");
  save_record(no_source);
  TableEmbeddingExtractor extractor(EmbeddingTable{{"seg-2", Embedding{}}});  // left out
  struct Case {
    Json input;
    std::string error;
  };
  // The cases follow the order of the checks in `create_voiceprint`, from input shape through
  // record lookup to timestamps and extraction.
  const std::vector<Case> cases = {
      {Json("not an object"), "Sample record id is required"},
      {Json{{"sampleRecordId", 5}, {"name", "A"}}, "Sample record id is required"},
      {Json{{"sampleRecordId", "local:1"}}, "Voiceprint name is required"},
      {input({"seg-1"}, " \t\u3000 "), "Voiceprint name is required"},
      {Json{{"sampleRecordId", "local:9"}, {"name", "A"}}, "Local transcription not found"},
      {Json{{"sampleRecordId", "local:2"}, {"name", "A"}}, "Source path is required"},
      {input({"float", "empty", "unknown"}),
       "Selected segment does not have usable audio timestamps"},
      {input("seg-1"), "Selected segment does not have usable audio timestamps"},
      {input({"seg-2"}), "Voiceprint embedding extraction failed"},
  };
  for (const Case& c : cases) {
    Result<Json> got = create_voiceprint(app_, clock_, extractor, c.input);
    EXPECT_EQ(got.error(), c.error) << c.input.dump();
  }
  // An extractor failure is passed through with its own message.
  TableEmbeddingExtractor failing({});
  failing.fail_with("声纹脚本失败");
  EXPECT_EQ(create_voiceprint(app_, clock_, failing, input({"seg-1"})).error(), "声纹脚本失败");
  // Without the model file, the missing-model error comes only after the samples pass their
  // checks.
  fs::remove(*stt::sherpa_model_path(app_));
  EXPECT_EQ(create_voiceprint(app_, clock_, extractor, input({"seg-1"})).error(),
            "本地声纹模型未安装，请先在设置中下载声纹模型");
  EXPECT_TRUE(prints().empty());
  // The record is compared whole, so not even `updatedAt` may have changed.
  EXPECT_EQ(record("local:1"), r);
}

TEST_F(VoiceprintTest, CreationAveragesAndNamesTheSameSpeakerAcrossTheRecord) {
  install_model();
  save_record(clustered_record());
  // Unequal lengths: the average keeps 190 entries, and (3, 4) scaled to unit length gives 0.6 and
  // 0.8 as checked below.
  Embedding a(192, 0.0), b(190, 0.0);
  a[0] = 3;
  b[1] = 4;
  // The table lists seg-2 first, yet the requests come out in record order, seg-1 first.
  TableEmbeddingExtractor extractor({{"seg-2", a}, {"seg-1", b}});
  // 7 is dropped and "missing" is kept in `sampleSegmentIds`; the padded name is stored as given.
  Result<Json> made = create_voiceprint(app_, clock_, extractor,
                                        input({"seg-2", 7, "missing", "seg-1"}, "  Alice "));
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ((*made)["name"], "  Alice ");
  EXPECT_EQ((*made)["backend"], "3dspeaker");
  EXPECT_EQ((*made)["sampleRecordId"], "local:1");
  EXPECT_EQ((*made)["sampleSegmentIds"], Json({"seg-2", "missing", "seg-1"}));
  EXPECT_EQ((*made)["sampleText"], "t-seg-1\nt-seg-2");  // record order
  // Both stamps come from the fixture's fixed clock, not from the record's stamps.
  EXPECT_EQ((*made)["createdAt"], "2023-11-14T22:13:20.000Z");
  EXPECT_EQ((*made)["updatedAt"], (*made)["createdAt"]);
  const std::string id = (*made)["id"];
  // A version-4 UUID after the "voiceprint:" prefix.
  EXPECT_THAT(id, ::testing::MatchesRegex("voiceprint:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                          "[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  const Embedding e = stt::numbers_of((*made)["embedding"]);
  ASSERT_EQ(e.size(), 190u);
  EXPECT_EQ(e[0], 0.6);
  EXPECT_EQ(e[1], 0.8);
  EXPECT_EQ(prints(), std::vector<Json>{*made});
  // The requests went out in record order, one extraction for the file.
  ASSERT_EQ(extractor.calls().size(), 1u);
  EXPECT_EQ(extractor.calls()[0].audio_path, "/rec/a.m4a");
  EXPECT_EQ(Json(extractor.calls()[0].segments),
            Json::parse(R"([{"endMs":2000,"id":"seg-1","startMs":0},
                            {"endMs":4000,"id":"seg-2","startMs":2000}])"));
  // Samples of both speakers: every segment keyed spk-1 or spk-2 is named,
  // seg-4 (string rawSpeaker "x") is not; speakerId and rawSpeaker stay.
  const Json r = record("local:1");
  // seg-1 and seg-3 have key spk-1 and seg-2 has spk-2; both keys came from samples, so all three
  // are named.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r["segments"][i]["speakerName"], "  Alice ") << i;
    EXPECT_EQ(r["segments"][i]["voiceprintId"], id) << i;
  }
  EXPECT_EQ(r["segments"][1]["rawSpeaker"], 1);
  EXPECT_EQ(r["segments"][1]["speakerId"], "spk-2");
  EXPECT_FALSE(r["segments"][3].contains("voiceprintId"));
  EXPECT_EQ(r["updatedAt"], "2023-11-14T22:13:20.000Z");
}

// This lone segment yields no speaker key, so no relabelling runs and the record stays byte for
// byte as saved.
TEST_F(VoiceprintTest, SamplesWithoutASpeakerKeyLeaveTheRecordAlone) {
  install_model();
  Json r = clustered_record();
  r["segments"] = {Json{{"id", "s"}, {"startMs", 0}, {"endMs", 3000}, {"rawSpeaker", 0}}};
  save_record(r);
  // A nonzero embedding, so creation itself succeeds.
  TableEmbeddingExtractor extractor({{"s", {1, 1}}});
  ASSERT_TRUE(create_voiceprint(app_, clock_, extractor, input({"s"})).ok());
  EXPECT_EQ(record("local:1"), r);
}

// Rewrites the record (as a job or retry ending meanwhile would) while it
// extracts.
class RewritingExtractor final : public stt::EmbeddingExtractor {
 public:
  RewritingExtractor(const AppPaths& app, Json replacement)
      : app_(app), replacement_(std::move(replacement)) {}
  Result<EmbeddingTable> extract(const std::string&, const std::vector<Json>&) const override {
    EXPECT_TRUE(store::save_store_value(app_, store::kRecordingStore, replacement_).ok());
    return EmbeddingTable{{"seg-1", {1, 0}}};
  }

 private:
  AppPaths app_;
  Json replacement_;
};

TEST_F(VoiceprintTest, RelabellingKeepsWhatAnotherJobWroteMeanwhile) {
  install_model();
  save_record(clustered_record());
  Json rewritten = clustered_record();
  // The old seg-1 to seg-3 are gone; only keys matter for the relabelling, not segment ids.
  rewritten["segments"] = {seg("new-1", 0, 900, "0"), seg("new-2", 900, 1800, "1")};
  rewritten["transcriptText"] = "written by the retry";
  // new-1 gets key spk-1 like the sample seg-1, while new-2 keeps a string `rawSpeaker` and no
  // `speakerId`.
  rewritten["segments"][0]["speakerId"] = "spk-1";
  rewritten["segments"][0]["rawSpeaker"] = 0;
  RewritingExtractor extractor(app_, rewritten);
  // The one-second advance makes the relabel stamp differ from the creation-time stamp asserted
  // elsewhere.
  clock_.advance(std::chrono::seconds(1));
  Result<Json> made = create_voiceprint(app_, clock_, extractor, input({"seg-1"}));
  ASSERT_TRUE(made.ok()) << made.error();
  const Json r = record("local:1");
  // This text was not built from speaker names, so the relabelling leaves it.
  EXPECT_EQ(r["transcriptText"], "written by the retry");
  ASSERT_EQ(r["segments"].size(), 2u);
  EXPECT_EQ(r["segments"][0]["speakerName"], "Alice");  // key spk-1, as the sample's
  EXPECT_EQ(r["segments"][1]["speakerName"], "发言人1");
  EXPECT_EQ(r["updatedAt"], "2023-11-14T22:13:21.000Z");
}

// The track manifest maps the labels "mic" and "system" to the processed WAV files in the session
// folder.
TEST_F(VoiceprintTest, DualChannelSamplesAreCutFromTheirOwnTrack) {
  install_model();
  const fs::path folder = dir_.path() / "live" / "s1";
  for (const char* f : {"playback.m4a", "mic_processed.wav", "system_processed.wav"}) {
    kavro::testing::write_file(folder / f, "audio");
  }
  auto track_seg = [](const std::string& track, int n, int64_t s, int64_t e) {
    return Json{{"id", track + "-seg-" + std::to_string(n)},
                {"startMs", s},
                {"endMs", e},
                {"source", track},
                {"rawSpeaker", track + ":0"},
                {"speakerId", track == "mic" ? "local" : "remote"},
                {"speakerName", track == "mic" ? "本机" : "远端"}};
  };
  Json r = Json{{"id", "local:1"},
                {"sourcePath", (folder / "playback.m4a").string()},
                {"trackManifest",
                 {{"tracks",
                   {Json{{"id", "mic_processed"}, {"file", "mic_processed.wav"}},
                    Json{{"id", "system_processed"}, {"file", "system_processed.wav"}}}}}},
                {"segments",
                 {track_seg("mic", 1, 0, 2000), track_seg("system", 1, 500, 2500),
                  track_seg("mic", 2, 3000, 5000), track_seg("system", 2, 4000, 6000)}}};
  save_record(r);
  // Only mic-seg-1 and system-seg-1 have embeddings; the other segments are never sampled.
  TableEmbeddingExtractor extractor({{"mic-seg-1", {1, 0}}, {"system-seg-1", {0, 1}}});
  ASSERT_TRUE(create_voiceprint(app_, clock_, extractor, input({"mic-seg-1"}, "Me")).ok());
  ASSERT_EQ(extractor.calls().size(), 1u);
  EXPECT_EQ(extractor.calls()[0].audio_path, (folder / "mic_processed.wav").string());
  const Json after = record("local:1");
  std::vector<std::string> names;
  for (const Json& s : after["segments"]) names.push_back(s["speakerName"]);
  // Only the mic key was sampled, so both system segments keep their labels.
  EXPECT_THAT(names, ElementsAre("Me", "远端", "Me", "远端"));
  // Samples of both parties: one extraction per track, in sample order.
  ASSERT_TRUE(
      create_voiceprint(app_, clock_, extractor, input({"system-seg-1", "mic-seg-1"}, "Both"))
          .ok());
  // The input lists system first, but samples follow record order, so the mic track is extracted
  // before the system track.
  ASSERT_EQ(extractor.calls().size(), 3u);
  EXPECT_EQ(extractor.calls()[1].audio_path, (folder / "mic_processed.wav").string());
  EXPECT_EQ(extractor.calls()[2].audio_path, (folder / "system_processed.wav").string());
  // Without its track files the record's own audio is used.
  fs::remove(folder / "system_processed.wav");
  ASSERT_TRUE(create_voiceprint(app_, clock_, extractor, input({"mic-seg-1"}, "Mixed")).ok());
  EXPECT_EQ(extractor.calls().back().audio_path, (folder / "playback.m4a").string());
}

TEST_F(VoiceprintTest, UpdateListDeleteAndStatus) {
  EXPECT_EQ(*voiceprint_backend_status(app_),
            Json::parse(R"({"backend":null,"modelInstalled":false})"));
  // Asking for the status creates the model folder even though no model is installed yet.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data" / "local-asr-models" / "sherpa" /
                               "3dspeaker-campplus"));
  install_model();
  EXPECT_EQ(*voiceprint_backend_status(app_),
            Json::parse(R"({"backend":"3dspeaker","modelInstalled":true})"));

  EXPECT_EQ(update_voiceprint(app_, clock_, Json::array()).error(), "Voiceprint must be an object");
  // The store refuses an object without an id.
  EXPECT_EQ(update_voiceprint(app_, clock_, Json{{"name", "x"}}).error(), "Record id is required");
  const Json older{
      {"id", "voiceprint:a"}, {"name", "A"}, {"createdAt", "2024-01-01T00:00:00.000Z"}};
  const Json newer{
      {"id", "voiceprint:b"}, {"name", "B"}, {"createdAt", "2024-02-01T00:00:00.000Z"}};
  ASSERT_TRUE(update_voiceprint(app_, clock_, older).ok());  // an unknown id is appended
  ASSERT_TRUE(update_voiceprint(app_, clock_, newer).ok());
  Json renamed = older;
  renamed["name"] = "A2";
  // Five seconds on, so the update stamp differs from the fixture's base time.
  clock_.advance(std::chrono::seconds(5));
  Result<Json> stored = update_voiceprint(app_, clock_, renamed);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)["updatedAt"], "2023-11-14T22:13:25.000Z");
  std::vector<Json> all = prints();
  ASSERT_EQ(all.size(), 2u);
  // The list is ordered by `createdAt`, which an update leaves alone, so the renamed print stays
  // second.
  EXPECT_EQ(all[0]["id"], "voiceprint:b");
  EXPECT_EQ(all[1]["name"], "A2");
  // Deleting an unknown id succeeds and changes nothing.
  ASSERT_TRUE(delete_voiceprint(app_, "voiceprint:none").ok());
  ASSERT_TRUE(delete_voiceprint(app_, "voiceprint:b").ok());
  ASSERT_EQ(prints().size(), 1u);
}

// --- naming a new transcript ---

class NamingTest : public VoiceprintTest {
 protected:
  // Saves straight to the store, bypassing `update_voiceprint`, so the print has no `updatedAt`.
  void store_print(const std::string& id, const Embedding& e, const std::string& created,
                   const std::string& backend = "3dspeaker") {
    ASSERT_TRUE(store::save_store_value(app_, kVoiceprintStore,
                                        Json{{"id", id},
                                             {"name", "name " + id},
                                             {"backend", backend},
                                             {"embedding", e},
                                             {"createdAt", created}})
                    .ok());
  }
  // Key a has segments of 1000 and 3000 ms, so seg-2 is its candidate; keys b and c have one
  // segment each.
  std::vector<Json> transcript() {
    return {seg("seg-1", 0, 1000, "a"), seg("seg-2", 1000, 4000, "a"),
            seg("seg-3", 4000, 6000, "b"), seg("seg-4", 6000, 6500, "c")};
  }
};

TEST_F(NamingTest, MatchingSpeakersAreNamedAndOthersKeepTheirLabels) {
  install_model();
  store_print("voiceprint:new", {1, 0}, "2024-02-01T00:00:00.000Z");
  store_print("voiceprint:old", {2, 0}, "2024-01-01T00:00:00.000Z");  // ties: the older names
  // This print points exactly along seg-3's embedding, but only 3dspeaker prints are compared, so
  // seg-3 stays unnamed.
  store_print("voiceprint:ecapa", {0, 1}, "2024-03-01T00:00:00.000Z", "ecapa");
  // seg-2 and seg-4 point nearly or exactly along (1, 0), which scores the same against both
  // 3dspeaker prints.
  TableEmbeddingExtractor extractor({{"seg-2", {5, 0.1}}, {"seg-3", {0, 1}}, {"seg-4", {1, 0}}});
  std::vector<Json> segments = transcript();
  ASSERT_TRUE(apply_voiceprints(app_, extractor, "/a.wav", segments).ok());
  ASSERT_EQ(extractor.calls().size(), 1u);
  EXPECT_EQ(extractor.calls()[0].audio_path, "/a.wav");
  // One candidate per key: the longest segment.
  EXPECT_EQ(Json(extractor.calls()[0].segments), Json::parse(R"([
    {"endMs":4000,"id":"seg-2","speakerKey":"a","startMs":1000},
    {"endMs":6000,"id":"seg-3","speakerKey":"b","startMs":4000},
    {"endMs":6500,"id":"seg-4","speakerKey":"c","startMs":6000}])"));
  // Segments 0 and 1 share key a with seg-2, and segment 3 is key c; `rawSpeaker` is not changed
  // by the naming.
  for (int i : {0, 1, 3}) {
    EXPECT_EQ(segments[i]["speakerName"], "name voiceprint:old") << i;
    EXPECT_EQ(segments[i]["voiceprintId"], "voiceprint:old") << i;
    EXPECT_EQ(segments[i]["rawSpeaker"], i == 3 ? "c" : "a");
  }
  EXPECT_EQ(segments[2]["speakerName"], "发言人1");  // orthogonal: unnamed
  EXPECT_FALSE(segments[2].contains("voiceprintId"));
}

// Early endings leave the segments untouched and answer success; only a store read failure is an
// error.
TEST_F(NamingTest, WhatEndsNamingEarlyAndWhatFailsTheTranscription) {
  TableEmbeddingExtractor extractor({{"seg-2", {1, 0}}});
  std::vector<Json> segments = transcript();
  // No voiceprints: nothing extracted, even without a model.
  ASSERT_TRUE(apply_voiceprints(app_, extractor, "/a.wav", segments).ok());
  store_print("voiceprint:1", {1, 0}, "2024-01-01T00:00:00.000Z");
  // No model: nothing extracted.
  ASSERT_TRUE(apply_voiceprints(app_, extractor, "/a.wav", segments).ok());
  EXPECT_TRUE(extractor.calls().empty());
  EXPECT_EQ(segments, transcript());
  install_model();
  {  // A failed extraction is logged; the transcript stays unnamed.
    TableEmbeddingExtractor failing({});
    failing.fail_with("脚本退出");
    kavro::testing::LogCapture log;
    ASSERT_TRUE(apply_voiceprints(app_, failing, "/a.wav", segments).ok());
    EXPECT_EQ(segments, transcript());
    EXPECT_THAT(log.lines(),
                ElementsAre(HasSubstr(
                    "[WARN][kavro_desk::stt] [stt] 声纹匹配失败，保留转写结果：脚本退出")));
  }
  // An unreadable store fails the transcription, even one without segments.
  const fs::path index = dir_.path() / "data" / "local-voiceprints" / "index.json";
  // A broken JSON index makes the voiceprint store unreadable.
  kavro::testing::write_file(index, "{broken");
  EXPECT_THAT(apply_voiceprints(app_, extractor, "/a.wav", segments).message(),
              HasSubstr("is unreadable"));
  kavro::testing::write_file(index, "{broken");
  std::vector<Json> none;
  // With no segments the call still fails, because the store is read before the emptiness check.
  EXPECT_THAT(apply_voiceprints(app_, extractor, "/a.wav", none).message(),
              HasSubstr("is unreadable"));
}

}  // namespace
}  // namespace kavro::transcription
