// transcription/engines/speaker_math_test.cpp
// Speaker clustering, voiceprint matching and averaging on hand-made vectors,
// so every threshold case is exact; and assign_campp_speakers end to end with
// the table extractor.
#include "transcription/engines/speaker_math.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "transcription/engines/speaker_clustering.h"
#include "transcription/engines/voiceprint_backend.h"

namespace kavro::stt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every segment built here has a string id and integer bounds, so it is sent for extraction and
// becomes a cluster item; its text repeats the id.
Json seg(const char* id, int64_t start, int64_t end) {
  return Json{{"id", id}, {"startMs", start}, {"endMs", end}, {"text", id}};
}

// Speaker indices of the segments after the walk (and the fold).
std::vector<size_t> speakers_of(const std::vector<Json>& segments, const EmbeddingTable& table,
                                std::optional<uint64_t> expected = std::nullopt,
                                SpeakerClusters* out = nullptr) {
  // Works on a copy so table cases can reuse their segments, and goes through apply_speaker_labels
  // so the result is read as the code writes it.
  std::vector<Json> labelled = segments;
  SpeakerClusters c = cluster_speakers(cluster_items(labelled, table));
  fold_expected_speakers(c, expected);
  apply_speaker_labels(labelled, c);
  std::vector<size_t> k;
  // rawSpeaker is written as a number, so get<size_t> reads it; every seg has a string id, so
  // every one is labelled.
  for (const Json& s : labelled) k.push_back(s["rawSpeaker"].get<size_t>());
  if (out) *out = c;
  return k;
}

TEST(SpeakerMath, CosineIsExactAtTheThresholdsAndZeroWhenUndefined) {
  // |E| = 20, so the similarities are 7/20 and 9/20 exactly.
  EXPECT_EQ(cosine_similarity({1, 0, 0, 0, 0}, {7, 17, 7, 3, 2}), 0.35);
  // 9 / sqrt(81 + 289 + 25 + 4 + 1) = 9/20.
  EXPECT_EQ(cosine_similarity({9, 17, 5, 2, 1}, {1, 0, 0, 0, 0}), 0.45);
  EXPECT_EQ(cosine_similarity({}, {1, 2}), 0.0);
  EXPECT_EQ(cosine_similarity({0, 0}, {1, 2}), 0.0);
  EXPECT_EQ(cosine_similarity({3, 4, 99}, {3, 4}), 1.0);  // over the common length
  // Each squared component is 1e400, which overflows to infinity, and inf / inf is NaN.
  EXPECT_TRUE(std::isnan(cosine_similarity({1e200, 1e200}, {1e200, 1e200})));
}

