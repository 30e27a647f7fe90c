// models/model_download_test.cpp
#include "models/model_download.h"

#include <gtest/gtest.h>

#include "base/hashing.h"
#include "models/download_test_fixture.h"
#include "models/model_catalogue.h"
#include "models/model_status.h"
#include "models/published_digest.h"
#include "models/runtime_archive.h"
#include "testing/log_capture.h"

namespace kavro::models::test {
namespace {
namespace fs = std::filesystem;
using kavro::testing::CannedResponse;
using kavro::testing::read_file;

// The file's path below each source's base. The tests serve or expect it under "/hub", "/mirror"
// and "/alt/models", so the list from gets() shows which source was asked, and in what order.
constexpr char kSmallPath[] = "/wexholm/whisper.cpp/resolve/main/ggml-small-q5_1.bin";
// The "engine/model/file" key that names this file in digests_ and unpinned_. It has the same form
// as the keys of ModelSources::digests.
constexpr char kDigestKey[] = "whisper/small-q5_1/ggml-small-q5_1.bin";
// The published digest of the real ggml-small-q5_1.bin, which the catalogue pins.
constexpr char kPublishedSmallDigest[] =
    "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb";

// The fixture provides the local server, the data folder, the download gate, the digest tables and
// the region. fill_runtime runs before every test, so a downloaded whisper model can be listed as
// installed, which also needs a ready runtime.
class ModelDownloadTest : public DownloadTest {
 protected:
  ModelDownloadTest() { fill_runtime(); }
  // The file's final place: models root, then engine, then id, then file name. This is the layout
  // that engine_model_dir builds.
  fs::path model_file() const {
    return data() / "local-asr-models" / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin";
  }
  // Defaults to the small whisper model. It calls services() on every use instead of keeping one,
  // so each call reflects the tables a test has changed.
  Result<OrderedJson> download(const char* provider = "whisper", const char* id = "small-q5_1") {
    return local_stt_download_model(services(), gate_, provider, id);
  }
  // The bytes that every route in these tests serves as the file's body.
  const std::string body_ = fake_model_bytes();
};

TEST_F(ModelDownloadTest, FileModelGoesThroughItsPhasesAndLandsInItsFolder) {
  // Uses the digest of the served bytes so that verification passes.
  digests_[kDigestKey] = sha256_hex(body_);
  // The body comes in small, delayed pieces, so that progress events are sent while the transfer
  // is still running.
  server_->route(
      std::string("/hub") + kSmallPath,
      CannedResponse{
          .body = body_, .piece_bytes = 10, .piece_delay = std::chrono::milliseconds(120)});
  Result<OrderedJson> status = download();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(read_file(model_file()), body_);
  EXPECT_FALSE(fs::exists(model_file().string() + ".part"));
  // The answer is the status list. This row reads "installed" only because both the file and the
  // runtime are present.
  EXPECT_EQ((*status)["models"][4]["status"], "installed");
  EXPECT_FALSE(gate_.busy);

  std::vector<Json> ev = events();
  ASSERT_GE(ev.size(), 5u);
  // The first event comes before any size is known: zero counts, a null percent and no error.
  EXPECT_EQ(ev.front(), Json::parse(R"({"provider":"whisper","modelId":"small-q5_1",
      "receivedBytes":0,"totalBytes":0,"percent":null,"phase":"preparing","error":null})"));
  EXPECT_EQ(ev.back()["phase"], "done");
  // The last two events are always verifying, then done. Verifying reports the catalogue size of
  // this file as the received bytes.
  EXPECT_EQ(ev[ev.size() - 2]["phase"], "verifying");
  EXPECT_EQ(ev[ev.size() - 2]["receivedBytes"], 190085487u);
  uint64_t last = 0;
  size_t downloading = 0;
  // Every event between the first and the last two must be a downloading event whose received
  // count never goes down. For example, with 7 events i runs from 1 to 4.
  for (size_t i = 1; i + 2 < ev.size(); ++i) {
    EXPECT_EQ(ev[i]["phase"], "downloading");
    EXPECT_EQ(ev[i]["totalBytes"], 190085487u);
    EXPECT_GE(ev[i]["receivedBytes"].get<uint64_t>(), last);
    last = ev[i]["receivedBytes"];
    ++downloading;
  }
  EXPECT_GE(downloading, 3u);  // the start, the attempt's start, at least one while it trickles
  EXPECT_GT(last, 0u);
  // Present files are not fetched again.
  const size_t requests = server_->requests().size();
  // With the file already in place, a second call makes no request and still ends with a done
  // event.
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(server_->requests().size(), requests);
  EXPECT_EQ(phases().back(), "done");
}

TEST_F(ModelDownloadTest, WrongDigestInstallsNothingAndTriesNoOtherSource) {
  // The digest of other text, so the served bytes fail the check.
  digests_[kDigestKey] = sha256_hex("something else");
  server_->route(std::string("/hub") + kSmallPath, CannedResponse{.body = body_});
  Result<OrderedJson> status = download();
  // The failure text names the expected digest first, then the actual one.
  const std::string expected =
      "模型校验失败：期望 " + sha256_hex("something else") + "，实际 " + sha256_hex(body_);
  EXPECT_EQ(status.status().message(), expected);
  EXPECT_FALSE(fs::exists(model_file()));
  EXPECT_FALSE(fs::exists(model_file().string() + ".part"));
  // Exactly one GET: after a digest mismatch, the mirror and the other hub are never tried.
  EXPECT_EQ(gets(), std::vector<std::string>{std::string("/hub") + kSmallPath});
  EXPECT_EQ(events().back()["phase"], "error");
  EXPECT_EQ(events().back()["error"], expected);
}

// Where the digest a file must match comes from: the catalogue's pinned
// digest, replaced by one from the digests file; a file the catalogue pins
// nothing for takes the one its host publishes. Whatever the host's header
// claims, a pinned file is checked against the pinned digest.
TEST_F(ModelDownloadTest, DigestComesFromThePinOrTheFileOrTheHubAndNothingUnverifiedIsFetched) {
  // pinned is the catalogue's digest and good is the digest of the served bytes; the two differ.
  // Any case checked against the pin therefore fails, whatever the header says.
  const std::string pinned = kPublishedSmallDigest;
  const std::string good = sha256_hex(body_);
  const std::string other = sha256_hex("other");
  const std::string refused_text =
      "下载源没有公布校验值，已拒绝下载 ggml-small-q5_1.bin。请在 KAVRO_STT_DIGESTS_FILE "
      "指向的 JSON 文件中写入 \"whisper/small-q5_1/ggml-small-q5_1.bin\": \"<64 位十六进制 "
      "SHA-256>\" 后重试";
  struct Case {
    const char* name;
    bool pinned;                             // the catalogue's own digest stays
    std::optional<std::string> file_digest;  // in KAVRO_STT_DIGESTS_FILE
    std::optional<std::string> etag;         // X-Linked-Etag of the hub
    std::string error;                       // "" when the download succeeds
  };
  // "pinned, the file replaces it" passes: the digests file wins over both the pin and the header.
  // "wrong header" sends a bare digest without quotes; it is still accepted, the file is fetched
  // once, and the check then fails.
  const Case cases[] = {
      {"pinned, the hub's header vouches for other bytes", true, std::nullopt, "\"" + good + "\"",
       "模型校验失败：期望 " + pinned + "，实际 " + good},
      {"pinned, the hub names the pinned digest for other bytes", true, std::nullopt,
       "\"" + pinned + "\"", "模型校验失败：期望 " + pinned + "，实际 " + good},
      {"pinned, the file replaces it", true, good, "\"" + pinned + "\"", ""},
      {"header only", false, std::nullopt, "\"" + good + "\"", ""},
      {"file only", false, good, std::nullopt, ""},
      {"both: the file wins", false, good, "\"" + other + "\"", ""},
      {"neither", false, std::nullopt, std::nullopt, refused_text},
      {"malformed header", false, std::nullopt, "\"" + good.substr(0, 40) + "\"",
       "下载源公布的校验值无效（X-Linked-Etag is not a SHA-256 digest），已拒绝下载 "
       "ggml-small-q5_1.bin。请在 KAVRO_STT_DIGESTS_FILE 指向的 JSON 文件中写入 "
       "\"whisper/small-q5_1/ggml-small-q5_1.bin\": \"<64 位十六进制 SHA-256>\" 后重试"},
      {"wrong header", false, std::nullopt, other,
       "模型校验失败：期望 " + other + "，实际 " + good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder and cleared tables, so a file left by an earlier case
    // is not found as already present.
    fs::remove_all(model_file().parent_path());
    digests_.clear();
    unpinned_.clear();
    // Listing the key in unpinned_ removes the catalogue's digest for this file, so only the
    // digests file or the header can supply one.
    if (!c.pinned) unpinned_.insert(kDigestKey);
    if (c.file_digest) digests_[kDigestKey] = *c.file_digest;
    // The hub answers its HEAD with a redirect that names the digest, as the
    // real one does for large files; the GET carries the body.
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.etag) headers = {{"X-Linked-Etag", *c.etag}, {"X-Linked-Size", "70"}};
    const std::string path = std::string("/hub") + kSmallPath;
    // headers is captured by value because the vector belongs to this iteration. The lambda runs
    // during download(); server_ and body_ are reached by reference.
    server_->route(path, [&, headers](const kavro::testing::RecordedRequest& r) {
      if (r.method == "HEAD") {
        auto h = headers;
        h.emplace_back("Location", server_->url("/cdn/blob"));
        return CannedResponse{.status = 302, .headers = h};
      }
      return CannedResponse{.headers = headers, .body = body_};
    });
    // The server's request log grows across cases, so GETs are counted from this point.
    const size_t gets_before = gets().size();
    Result<OrderedJson> status = download();
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.error();
      EXPECT_EQ(read_file(model_file()), body_);
    } else {
      EXPECT_EQ(status.status().message(), c.error);
      EXPECT_FALSE(fs::exists(model_file()));
      EXPECT_EQ(events().back()["error"], c.error);
      // After a failure the listing still reports the model as not installed.
      Result<OrderedJson> listed = model_status_list(app_, services().sources);
      ASSERT_TRUE(listed.ok());
      EXPECT_EQ((*listed)["models"][4]["status"], "not_installed");
    }
    // Refused before a byte of the file is fetched; a wrong digest fetches it once.
    const size_t fetched = gets().size() - gets_before;
    // Success and a digest mismatch each fetch once; refusals fetch nothing. rfind(prefix, 0) == 0
    // is a starts-with test. For example, "neither" expects 0 fetches and "wrong header" expects
    // 1.
    EXPECT_EQ(fetched, c.error.empty() || c.error.rfind("模型校验失败", 0) == 0 ? 1u : 0u);
    // The model file is the only entry allowed in the folder, so no part or temporary file may
    // remain after any case.
    for (const auto& e : fs::directory_iterator(model_file().parent_path())) {
      EXPECT_EQ(e.path(), model_file()) << "left behind";
    }
    EXPECT_FALSE(gate_.busy);
  }
}

// The published digests of the catalogue's files, each under the key the
// catalogue looks it up by; the VibeVoice files have none.
TEST(ModelCatalogueDigests, EveryFileButVibeVoiceCarriesItsPublishedDigest) {
  // A getenv that answers null for every name gives the built-in defaults, independent of the
  // environment the test runs in.
  const ModelSources sources = ModelSources::from_environment([](const char*) { return nullptr; });
  const std::map<std::string, std::string> expected = {
      {"ggml-small-q5_1.bin", kPublishedSmallDigest},
      {"ggml-medium-q5_0.bin", "19fea4b380c3a618ec4723c3eef2eb785ffba0d0538cf43f8f235e7b3b34220f"},
      {"ggml-large-v3-turbo-q5_0.bin",
       "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"},
      {"3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx",
       "f682b514c05d947ee3fa91cd6ec6c5c7543479a128373fa29b1faedccd21fd11"},
      {"vibeasr-vae-encoder-i8_s.gguf", ""},
      {"vibeasr-lm-i2_s-embed-q6_k.gguf", ""},
  };
  std::map<std::string, std::string> found;
  for (const SttModelEntry& row : stt_model_catalogue(sources)) {
    // Every download target of every catalogue row is recorded with its digest, "" where none is
    // pinned.
    for (const DownloadTarget& t : model_download_targets(row)) found[t.file_name] = t.sha256;
  }
  // Comparing whole maps makes an extra or a missing file fail as well.
  EXPECT_EQ(found, expected);
}

TEST_F(ModelDownloadTest, CodeHostReleaseNamesTheAssetDigest) {
  // Without its pin, the campplus target carries no digest (checked below), so resolving it must
  // ask the release API.
  unpinned_.insert("sherpa/3dspeaker-campplus/3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx");
  DownloadServices s = services();
  Result<SttModelEntry> campp = stt_model_entry(s.sources, "sherpa", "3dspeaker-campplus");
  ASSERT_TRUE(campp.ok());
  DownloadTarget target = model_download_targets(*campp)[0];
  ASSERT_TRUE(target.sha256.empty());
  const std::string api = "/api/repos/k2-fsa/sherpa-onnx/releases/tags/speaker-recongition-models";
  // Each release lists a decoy asset before the wanted one, so the digest must be matched by asset
  // name, not by position.
  auto release = [&](const std::string& digest) {
    Json asset = {{"name", target.file_name}, {"size", 28281138}};
    if (!digest.empty()) asset["digest"] = digest;
    return Json{
        {"tag_name", "speaker-recongition-models"},
        {"assets", Json::array({Json{{"name", "other.onnx"}, {"digest", "sha256:00"}}, asset})}}
        .dump();
  };
  const std::string good = sha256_hex("campplus");
  server_->route(api, CannedResponse{.body = release("sha256:" + good)});
  Result<DownloadTarget> resolved = resolve_download_digest(s, target, "k", "global");
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(resolved->sha256, good);

  // A digest with an md5 prefix is refused as a failed precondition.
  server_->route(api, CannedResponse{.body = release("md5:" + good)});
  EXPECT_EQ(resolve_download_digest(s, target, "k", "global").status().code(),
            StatusCode::kFailedPrecondition);
  // An asset without a digest field gets the "no published digest" refusal.
  server_->route(api, CannedResponse{.body = release("")});
  EXPECT_NE(resolve_download_digest(s, target, "k", "global")
                .status()
                .message()
                .find("下载源没有公布校验值"),
            std::string::npos);
  // A configured digest wins and asks nothing.
  const size_t asked = server_->requests().size();
  // When the target already carries a digest, resolving returns it and sends no request.
  target.sha256 = sha256_hex("configured");
  EXPECT_EQ(resolve_download_digest(s, target, "k", "global")->sha256, target.sha256);
  EXPECT_EQ(server_->requests().size(), asked);
  // 63 hex digits after "sha256:" are refused: the length must be exactly 64.
  EXPECT_FALSE(parse_asset_digest("sha256:" + good.substr(1)).ok());
  // The weak etag form is refused. Spaces and quotes around a digest are stripped (next line).
  EXPECT_FALSE(parse_linked_etag("W/\"" + good + "\"").ok());
  EXPECT_EQ(*parse_linked_etag(" \"" + good + "\" "), good);
}

TEST_F(ModelDownloadTest, EnginesThatCannotRunHereAreRefusedAtOnce) {
  // Each of these engines is one that engine_availability reports as unable to run. The refusal
  // text is its reason, given before any event or request.
  for (const auto& [engine, id] :
       std::vector<std::pair<std::string, std::string>>{{"mlx", "whisper-large-v3-turbo"},
                                                        {"qwen3", "qwen3-asr-0.6b-4bit"},
                                                        {"moss", "moss-transcribe-8bit"},
                                                        {"vibeasr", "vibeasr-bitnet-1.5b"}}) {
    Result<OrderedJson> r = local_stt_download_model(services(), gate_, engine, id);
    EXPECT_EQ(r.status().message(), engine_availability(engine).reason) << engine;
    // A non-empty reason keeps the equality above from passing on two empty strings.
    EXPECT_FALSE(r.status().message().empty());
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(gate_.busy);
}

TEST_F(ModelDownloadTest, PartialFilesOfKilledDownloadsAreRemoved) {
  const fs::path folder = model_file().parent_path();
  // These are part names of this folder's own file: the bare ".part", and
  // ".part.<digits>-<digits>.part".
  const std::vector<std::string> stale = {"ggml-small-q5_1.bin.part",
                                          "ggml-small-q5_1.bin.part.4242-0.part",
                                          "ggml-small-q5_1.bin.part.77-12.part"};
  // These are kept: a file that is not a part, a middle section that is not numeric, and a part of
  // another model's file.
  const std::vector<std::string> kept = {"notes.txt", "ggml-small-q5_1.bin.part.x-0.part",
                                         "ggml-medium-q5_0.bin.part.1-0.part"};
  auto lay = [&] {
    for (const std::string& n : stale) kavro::testing::write_file(folder / n, "partial");
    for (const std::string& n : kept) kavro::testing::write_file(folder / n, "keep");
  };
  lay();
  const fs::path downloads = data() / "stt-runtimes" / "downloads";
  // A part of the runtime archive. It accounts for the "+ 1" in the count below.
  kavro::testing::write_file(downloads / (runtime_archive_name() + ".part.9-0.part"), "p");
  // Not while a download runs.
  ASSERT_TRUE(gate_.try_begin());
  EXPECT_EQ(remove_stale_partial_downloads(app_, services().sources, gate_), 0u);
  gate_.end();
  EXPECT_EQ(remove_stale_partial_downloads(app_, services().sources, gate_), stale.size() + 1);
  for (const std::string& n : stale) EXPECT_FALSE(fs::exists(folder / n)) << n;
  for (const std::string& n : kept) EXPECT_TRUE(fs::exists(folder / n)) << n;
  EXPECT_FALSE(fs::exists(downloads / (runtime_archive_name() + ".part.9-0.part")));
  // The sweep does not create folders for models that have none.
  EXPECT_FALSE(fs::exists(data() / "local-asr-models" / "vibeasr"));  // nothing created
  EXPECT_FALSE(gate_.busy);

  // A new download of the same file clears them first.
  lay();
  digests_[kDigestKey] = sha256_hex(body_);
  server_->route(std::string("/hub") + kSmallPath, CannedResponse{.body = body_});
  ASSERT_TRUE(download().ok());
  for (const std::string& n : stale) EXPECT_FALSE(fs::exists(folder / n)) << n;
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

TEST_F(ModelDownloadTest, SecondDownloadIsRefusedWithoutEvents) {
  // With the gate already held, every download is refused with the same text.
  ASSERT_TRUE(gate_.try_begin());
  EXPECT_EQ(download().status().message(), "已有一个模型正在下载，请等待它完成");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(gate_.busy);  // the running download keeps its flag
  // An unknown id is refused in the same way, so the gate check comes before the catalogue lookup.
  EXPECT_EQ(download("whisper", "nope").status().message(), "已有一个模型正在下载，请等待它完成");
}

TEST_F(ModelDownloadTest, UnknownModelSendsNoEvent) {
  // A path-like id is refused as an unknown model, and the text names the pair as given. No event
  // is sent.
  EXPECT_EQ(download("whisper", "../..").status().message(), "未知的 STT 模型：whisper/../..");
  EXPECT_TRUE(events().empty());
}

TEST_F(ModelDownloadTest, StalledSourceEndsAtTheIdleLimitAndFreesTheFlag) {
  digests_[kDigestKey] = sha256_hex(body_);
  // The hub stops sending after 5 bytes. The 300 ms idle limit ends each attempt, and two tries
  // give the hub two GETs before the mirror and the other hub are tried.
  server_->route(std::string("/hub") + kSmallPath,
                 CannedResponse{.body = body_, .stall_after_bytes = 5});
  DownloadServices s = services();
  s.transfer.idle_timeout = std::chrono::milliseconds(300);
  s.tries = 2;
  kavro::testing::LogCapture log;
  Result<OrderedJson> status = local_stt_download_model(s, gate_, "whisper", "small-q5_1");
  // Each failure is logged once: the hub's first try (made again), each
  // source that fails before the next is tried, and the last one's text, the
  // answer, with the download's end.
  std::vector<std::string> said;
  // Only lines that name this file are kept. Each is cut before its cause, whose wording varies;
  // for example, a line with "（" is cut there.
  for (const std::string& line : log.lines()) {
    if (line.find("ggml-small-q5_1.bin") == std::string::npos) continue;
    // Each without its cause: after "（", else "：", else ": ".
    size_t cut = line.find("（");
    if (cut == std::string::npos) cut = line.find("：");
    if (cut == std::string::npos) cut = line.find(": ");
    said.push_back(line.substr(0, cut));
  }
  const std::string warn = "[WARN][kavro_desk::stt] [stt] ";
  const std::string suffix = " 下载失败，正在尝试备用镜像";
  // In the global order the other hub comes last, so the final message names it.
  const std::string last = server_->url("/alt/models") + kSmallPath;
  EXPECT_EQ(said,
            (std::vector<std::string>{
                warn + "download of " + server_->url("/hub") + kSmallPath +
                    " failed (try 1 of 2), trying again",
                warn + "通过 " + server_->url("/hub") + kSmallPath + suffix,
                warn + "通过 " + server_->url("/mirror") + kSmallPath + suffix,
                "[ERROR][kavro_desk::stt] [stt] model download whisper/small-q5_1 failed: "
                "所有下载源均失败，最后尝试的 " +
                    last}));
  // The answer says every source failed, naming the last one and its cause.
  EXPECT_EQ(status.status().message().rfind("所有下载源均失败，最后尝试的 " + last + "：", 0), 0u)
      << status.status().message();
  // Only the hub is routed, so the last source's cause is a 404.
  EXPECT_NE(status.status().message().find("404"), std::string::npos);
  EXPECT_EQ(events().back()["error"], status.status().message());
  EXPECT_FALSE(gate_.busy);
  EXPECT_FALSE(fs::exists(model_file().string() + ".part"));
  EXPECT_EQ(gets(),
            (std::vector<std::string>{
                std::string("/hub") + kSmallPath, std::string("/hub") + kSmallPath,
                std::string("/mirror") + kSmallPath, std::string("/alt/models") + kSmallPath}));
}

// A file with one source (no mirror rewrites its address) that fails: the
// answer and the "error" event say "模型下载失败" and no more; the address and
// the cause go to the log. So too when the file's digest is to be asked of
// that source first (a file the catalogue pins none for).
TEST_F(ModelDownloadTest, OneSourceThatFailsAnswersTheBareText) {
  // The hub answers 404 to everything, including a digest probe.
  server_->route(std::string("/hub") + kSmallPath, CannedResponse{.status = 404});
  for (const bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned digest" : "digest asked of the source");
    digests_.clear();
    unpinned_.clear();
    if (pinned) {
      digests_[kDigestKey] = sha256_hex(body_);
    } else {
      unpinned_.insert(kDigestKey);
    }
    DownloadServices s = services();
    // With the mirror equal to the hub, rewriting changes nothing, so the URL is the only
    // candidate (checked below).
    s.sources.mirror = s.sources.hub;  // the mirror address is the URL itself
    s.tries = 1;
    const std::string url = server_->url("/hub") + kSmallPath;
    ASSERT_EQ(model_download_candidates(s.sources, url, "global"), std::vector<std::string>{url});
    // Events pile up across both passes, so the check below counts from this point.
    const size_t events_before = events().size();
    kavro::testing::LogCapture log;
    Result<OrderedJson> status = local_stt_download_model(s, gate_, "whisper", "small-q5_1");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.status().message(), "模型下载失败");
    ASSERT_GT(events().size(), events_before);
    EXPECT_EQ(events().back()["phase"], "error");
    EXPECT_EQ(events().back()["error"], "模型下载失败");
    size_t told = 0;
    for (const std::string& line : log.lines()) {
      // Lines are counted only if they name both the URL and the 404. The failure must be logged
      // exactly once.
      if (line.find(url) != std::string::npos && line.find("404") != std::string::npos) ++told;
    }
    EXPECT_EQ(told, 1u) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(gate_.busy);
    EXPECT_FALSE(fs::exists(model_file()));
    EXPECT_FALSE(fs::exists(model_file().string() + ".part"));
  }
  // One GET, by the download with the pinned digest; the other stopped at
  // the source's answer to its digest probe.
  EXPECT_EQ(gets(), std::vector<std::string>{std::string("/hub") + kSmallPath});
}

// Only the hub is routed. In region "cn" the other hub and the mirror are asked first and fail,
// then the hub serves the file.
TEST_F(ModelDownloadTest, RegionDecidesTheOrderOfSources) {
  digests_[kDigestKey] = sha256_hex(body_);
  server_->route(std::string("/hub") + kSmallPath, CannedResponse{.body = body_});
  region_ = "cn";
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(gets(), (std::vector<std::string>{std::string("/alt/models") + kSmallPath,
                                              std::string("/mirror") + kSmallPath,
                                              std::string("/hub") + kSmallPath}));
}

TEST(ModelDownloadCandidates, RewriteRules) {
  ModelSources s;
  const std::string url = "https://huggingface.co/a/b.bin";
  // With default sources, an https hub URL gets the mirror and the other hub's "/models/" address,
  // in global order.
  EXPECT_EQ(model_download_candidates(s, url, "global"),
            (std::vector<std::string>{url, "https://hf-mirror.com/a/b.bin",
                                      "https://www.modelscope.cn/models/a/b.bin"}));
  // An http hub URL is rewritten to the mirror through the hub's http form. It gets no other-hub
  // entry because it does not start with the https hub.
  EXPECT_EQ(model_download_candidates(s, "http://huggingface.co/a", "cn"),
            (std::vector<std::string>{"https://hf-mirror.com/a", "http://huggingface.co/a"}));
  // An address on neither hub is left as the only candidate.
  EXPECT_EQ(model_download_candidates(s, "https://github.com/x", "cn"),
            std::vector<std::string>{"https://github.com/x"});
  // The runtime sources are the update server, the release download, and that release behind each
  // of the two default proxies.
  EXPECT_EQ(runtime_download_sources(s, "v1.2.3", "r.tar.gz"),
            (std::vector<std::string>{
                "https://download.kavro.com/updates/v1.2.3/r.tar.gz",
                "https://github.com/kavro-ai/kavro-desktop/releases/download/v1.2.3/r.tar.gz",
                "https://ghfast.top/https://github.com/kavro-ai/kavro-desktop/releases/download/"
                "v1.2.3/r.tar.gz",
                "https://gh-proxy.com/https://github.com/kavro-ai/kavro-desktop/releases/download/"
                "v1.2.3/r.tar.gz"}));
}

}  // namespace
}  // namespace kavro::models::test