TEST(SpeakerClusteringWalk, Table) {
  // E = (7,17,7,3,2) has length sqrt(49+289+49+9+4) = 20, so against this unit axis it scores 7/20
  // = 0.35, exactly the join similarity.
  const Embedding b{1, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<Json> segments;
    EmbeddingTable table;
    std::vector<size_t> want;
    // speakers counts centroids opened; participating counts items of at least 1.5 s with an
    // embedding.
    size_t speakers;
    size_t participating;
  };
  // B·C cosine 0.2: (1,0) and (0.2, sqrt(0.96)).
  const Embedding c{0.2, std::sqrt(0.96)};
  // First case traced: A (1 s) is short and takes the initial current speaker 0; B (3 s) opens 0;
  // C scores 0.2 < 0.35 against B and opens 1; D (0.8 s) inherits 1. Only B and C take part.
  const std::vector<Case> cases = {
      {"A/B/C/D: A takes 0, B opens 0, C opens 1, D inherits 1",
       {seg("A", 0, 1000), seg("B", 1000, 4000), seg("C", 4000, 8000), seg("D", 8000, 8800)},
       {{"B", {1, 0}}, {"C", c}},
       {0, 0, 1, 1},
       2,
       2},
      {"exactly 0.35 joins",
       {seg("B", 0, 2000), seg("E", 2000, 4000)},
       {{"B", b}, {"E", {7, 17, 7, 3, 2}}},
       {0, 0},
       1,
       2},
      {"0.3499 opens a new speaker",
       {seg("B", 0, 2000), seg("E", 2000, 4000)},
       {{"B", {1, 0}}, {"E", {0.3499, std::sqrt(1 - 0.3499 * 0.3499)}}},
       {0, 1},
       2,
       2},
      {"equal similarities go to the first centroid",
       {seg("X", 0, 2000), seg("Y", 2000, 4000), seg("Z", 4000, 6000)},
       {{"X", {1, 0}}, {"Y", {0, 1}}, {"Z", {1, 1}}},
       {0, 1, 0},
       2,
       3},
      {"a short segment with an embedding inherits the current speaker",
       {seg("X", 0, 2000), seg("Y", 2000, 4000), seg("S", 4000, 5499)},
       {{"X", {1, 0}}, {"Y", {0, 1}}, {"S", {1, 0}}},
       {0, 1, 1},
       2,
       2},
      {"speakers follow list order, not time order",
       {seg("late", 9000, 12000), seg("early", 0, 3000), seg("gap", 5000, 5500)},
       {{"late", {0, 1}}, {"early", {1, 0}}},
       {0, 1, 1},
       2,
       2},
      {"no embeddings at all: everyone is speaker 0",
       {seg("X", 0, 2000), seg("Y", 2000, 4000)},
       {},
       {0, 0},
       0,
       0},
  };
  // Other cases: Z = (1,1) scores 1/√2 against both (1,0) and (0,1) and goes to the first; S at
  // 1.499 s is under 1.5 and inherits 1; gap (0.5 s) inherits the speaker early opened; with no
  // embeddings nothing opens and all stay 0.
  for (const Case& t : cases) {
    SpeakerClusters c2;
    EXPECT_EQ(speakers_of(t.segments, t.table, std::nullopt, &c2), t.want) << t.name;
    EXPECT_EQ(c2.speakers, t.speakers) << t.name;
    EXPECT_EQ(c2.participating, t.participating) << t.name;
  }
}

TEST(SpeakerClusteringWalk, JoiningKeepsARunningMeanOverTheCommonLength) {
  const Embedding first{1, 1, 5};
  const Embedding second{3, 1};  // cosine over two components: 0.894
  const Embedding third{5, 1, 5};
  // Items built directly, 2 s each. (3,1) against (1,1) scores 4/√20 ≈ 0.894 over two components
  // and joins, giving ((1+3)/2, (1+1)/2, 5).
  SpeakerClusters c = cluster_speakers({{"a", 2.0, &first}, {"b", 2.0, &second}});
  ASSERT_EQ(c.centroids.size(), 1u);
  EXPECT_EQ(c.centroids[0], (Embedding{2, 1, 5}));  // the third component is untouched
  // The third item (5,1,5) joins with n = 2: ((2·2+5)/3, (1·2+1)/3, (5·2+5)/3) = (3,1,5).
  c = cluster_speakers({{"a", 2.0, &first}, {"b", 2.0, &second}, {"c", 2.0, &third}});
  ASSERT_EQ(c.centroids.size(), 1u);
  EXPECT_EQ(c.centroids[0], (Embedding{3, 1, 5}));  // (c·2 + x) / 3
}

TEST(SpeakerClusteringWalk, ExpectedSpeakersFoldSurplusIntoTheFirst) {
  const std::vector<Json> segments = {seg("a", 0, 2000), seg("b", 2000, 4000), seg("c", 4000, 6000),
                                      seg("d", 6000, 8000)};
  const EmbeddingTable table = {
      {"a", {1, 0, 0, 0}}, {"b", {0, 1, 0, 0}}, {"c", {0, 0, 1, 0}}, {"d", {0, 0, 0, 1}}};
  // Four orthogonal axes score 0 against each other, so each opens its own speaker.
  EXPECT_EQ(speakers_of(segments, table), (std::vector<size_t>{0, 1, 2, 3}));
  // With 2 expected, indices 2 and 3 fold to 0 and index 1 stays.
  EXPECT_EQ(speakers_of(segments, table, 2), (std::vector<size_t>{0, 1, 0, 0}));
  // 0 turns the fold off; 4 equals the speaker count and 5 exceeds it, so no index is changed.
  for (uint64_t unchanged : {0, 4, 5}) {
    EXPECT_EQ(speakers_of(segments, table, unchanged), (std::vector<size_t>{0, 1, 2, 3}))
        << unchanged;
  }
}

TEST(SpeakerClusteringWalk, LabelsIdsAndBounds) {
  std::vector<Json> segments = {
      seg("x", 0, 2000),
      Json{{"id", 7}, {"startMs", 2000}, {"endMs", 4000}, {"speakerId", "old"}},
      seg("dup", 4000, 6000),
      Json{{"id", "f"}, {"startMs", 6000.0}, {"endMs", 9000}},
      seg("y", 9000, 11000),
      seg("dup", 11000, 11500),  // short: inherits speaker 1
      "not an object",
  };
  const EmbeddingTable table = {{"x", {1, 0}}, {"y", {0, 1}}, {"dup", {1, 0}}, {"f", {0, 1}}};
  // Trace: x opens 0; the numeric id 7 is no item; the first dup joins 0; f counts 9 s and (0,1)
  // opens 1; y joins 1; the second dup is 0.5 s, inherits 1 and overwrites the first dup's
  // assignment.
  SpeakerClusters c = cluster_speakers(cluster_items(segments, table));
  apply_speaker_labels(segments, c);
  // The float start counts as 0 and its duration 9 s: it joins like any other.
  EXPECT_EQ(segments[0]["speakerId"], "spk-1");
  EXPECT_EQ(segments[0]["speakerName"], "发言人1");
  EXPECT_EQ(segments[0]["rawSpeaker"], Json(0));
  EXPECT_TRUE(segments[0]["rawSpeaker"].is_number());
  EXPECT_EQ(segments[1]["speakerId"], "old");  // a numeric id is never labelled
  EXPECT_FALSE(segments[1].contains("rawSpeaker"));
  // The float-start segment opened speaker 1 and y joined it; both "dup"
  // take the later one's label.
  EXPECT_EQ(segments[3]["speakerId"], "spk-2");
  EXPECT_EQ(segments[4]["speakerId"], "spk-2");
  EXPECT_EQ(segments[2]["speakerId"], "spk-2");
  EXPECT_EQ(segments[5]["speakerId"], "spk-2");
  // The string element is left as it was.
  EXPECT_EQ(segments[6], "not an object");
}

TEST(SpeakerClusteringWalk, ANanSimilarityIsNeverTheBestCentroid) {
  const Embedding huge{1e200, 1e200};
  const Embedding a{1, 0};
  const Embedding a2{1, 0.1};
  // h opens speaker 0 with a centroid whose similarity to any later item here is NaN.
  std::vector<ClusterItem> items = {{"h", 2.0, &huge}, {"a", 2.0, &a}, {"a2", 2.0, &a2}};
  SpeakerClusters c = cluster_speakers(items);
  EXPECT_EQ(c.assignments["a"], 1u);   // NaN against the first centroid: a new speaker
  EXPECT_EQ(c.assignments["a2"], 1u);  // and the NaN centroid does not hide a real match
}

// --- assign_campp_speakers with the table extractor ---

class CampClusteringTest : public ::testing::Test {
 protected:
  // Writes a placeholder file at the model path, which is all voiceprint_backend_available looks
  // for.
  void install_model() {
    Result<std::filesystem::path> model = sherpa_model_path(app_);
    ASSERT_TRUE(model.ok());
    kavro::testing::write_file(*model, "onnx");
  }
  kavro::testing::TempDir dir_;
  // Rooted in the temporary directory, so model lookups stay inside it.
  AppPaths app_ = AppPaths::under(dir_.path());
};

TEST_F(CampClusteringTest, TheFourSegmentExampleAndItsLogLine) {
  install_model();
  // F has a float start and G an empty span: neither is sent, but both are items without
  // embeddings and take the current speaker 1. The numeric id 7 is sent yet never labelled.
  std::vector<Json> segments = {seg("A", 0, 1000),
                                seg("B", 1000, 4000),
                                Json{{"id", "C"}, {"startMs", 4000}, {"endMs", 8000}},
                                seg("D", 8000, 8800),
                                Json{{"id", "F"}, {"startMs", 9000.5}, {"endMs", 9800}},
                                Json{{"id", "G"}, {"startMs", 9900}, {"endMs", 9900}},
                                Json{{"id", 7}, {"startMs", 9900}, {"endMs", 9950}}};
  TableEmbeddingExtractor extractor({{"B", {1, 0}}, {"C", {0.2, std::sqrt(0.96)}}});
  kavro::testing::LogCapture log;
  ASSERT_TRUE(assign_campp_speakers(app_, extractor, "/audio.m4a", segments, std::nullopt).ok());
  std::vector<std::string> ids;
  // Stops before the last segment, whose numeric id leaves it without a speakerId.
  for (size_t i = 0; i + 1 < segments.size(); ++i) ids.push_back(segments[i]["speakerId"]);
  EXPECT_FALSE(segments.back().contains("speakerId"));  // a numeric id: sent, never labelled
  EXPECT_THAT(ids, ElementsAre("spk-1", "spk-1", "spk-2", "spk-2", "spk-2", "spk-2"));
  // Two centroids (B, C) and two participants; A, D, F and G only inherit.
  EXPECT_THAT(log.lines(),
              ElementsAre("[INFO][kavro_desk::stt] [stt] 说话人分离：2 位，2 段参与归属"));
  // Only well-formed spans were sent, with their keys and values as they stand.
  ASSERT_EQ(extractor.calls().size(), 1u);
  EXPECT_EQ(extractor.calls()[0].audio_path, "/audio.m4a");
  // The sent text holds only A, B, C, D and id 7, each reduced to endMs, id and startMs.
  EXPECT_EQ(segments_file_text(extractor.calls()[0].segments),
            R"([{"endMs":1000,"id":"A","startMs":0},{"endMs":4000,"id":"B","startMs":1000},)"
            R"({"endMs":8000,"id":"C","startMs":4000},{"endMs":8800,"id":"D","startMs":8000},)"
            R"({"endMs":9950,"id":7,"startMs":9900}])");
}

TEST_F(CampClusteringTest, FailuresMissingModelAndNothingToDo) {
  std::vector<Json> segments = {seg("A", 0, 2000)};
  // The extractor could answer A, but the missing model stops the run before any call.
  TableEmbeddingExtractor extractor({{"A", {1}}});
  {  // no model: unlabelled, a warning, nothing extracted
    kavro::testing::LogCapture log;
    ASSERT_TRUE(assign_campp_speakers(app_, extractor, "a.wav", segments, std::nullopt).ok());
    EXPECT_FALSE(segments[0].contains("speakerId"));
    EXPECT_THAT(
        log.lines(),
        ElementsAre("[WARN][kavro_desk::stt] [stt] 缺少 3D-Speaker 声纹模型，跳过说话人分离"));
    EXPECT_TRUE(extractor.calls().empty());
  }
  install_model();
  {  // a failed extraction: one speaker, rawSpeaker the string "0"
    TableEmbeddingExtractor failing({});
    // Each call on this extractor is recorded and then answered with the error boom.
    failing.fail_with("boom");
    kavro::testing::LogCapture log;
    ASSERT_TRUE(assign_campp_speakers(app_, failing, "a.wav", segments, std::nullopt).ok());
    EXPECT_EQ(segments[0]["rawSpeaker"], "0");
    EXPECT_EQ(segments[0]["speakerName"], "发言人1");
    EXPECT_THAT(log.lines(),
                ElementsAre(HasSubstr("[stt] 说话人分离失败，保留转写结果并按单人输出：boom")));
  }
  std::vector<Json> empty;
  // An empty list returns before the model check and the extractor is not called.
  EXPECT_TRUE(assign_campp_speakers(app_, extractor, "a.wav", empty, std::nullopt).ok());
  // The model folder cannot be made: that error is the answer.
  AppPaths broken = AppPaths::under(dir_.path() / "file");
  // The would-be root is a plain file, so the model folder under it cannot be made and the
  // availability check fails.
  kavro::testing::write_file(dir_.path() / "file", "x");
  EXPECT_FALSE(assign_campp_speakers(broken, extractor, "a.wav", segments, std::nullopt).ok());
}

// --- matching and candidates ---

Json print(const char* id, Embedding e, const char* backend = "3dspeaker") {
  // A stored voiceprint record; the backend defaults to the one matching_voiceprints accepts.
  return Json{
      {"id", id}, {"name", std::string("name of ") + id}, {"backend", backend}, {"embedding", e}};
}

TEST(VoiceprintMatching, Table) {
  // x·(1,0,0,0,0) = 9 and |x| = 20, so the first case scores exactly 0.45.
  const Embedding x{9, 17, 5, 2, 1};
  struct Case {
    const char* name;
    Embedding candidate;
    std::vector<Json> stored;
    std::optional<std::string> want;
  };
  Embedding long192(192, 0.0), long190(190, 0.0);
  long192[0] = 1;
  long192[191] = -50;  // beyond the common length: not compared
  long190[0] = 1;
  // Tie case: (1,0) scores 1 against both (1,0) and (2,0), and >= in best_voiceprint picks the
  // later. In the next case low scores about 0.707 and high about 0.995.
  const std::vector<Case> cases = {
      {"exactly 0.45 names", x, {print("vp1", {1, 0, 0, 0, 0})}, "vp1"},
      {"just below does not", {8.99, 17, 5, 2, 1}, {print("vp1", {1, 0, 0, 0, 0})}, std::nullopt},
      {"NaN never names", {1e200, 1e200}, {print("vp1", {1e200, 1e200})}, std::nullopt},
      {"a tie goes to the later (older) one",
       {1, 0},
       {print("newer", {1, 0}), print("older", {2, 0})},
       "older"},
      {"the best wins over an earlier lower one",
       {1, 0},
       {print("low", {1, 1}), print("high", {1, 0.1})},
       "high"},
      {"lengths 192 and 190 compare over 190", long190, {print("vp", long192)}, "vp"},
      {"other backends and missing embeddings take no part",
       {1, 0},
       {print("other", {1, 0}, "ecapa"), Json{{"id", "bare"}, {"backend", "3dspeaker"}}},
       std::nullopt},
      {"non-numbers in a stored embedding are skipped",
       {1, 0},
       {Json{{"id", "mixed"}, {"backend", "3dspeaker"}, {"embedding", {"x", 1, nullptr, 0}}}},
       "mixed"},
  };
  for (const Case& t : cases) {
    const std::vector<VoiceprintRef> prints = matching_voiceprints(t.stored);
    std::optional<size_t> best = best_voiceprint(t.candidate, prints);
    std::optional<std::string> got;
    // In every case where a voiceprint is picked its id is a string, so get<std::string> applies.
    if (best) got = prints[*best].id.get<std::string>();
    EXPECT_EQ(got, t.want) << t.name;
  }
}

TEST(VoiceprintMatching, CandidatesAreTheLongestSegmentPerSpeakerKey) {
  // Key "0": ids 1 and 2 both last 1000 ms, so 1 stays, then 7 at 1001 ms replaces it. Id 3's
  // numeric rawSpeaker is skipped, so its key is spk-2; id 4's float start drops it, leaving 3.
  // Ids 5 (empty span) and 6 (no key) drop out; the nameless one keeps a null id.
  const std::vector<Json> segments = {
      Json{{"id", "1"}, {"rawSpeaker", "0"}, {"startMs", 0}, {"endMs", 1000}},
      Json{{"id", "2"}, {"rawSpeaker", "0"}, {"startMs", 1000}, {"endMs", 2000}},  // equal: kept 1
      Json{{"id", "3"}, {"speakerId", "spk-2"}, {"rawSpeaker", 1}, {"startMs", 0}, {"endMs", 500}},
      Json{{"id", "4"}, {"speakerId", "spk-2"}, {"startMs", 0.0}, {"endMs", 9000}},  // float
      Json{{"id", "5"}, {"speakerName", "n"}, {"startMs", 10}, {"endMs", 10}},       // empty
      Json{{"startMs", 0}, {"endMs", 100}, {"speakerName", "nameless"}},
      Json{{"id", "6"}, {"startMs", 0}, {"endMs", 4000}},  // no key
      Json{{"id", "7"}, {"rawSpeaker", "0"}, {"startMs", 0}, {"endMs", 1001}},
  };
  std::vector<Json> got;
  for (const VoiceprintCandidate& c : voiceprint_candidates(segments)) got.push_back(c.to_json());
  // Order of first appearance of the keys: "0", "spk-2", "nameless".
  EXPECT_EQ(Json(got), Json::parse(R"([
    {"id":"7","speakerKey":"0","startMs":0,"endMs":1001},
    {"id":"3","speakerKey":"spk-2","startMs":0,"endMs":500},
    {"id":null,"speakerKey":"nameless","startMs":0,"endMs":100}])"));
  EXPECT_EQ(record_speaker_key(Json{{"rawSpeaker", 3}, {"speakerName", "n"}}), "n");
  EXPECT_EQ(record_speaker_key(Json{{"rawSpeaker", 3}}), std::nullopt);
}

TEST(AverageEmbeddings, ShortestLengthUnitNormZeroStaysZero) {
  Embedding a(192, 0.5), b(190, 0.25);
  // The empty vector is skipped; the mean is 190 components of 0.375, then scaled to unit length.
  const Embedding avg = average_embeddings({a, {}, b});
  ASSERT_EQ(avg.size(), 190u);
  double squares = 0;
  for (double v : avg) squares += v * v;
  EXPECT_NEAR(std::sqrt(squares), 1.0, 1e-9);
  EXPECT_EQ(average_embeddings({{1, -2}, {-1, 2}}), (Embedding{0, 0}));
  EXPECT_TRUE(average_embeddings({{}, {}}).empty());
  EXPECT_EQ(average_embeddings({{3, 4}}), (Embedding{0.6, 0.8}));
}

TEST(VoiceprintOutput, EmbeddingsFromTheLastJsonLine) {
  // a's first entry gives (1, 2.5); id 3 is not a string; b has no numbers; a's second entry [4]
  // overwrites the first; c's embedding is not an array.
  Result<EmbeddingTable> t = embeddings_from_stdout(
      "loading\n{\"embeddings\":[{\"id\":\"a\",\"embedding\":[1,\"x\",2.5]},"
      "{\"id\":3,\"embedding\":[1]},{\"id\":\"b\",\"embedding\":[\"x\"]},"
      "{\"id\":\"a\",\"embedding\":[4]},{\"id\":\"c\",\"embedding\":{}}]}\n");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(*t, (EmbeddingTable{{"a", {4}}}));
  // Output with no JSON in it is the parser's error, not an empty table.
  EXPECT_EQ(embeddings_from_stdout("done\n").error(), "FunASR did not return JSON output");
  // A JSON object without an embeddings array is a success with an empty table.
  EXPECT_TRUE(embeddings_from_stdout("{\"other\":1}")->empty());
}

}  // namespace
}  // namespace kavro::stt
